#pragma once
// Stands in for the main loop on progressChan: takes every post on its own thread and notes what
// each record held when it was taken.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/state.h"
#include "update/download.h"

namespace testsupport {

struct SeenPost {
  std::shared_ptr<quill::VerifUpdate> record;
  bool ended;
  double total;
  double received;
  std::chrono::steady_clock::time_point at;
};

class ProgressRecorder {
 public:
  ProgressRecorder() : thread_([this] { run(); }) {}
  ~ProgressRecorder() { finish(); }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  // Stops taking posts once everything posted so far is taken; returns the posts in order.
  const std::vector<SeenPost>& finish() {
    if (thread_.joinable()) {
      quill::progressChan.send(nullptr);  // the sign to stop
      thread_.join();
    }
    return posts_;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<quill::VerifUpdate> record = quill::progressChan.receive();
      if (!record) return;
      posts_.push_back({record, record->ended, record->total_size.load(),
                        record->received_size.load(), std::chrono::steady_clock::now()});
    }
  }

  std::vector<SeenPost> posts_;
  std::thread thread_;
};

}  // namespace testsupport
