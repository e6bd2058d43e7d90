#pragma once
// Unbuffered channels to the main loop, the tick source, and the select that waits on two channels
// and the tick at once.
//
// A send returns only once the receiver has taken the item, so a task is never more than one item
// ahead of the loop. Channels and tickers that a select waits on together share one Hub: the
// hub's lock guards all of them, and its condition variable wakes both the selecting loop and the
// senders waiting for their item to be taken.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

namespace quill {

class Hub {
 public:
  std::mutex mutex;
  std::condition_variable changed;
};

template <typename T>
class Channel {
 public:
  explicit Channel(Hub& hub) : hub_(hub) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver has taken the item.
  void send(T item) {
    Slot slot{std::move(item), false};
    {
      std::lock_guard<std::mutex> lock(hub_.mutex);
      waiting_.push_back(&slot);
    }
    // Woken outside the lock, the receiver does not block on it at once.
    hub_.changed.notify_all();
    // The sender sleeps at once rather than spinning for the receiver: the loop's thread must be
    // scheduled to take the item, and on a machine whose cores are busy (the TLS server, the
    // renderer's threads) a spinning sender takes the very core it waits for. Spinning 50 us per
    // post cost a download more CPU than its decryption (docs/performance.md).
    std::unique_lock<std::mutex> lock(hub_.mutex);
    hub_.changed.wait(lock, [&] { return slot.taken.load(std::memory_order_relaxed); });
  }

  // Blocks until a sender offers an item, and takes it.
  T receive() {
    std::unique_lock<std::mutex> lock(hub_.mutex);
    hub_.changed.wait(lock, [&] { return !waiting_.empty(); });
    T item = takeLocked();
    lock.unlock();
    hub_.changed.notify_all();
    return item;
  }

  Hub& hub() { return hub_; }

  // With the hub's lock held:
  bool readyLocked() const { return !waiting_.empty(); }
  // The caller then wakes the sender: hub().changed.notify_all(), best once the lock is released.
  T takeLocked() {
    Slot* slot = waiting_.front();
    waiting_.pop_front();
    T item = std::move(slot->item);
    slot->taken.store(true, std::memory_order_release);
    return item;
  }

 private:
  struct Slot {
    T item;
    std::atomic<bool> taken;
  };
  Hub& hub_;
  std::deque<Slot*> waiting_;  // senders in arrival order
};

// A periodic tick that keeps at most one pending tick: ticks that fall due while one is pending are
// dropped, so a loop that falls behind gets no burst afterwards. The first tick falls due one
// period after the start.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Hub& hub, std::chrono::nanoseconds period)
      : hub_(hub),
        period_(std::max(period, std::chrono::nanoseconds(1))),
        due_(Clock::now() + period_) {}

  Hub& hub() { return hub_; }
  Clock::time_point dueLocked() const { return due_; }
  bool readyLocked(Clock::time_point now) const { return now >= due_; }

  // Takes the pending tick; the next one falls due at the first period boundary after now.
  void takeLocked(Clock::time_point now) {
    auto behind = (now - due_) / period_;  // whole periods missed since the pending tick
    due_ += period_ * (behind + 1);
  }

 private:
  Hub& hub_;
  std::chrono::nanoseconds period_;
  Clock::time_point due_;
};

struct Tick {};

// Waits until the first channel, the second channel or the ticker is ready; when several are,
// takes one of them at random, each with equal chance. The three must share one hub.
template <typename A, typename B>
std::variant<A, B, Tick> select(Channel<A>& a, Channel<B>& b, Ticker& ticker) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  Hub& hub = ticker.hub();
  std::unique_lock<std::mutex> lock(hub.mutex);
  for (;;) {
    auto now = Ticker::Clock::now();
    int ready[3];
    int n = 0;
    if (a.readyLocked()) ready[n++] = 0;
    if (b.readyLocked()) ready[n++] = 1;
    if (ticker.readyLocked(now)) ready[n++] = 2;
    if (n > 0) {
      int pick = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng)];
      if (pick == 2) {
        ticker.takeLocked(now);
        return std::variant<A, B, Tick>(std::in_place_index<2>, Tick{});
      }
      // The sender waits for its item to be taken; woken outside the lock, it does not block on
      // it at once.
      if (pick == 0) {
        std::variant<A, B, Tick> item(std::in_place_index<0>, a.takeLocked());
        lock.unlock();
        hub.changed.notify_all();
        return item;
      }
      std::variant<A, B, Tick> item(std::in_place_index<1>, b.takeLocked());
      lock.unlock();
      hub.changed.notify_all();
      return item;
    }
    hub.changed.wait_until(lock, ticker.dueLocked());
  }
}

}  // namespace quill
