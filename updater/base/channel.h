#pragma once
// Channels to the main loop, the tick source, and the select that waits on two channels and the
// tick at once.
//
// A channel takes two kinds of post. send() is a rendezvous: it returns only once the receiver has
// taken the item, so a sender is never more than one item ahead of the loop. offer() never waits:
// the item goes into a one-slot mailbox and replaces any offered item not taken yet, so the
// receiver gets the newest whenever it comes for one. The receiver takes items in the order they
// were posted, both kinds together: an item is never overtaken by one posted after it, and an
// offered item, folded only into a newer one, never reaches the receiver after a later send.
//
// Channels and tickers that a select waits on together share one Hub: the hub's lock guards all of
// them, and its condition variable wakes both the selecting loop and the senders waiting for their
// item to be taken.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    Slot slot{std::move(item), false, 0};
    {
      std::lock_guard<std::mutex> lock(hub_.mutex);
      slot.order = next_++;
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

  // Posts the item and returns at once; the receiver gets it, or a newer offered item, whenever it
  // comes for one. For a receiver that keeps the last item it took, as the loop keeps the record
  // it draws from. The receiver is woken only when it had nothing to take from this channel: an
  // item that replaces one still in the mailbox is not worth a wake-up, as the receiver will take
  // only the newer. Offering again the item that the receiver took last, with nothing posted
  // since, does nothing at all: the receiver holds it already (items are compared with ==; for
  // shared pointers, the same object).
  void offer(T item) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(hub_.mutex);
      offers_ = true;
      bool idle = !mailbox_ && waiting_.empty();
      if (idle && lastTaken_ && *lastTaken_ == item) return;
      mailbox_.emplace(Boxed{std::move(item), next_++});
      wake = idle;
    }
    if (wake) hub_.changed.notify_all();
  }

  // Blocks until an item is posted, and takes it.
  T receive() {
    std::unique_lock<std::mutex> lock(hub_.mutex);
    hub_.changed.wait(lock, [&] { return readyLocked(); });
    bool wakeSender = false;
    T item = takeLocked(wakeSender);
    lock.unlock();
    if (wakeSender) hub_.changed.notify_all();
    return item;
  }

  Hub& hub() { return hub_; }

  // With the hub's lock held:
  bool readyLocked() const { return mailbox_.has_value() || !waiting_.empty(); }
  // Sends whose item is not taken yet.
  size_t sendersLocked() const { return waiting_.size(); }
  // Takes the item posted first (readyLocked() must be true). When it was sent, wakeSender is set:
  // the caller then wakes its sender with hub().changed.notify_all(), best once the lock is
  // released.
  T takeLocked(bool& wakeSender) {
    if (mailbox_ && (waiting_.empty() || mailbox_->order < waiting_.front()->order)) {
      T item = std::move(mailbox_->item);
      mailbox_.reset();
      wakeSender = false;
      noteTaken(item);
      return item;
    }
    Slot* slot = waiting_.front();
    waiting_.pop_front();
    T item = std::move(slot->item);
    slot->taken.store(true, std::memory_order_release);
    wakeSender = true;
    noteTaken(item);
    return item;
  }

 private:
  struct Slot {
    T item;
    std::atomic<bool> taken;
    uint64_t order;
  };
  struct Boxed {
    T item;
    uint64_t order;
  };
  // Only channels that are offered on keep what was taken last (and so keep it alive: a shared
  // pointer's object cannot be freed and its address reused for a new item that would compare
  // equal).
  void noteTaken(const T& item) {
    if (offers_) lastTaken_ = item;
  }

  Hub& hub_;
  uint64_t next_ = 0;          // the order of the next post, both kinds
  std::deque<Slot*> waiting_;  // senders in arrival order
  std::optional<Boxed> mailbox_;
  bool offers_ = false;
  std::optional<T> lastTaken_;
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
      // A sender waits for its item to be taken; woken outside the lock, it does not block on it
      // at once.
      bool wakeSender = false;
      if (pick == 0) {
        std::variant<A, B, Tick> item(std::in_place_index<0>, a.takeLocked(wakeSender));
        lock.unlock();
        if (wakeSender) hub.changed.notify_all();
        return item;
      }
      std::variant<A, B, Tick> item(std::in_place_index<1>, b.takeLocked(wakeSender));
      lock.unlock();
      if (wakeSender) hub.changed.notify_all();
      return item;
    }
    hub.changed.wait_until(lock, ticker.dueLocked());
  }
}

}  // namespace quill
