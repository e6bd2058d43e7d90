// Replaces one component file through the update job's own code (replaceFile, which updateFile
// runs with the program's shared HTTPS client), while a receiver thread takes the progress posts as
// the main loop would. Prints how long the download (to the last post) and the whole replacement
// (with the flush to disk and the rename) took.
//
// usage: replace_bench URL TARGET
// Prints: "bytes BYTES download_s SECONDS replace_s SECONDS posts N"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

  std::atomic<int64_t> lastPost{0};
  std::atomic<int64_t> posts{0};
  std::atomic<double> received{0};
  // Stands in for the main loop: the download's posts wait until someone takes them. It keeps the
  // last record, as the loop does, and blocks in receive() when the job is done.
  std::thread receiver([&] {
    std::shared_ptr<quill::VerifUpdate> last;
    for (;;) {
      last = quill::progressChan.receive();
      received = last->received_size.load();
      posts.fetch_add(1);
      lastPost = Clock::now().time_since_epoch().count();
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
  auto download = Clock::time_point(Clock::duration(lastPost.load())) - start;
  std::printf("bytes %.0f download_s %.3f replace_s %.3f posts %lld\n", received.load(),
              std::chrono::duration<double>(download).count(),
              std::chrono::duration<double>(end - start).count(), (long long)posts.load());
  std::fflush(stdout);
  // The receiver is still waiting for a post that will never come.
  std::_Exit(0);
}
