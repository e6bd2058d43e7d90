#pragma once
// One POSIX file descriptor, closed once by its owner: the updater's processes and files, and the
// tools' release folders (POSIX only).

#include <unistd.h>

#include <utility>

namespace quill {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports what close says (a deferred write error may show only there).
  int close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  // Closes now, if open; what close says is not wanted.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace quill
