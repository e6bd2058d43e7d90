// Replaces one component file through the update job's own code (replaceFile, which updateFile
// runs with the program's shared HTTPS client), while a receiver thread takes the progress posts as
// the main loop would. Prints the bytes received, how long the whole replacement (with the flush to
// disk and the rename) took, and how many posts the receiver took (the download never waits for
// it: posts it had no time to take, or that repeat the record it holds, are folded).
//
// usage: replace_bench URL TARGET
// Prints: "bytes BYTES replace_s SECONDS posts N"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download.h"
#include "https_client.h"
#include "state.h"
#include "update_jobs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_bench URL TARGET\n");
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
  bool replaced = quill::replaceFile(client, argv[2], argv[1]);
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
