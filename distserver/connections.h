#pragma once
// The connections quillmere-dist holds open, and the limits on them: a few per client address, a
// bound in all, and when the server is full the connection that has waited longest for a request
// is closed to make room; one that is answering never is, and when every one is, the newcomer is
// refused. Refusals are counted and reported at most every 10 s, so an attack cannot flood the
// log.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "command_line.h"

namespace quilldist {

class Session;

class Connections {
 public:
  // The limits are read from options at each admission (bind may lower them before serving).
  explicit Connections(const Options& options) : options_(options) {}

  // A new connection from a client address: its id, 0 when refused. `victim` is a connection to
  // close to make room (already forgotten here).
  struct Admission {
    uint64_t id = 0;
    std::shared_ptr<Session> victim;
  };
  Admission admit(const std::string& client);
  // The session of an admitted id, once made.
  void attach(uint64_t id, std::weak_ptr<Session> session);
  // Whether a connection waits for a request (so may make room) or answers one.
  void setWaiting(uint64_t id, bool waiting);
  void forget(uint64_t id);

  // Closes every open connection (each ends on its own strand) and waits, at most `bound`, until
  // all have ended.
  void closeAll(std::chrono::milliseconds bound);
  size_t open() const;

 private:
  struct Slot {
    std::weak_ptr<Session> session;
    std::string client;
    bool waiting = true;
    std::chrono::steady_clock::time_point since;
  };
  void reportRefusals(std::unique_lock<std::mutex>& lock);

  const Options& options_;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::map<uint64_t, Slot> slots_;
  std::map<std::string, int> perClient_;
  uint64_t nextId_ = 1;
  uint64_t refusedPerClient_ = 0;
  uint64_t refusedFull_ = 0;
  uint64_t evicted_ = 0;
  size_t peak_ = 0;  // the most connections open since memory was last given back
  std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace quilldist
