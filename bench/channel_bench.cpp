// The cost of one progress post while the loop waits on two channels and the 16 ms tick at once,
// as the main loop does. A download posts once per piece of the body (32 KiB, two TLS records
// gathered), so this cost is paid 32768 times per GiB.
//
// ProgressSend: the task sends and waits until the loop has taken the item (how a completion is
// posted, and how a download's progress was posted before it offered). ProgressOffer: the task
// offers its record and goes on at once, as a download does; the loop takes it when free, then
// holds it. The argument is the microseconds of work before each post (receive, decrypt, write),
// done as a busy wait: at 30 the loop has gone back to sleep by the time the next post comes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/channel.h"

namespace {

enum class Post { Send, Offer };

void progressPosts(benchmark::State& state, Post how) {
  quill::Hub hub;
  quill::Channel<std::shared_ptr<int>> progress(hub);
  quill::Channel<std::optional<int>> versions(hub);
  quill::Ticker ticker(hub, std::chrono::milliseconds(16));
  std::atomic<int64_t> taken{0};
  // The loop: keeps the last record it took, as the main loop keeps the one it draws; ticks cost
  // nothing here.
  std::thread loop([&] {
    std::shared_ptr<int> last;
    for (;;) {
      auto item = quill::select(progress, versions, ticker);
      if (item.index() == 0) {
        last = std::get<0>(std::move(item));
        if (last == nullptr) return;
        taken.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  auto record = std::make_shared<int>(0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // The work a download does between two posts (receive, decrypt, write), as a busy wait: with
  // it the loop has gone back to sleep by the time the next post comes.
  const auto work = std::chrono::microseconds(state.range(0));
  for (auto _ : state) {
    if (work.count() > 0) {
      auto until = std::chrono::steady_clock::now() + work;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    if (how == Post::Send) {
      progress.send(record);
    } else {
      progress.offer(record);
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  progress.send(nullptr);
  loop.join();
  state.SetItemsProcessed(state.iterations());
  // Thread wake-ups are what a post costs; counted for both threads.
  double switches = static_cast<double>((after.ru_nvcsw + after.ru_nivcsw) -
                                        (before.ru_nvcsw + before.ru_nivcsw));
  state.counters["switches_per_post"] = switches / static_cast<double>(state.iterations());
  state.counters["taken"] = static_cast<double>(taken.load());
}

void ProgressSend(benchmark::State& state) {
  progressPosts(state, Post::Send);
}
void ProgressOffer(benchmark::State& state) {
  progressPosts(state, Post::Offer);
}

// Arg: microseconds of work before each post (included in the time).
BENCHMARK(ProgressSend)->Arg(0)->Arg(30)->UseRealTime()->MinTime(2.0);
BENCHMARK(ProgressOffer)->Arg(0)->Arg(30)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
