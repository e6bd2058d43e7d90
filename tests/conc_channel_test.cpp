#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/channel.h"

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

// Waits, with the hub's lock, until the channel holds that many waiting sends.
template <typename T>
void waitForSenders(Channel<T>& ch, size_t n) {
  std::unique_lock<std::mutex> lock(ch.hub().mutex);
  ch.hub().changed.wait(lock, [&] { return ch.sendersLocked() == n; });
}

TEST(Channel, AnOfferNeverWaitsAndTheReceiverGetsOnlyTheNewest) {
  Hub hub;
  Channel<int> ch(hub);
  // Nobody receives: each offer returns at once, replacing the one before.
  for (int v = 1; v <= 1000; ++v) ch.offer(v);
  EXPECT_EQ(ch.receive(), 1000);
  std::lock_guard<std::mutex> lock(hub.mutex);
  EXPECT_FALSE(ch.readyLocked()) << "the older offers were folded into the newest";
}

TEST(Channel, OfferingAgainTheItemTheReceiverHoldsMakesNothingReady) {
  Hub hub;
  Channel<std::shared_ptr<int>> ch(hub);
  auto ready = [&] {
    std::lock_guard<std::mutex> lock(hub.mutex);
    return ch.readyLocked();
  };
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  ch.offer(first);
  EXPECT_EQ(ch.receive(), first);
  ch.offer(first);
  EXPECT_FALSE(ready()) << "the receiver holds that item already";

  ch.offer(second);
  ch.offer(first);  // the newest again, though the receiver took it before
  ASSERT_TRUE(ready());
  EXPECT_EQ(ch.receive(), first);

  // A send taken since: the held item is no longer the last one taken.
  std::thread sender([&] { ch.send(second); });
  EXPECT_EQ(ch.receive(), second);
  sender.join();
  ch.offer(first);
  ASSERT_TRUE(ready());
  EXPECT_EQ(ch.receive(), first);
}

TEST(Channel, AnOfferStillWaitingIsTakenBeforeASendThatFollowsIt) {
  Hub hub;
  Channel<int> ch(hub);
  Channel<int> other(hub);
  Ticker ticker(hub, std::chrono::hours(1));
  ch.offer(1);
  // The completion comes while the progress is still in the mailbox, and waits to be taken.
  std::thread sender([&] {
    ch.send(2);
    ch.offer(3);  // the next download starts only once the completion is taken
  });
  waitForSenders(ch, 1);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(std::get<0>(quill::select(ch, other, ticker)));
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  std::lock_guard<std::mutex> lock(hub.mutex);
  EXPECT_FALSE(ch.readyLocked());
}

// One task posts increasing numbers, mostly offers and now and then a send, as a download and the
// completions do; the loop takes them through select, now quickly, now slowly. It must never get a
// number after a greater one, must get every sent number exactly once, and the offer just before
// each send (the last progress before a completion).
TEST(Channel, OffersAndSendsArriveInOrderAndNoSendIsLost) {
  Hub hub;
  Channel<int> progress(hub);
  Channel<int> versions(hub);
  Ticker ticker(hub, 1ms);
  constexpr int kPosts = 20000;
  std::vector<bool> sent(kPosts, false);
  std::vector<bool> lastBeforeSend(kPosts, false);
  {
    std::mt19937 rng(12345);
    for (int v = 0; v < kPosts; ++v) sent[v] = v == kPosts - 1 || rng() % 16 == 0;
    for (int v = 1; v < kPosts; ++v) lastBeforeSend[v - 1] = sent[v] && !sent[v - 1];
  }
  std::thread task([&] {
    for (int v = 0; v < kPosts; ++v) {
      if (sent[v]) {
        progress.send(v);
      } else {
        progress.offer(v);
      }
    }
  });
  std::minstd_rand rng(7);
  std::vector<int> got;
  while (got.empty() || got.back() != kPosts - 1) {
    auto item = quill::select(progress, versions, ticker);
    if (item.index() != 0) continue;
    got.push_back(std::get<0>(item));
    if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
  }
  task.join();

  std::set<int> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(got[i - 1], got[i]) << "an older item after a newer one, at " << i;
    }
    seen.insert(got[i]);
  }
  for (int v = 0; v < kPosts; ++v) {
    if (sent[v] || lastBeforeSend[v]) {
      EXPECT_TRUE(seen.count(v)) << v << (sent[v] ? " was sent" : " was offered before a send");
    }
  }
  std::lock_guard<std::mutex> lock(hub.mutex);
  EXPECT_FALSE(progress.readyLocked());
  EXPECT_EQ(progress.sendersLocked(), 0u);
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
