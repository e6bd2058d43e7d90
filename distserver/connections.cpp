#include "connections.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "access_log.h"
#include "session.h"

namespace quilldist {

namespace {

using Clock = std::chrono::steady_clock;

// Refused connections are counted and reported at most this often.
constexpr auto kRefusalReportPeriod = std::chrono::seconds(10);
// Fewer connections than this free too little to be worth giving back.
constexpr size_t kGiveBackAbove = 64;

}  // namespace

Connections::Admission Connections::admit(const std::string& client) {
  Admission admission;
  std::unique_lock<std::mutex> lock(mutex_);
  if (perClient_[client] >= options_.maxPerClient) {
    ++refusedPerClient_;
  } else {
    if (slots_.size() >= static_cast<size_t>(options_.maxConnections)) {
      // Full: make room by closing the connection that has waited longest for a request. One
      // that is answering is never closed; when all are, the newcomer is refused.
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.waiting &&
            (oldest == slots_.end() || it->second.since < oldest->second.since))
          oldest = it;
      }
      if (oldest != slots_.end()) {
        admission.victim = oldest->second.session.lock();
        if (--perClient_[oldest->second.client] == 0) perClient_.erase(oldest->second.client);
        slots_.erase(oldest);
        ++evicted_;
      }
    }
    if (slots_.size() < static_cast<size_t>(options_.maxConnections)) {
      admission.id = nextId_++;
      slots_[admission.id] = Slot{{}, client, true, Clock::now()};
      ++perClient_[client];
      peak_ = std::max(peak_, slots_.size());
    } else {
      ++refusedFull_;
    }
  }
  if (perClient_[client] == 0) perClient_.erase(client);
  reportRefusals(lock);
  return admission;
}

void Connections::attach(uint64_t id, std::weak_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.session = std::move(session);
}

void Connections::reportRefusals(std::unique_lock<std::mutex>& lock) {
  if (refusedPerClient_ + refusedFull_ + evicted_ == 0) return;
  auto now = Clock::now();
  if (now - lastReport_ < kRefusalReportPeriod) return;
  lastReport_ = now;
  std::string line =
      "connections refused since the last report: " + std::to_string(refusedPerClient_) +
      " over the limit of " + std::to_string(options_.maxPerClient) + " per client, " +
      std::to_string(refusedFull_) + " with the server full; " + std::to_string(evicted_) +
      " waiting connections closed to make room";
  refusedPerClient_ = refusedFull_ = evicted_ = 0;
  lock.unlock();
  logLine(line);
  lock.lock();
}

void Connections::setWaiting(uint64_t id, bool waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  it->second.waiting = waiting;
  it->second.since = Clock::now();
}

void Connections::forget(uint64_t id) {
  bool giveBack = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      if (--perClient_[it->second.client] == 0) perClient_.erase(it->second.client);
      slots_.erase(it);
    }
    if (slots_.empty()) empty_.notify_all();
    // The allocator keeps what connections freed for later; once as many have closed as remain
    // open, what it keeps goes back to the system. At most a few times per wave of connections.
    if (peak_ >= kGiveBackAbove && slots_.size() <= peak_ / 2) {
      peak_ = slots_.size();
      giveBack = true;
    }
  }
  if (giveBack) {
    // One at a time: two threads closing connections may both decide to give back, and
    // malloc_trim's first call sets the allocator up. Under a sanitizer, whose allocator leaves
    // glibc's unused, that first call is made here, and two at once would race in it.
    static std::mutex trimming;
    std::lock_guard<std::mutex> lock(trimming);
    ::malloc_trim(0);
  }
}

void Connections::closeAll(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, slot] : slots_) {
      if (auto s = slot.session.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->close();
  open.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  empty_.wait_for(lock, bound, [this] { return slots_.empty(); });
}

size_t Connections::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

}  // namespace quilldist
