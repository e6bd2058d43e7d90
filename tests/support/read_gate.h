#pragma once
// Holds each read of one file until the test has done what it wants at that read: the kernel's
// fanotify permission events (root only) stop the reading thread inside its read() until an answer
// is written, so a test can cut, change or refuse a real file between two reads of a real
// program, at a read it chooses, with nothing in the program's code. Reads by anyone (the test's
// own included) go through the gate while it exists.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class ReadGate {
 public:
  // onRead(n), on the gate's thread, before the n-th read (from 1) of path goes on; false refuses
  // it (the read fails with EPERM).
  ReadGate(const std::string& path, std::function<bool(int)> onRead);
  ~ReadGate();
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Reads let through or refused so far.
  int reads() const { return reads_.load(); }

 private:
  void run();

  std::function<bool(int)> onRead_;
  int fanotify_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> reads_ = 0;
  std::string why_;
  std::thread thread_;
};

}  // namespace testsupport
