// The cost of one progress post: a task sends on an unbuffered channel and waits until the loop
// has taken the item, while the loop waits on two channels and the 16 ms tick at once, as the main
// loop does. A download makes one post per piece of the body (16 KiB with TLS records), so this
// cost is paid 65536 times per GiB.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "channel.h"

namespace {

void ProgressPost(benchmark::State& state) {
  quill::Hub hub;
  quill::Channel<std::shared_ptr<int>> progress(hub);
  quill::Channel<std::optional<int>> versions(hub);
  quill::Ticker ticker(hub, std::chrono::milliseconds(16));
  std::atomic<bool> stop{false};
  // The loop: takes every item; ticks cost nothing here.
  std::thread loop([&] {
    std::shared_ptr<int> last;
    for (;;) {
      auto item = quill::select(progress, versions, ticker);
      if (item.index() == 0) {
        last = std::get<0>(std::move(item));
        if (last == nullptr) return;
      }
    }
  });
  auto record = std::make_shared<int>(0);
  for (auto _ : state) progress.send(record);
  progress.send(nullptr);
  loop.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ProgressPost)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
