// Replaces one component file through the update job's own code (replaceFile, which every job
// runs with the program's shared HTTPS client), while a receiver thread takes the progress posts as
// the main loop would. Prints the bytes received, how long the whole replacement (with the flush to
// disk and the rename) took, and how many posts the receiver took (the download never waits for
// it: posts it had no time to take, or that repeat the record it holds, are folded).
//
// With "chunks", the job's replacement of a component whose release has chunk indexes
// (replaceComponent): built from the chunks of TARGET, downloaded whole only if that fails.
//
// usage: replace_bench URL TARGET [chunks]
// Prints: "bytes BYTES replace_s SECONDS posts N" (BYTES: the new file's bytes in place, found
// locally or received)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/state.h"
#include "net/https_client.h"
#include "update/download.h"
#include "update/update_jobs.h"

int main(int argc, char** argv) {
  const bool chunks = argc == 4 && std::string(argv[3]) == "chunks";
  if (argc != 3 && !chunks) {
    std::fprintf(stderr, "usage: replace_bench URL TARGET [chunks]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  quill::HttpsClient& client = quill::sharedClient();

  std::mutex mutex;
  std::shared_ptr<quill::VerifUpdate> last;  // guarded by mutex
  int64_t posts = 0;                         // guarded by mutex
  // Stands in for the main loop: keeps the last record it took, and blocks in receive() when the
  // job is done.
  std::thread receiver([&] {
    for (;;) {
      std::shared_ptr<quill::VerifUpdate> record = quill::progressChan.receive();
      std::lock_guard<std::mutex> lock(mutex);
      last = std::move(record);
      ++posts;
    }
  });
  receiver.detach();

  auto start = Clock::now();
  quill::ReplacementRules rules;
  rules.announcedVersion = "bench";
  bool replaced =
      chunks ? quill::replaceComponent(client, argv[2], argv[1], "binasset_4k", rules, {}, true)
             : quill::replaceFile(client, argv[2], argv[1], rules);
  auto end = Clock::now();
  if (!replaced) {
    std::fprintf(stderr, "replace_bench: the replacement failed (see the log above)\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("bytes %.0f replace_s %.3f posts %lld\n", last ? last->received_size.load() : 0.0,
                std::chrono::duration<double>(end - start).count(), (long long)posts);
  }
  std::fflush(stdout);
  // The receiver is still waiting for a post that will never come.
  std::_Exit(0);
}
