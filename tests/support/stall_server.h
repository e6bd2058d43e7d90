#pragma once
// A TCP listener that accepts connections and never answers: keeps a client waiting in its
// request, so the updater stays in its first step for as long as a test needs the window.

#include <atomic>
#include <thread>
#include <vector>

namespace testsupport {

class StallServer {
 public:
  explicit StallServer(int port);
  ~StallServer();
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;
  int connections() const { return connections_; }

 private:
  std::vector<int> listeners_;
  std::vector<int> accepted_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testsupport
