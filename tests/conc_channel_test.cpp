#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "channel.h"

using namespace std::chrono_literals;
using quill::Channel;
using quill::Hub;
using quill::Ticker;

namespace {

TEST(Channel, SendReturnsOnlyOnceTheItemIsTaken) {
  Hub hub;
  Channel<int> ch(hub);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.send(7);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send must wait for the receiver";
  EXPECT_EQ(ch.receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, ConcurrentSendersLoseAndDuplicateNothing) {
  Hub hub;
  Channel<int> a(hub);
  Channel<int> b(hub);
  Ticker ticker(hub, 1ms);
  constexpr int kPerSender = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) (s % 2 ? a : b).send(s * kPerSender + i);
    });
  }
  std::multiset<int> seen;
  int ticks = 0;
  while (seen.size() < 4 * kPerSender) {
    auto item = quill::select(a, b, ticker);
    if (item.index() == 0) seen.insert(std::get<0>(item));
    if (item.index() == 1) seen.insert(std::get<1>(item));
    if (item.index() == 2) ++ticks;
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(seen.size(), 4u * kPerSender);
  int expected = 0;
  for (int v : seen) EXPECT_EQ(v, expected++);
}

TEST(Select, EveryReadySourceIsServedOverManyRounds) {
  Hub hub;
  Channel<int> a(hub);
  Channel<int> b(hub);
  // A period of one nanosecond keeps the tick always ready, so all three sources compete on every
  // round.
  Ticker ticker(hub, 1ns);
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::thread sa([&] {
    while (!stop) a.send(1);
    ++finished;
  });
  std::thread sb([&] {
    while (!stop) b.send(2);
    ++finished;
  });
  int counts[3] = {0, 0, 0};
  for (int round = 0; round < 3000; ++round) {
    // Wait until all three sources are ready, so the choice alone decides.
    {
      std::unique_lock<std::mutex> lock(hub.mutex);
      hub.changed.wait(lock, [&] { return a.readyLocked() && b.readyLocked(); });
    }
    auto item = quill::select(a, b, ticker);
    ++counts[item.index()];
  }
  stop = true;
  // Each sender may still be waiting on one send; keep receiving until both have left.
  while (finished < 2) {
    auto item = quill::select(a, b, ticker);
    (void)item;
  }
  sa.join();
  sb.join();
  // A fair random choice gives each about a third; an order-based choice starves someone.
  for (int c : counts) EXPECT_GT(c, 800) << counts[0] << " " << counts[1] << " " << counts[2];
}

TEST(Ticker, FirstTickOnePeriodAfterStartAndMissedTicksAreDropped) {
  Hub hub;
  Channel<int> a(hub);
  Channel<int> b(hub);
  auto start = std::chrono::steady_clock::now();
  Ticker ticker(hub, 20ms);
  auto first = quill::select(a, b, ticker);
  EXPECT_EQ(first.index(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // A loop that falls behind by many periods finds exactly one pending tick, then none.
  std::this_thread::sleep_for(200ms);
  auto pending = quill::select(a, b, ticker);
  EXPECT_EQ(pending.index(), 2u);
  auto afterPending = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(hub.mutex);
  EXPECT_FALSE(ticker.readyLocked(afterPending)) << "missed ticks must not queue up";
  EXPECT_LE(ticker.dueLocked() - afterPending, 20ms);
}

}  // namespace
