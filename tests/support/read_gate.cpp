/*
 * Lets a callback decide on each read of one file by answering the kernel's fanotify permission
 * events. The constructor marks the path and starts the thread of run(), which waits for events
 * and for the pipe that the destructor writes to. If a setup step fails, why_ says so and no
 * thread starts.
 */
#include "read_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

ReadGate::ReadGate(const std::string& path, std::function<bool(int)> onRead)
    : onRead_(std::move(onRead)) {
  fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fanotify_ < 0) {
    why_ = std::string("fanotify_init: ") + std::strerror(errno) + " (root only)";
    return;
  }
  if (fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
    why_ = "fanotify_mark " + path + ": " + std::strerror(errno);
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

ReadGate::~ReadGate() {
  // The thread must end before the descriptors it polls are closed.
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  // Closing the group lets any read still held go on.
  if (fanotify_ >= 0) ::close(fanotify_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ReadGate::run() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before waiting events; those are released when the group is closed.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    ssize_t left = n;
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      // The count rises first, so reads() already includes this read while onRead_ runs.
      const bool allowed = onRead_(++reads_);
      // The kernel matches an answer to its event by this descriptor, so it is closed only
      // afterwards.
      fanotify_response answer{event->fd, static_cast<uint32_t>(allowed ? FAN_ALLOW : FAN_DENY)};
      (void)!::write(fanotify_, &answer, sizeof answer);
      ::close(event->fd);
    }
  }
}

}  // namespace testsupport
