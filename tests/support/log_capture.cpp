/*
 * Points the program's log at an unlinked temporary file, which vanishes once closed, and reads it
 * back from the start on each call.
 */
#include "log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "base/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  char path[] = "/tmp/quill-log-XXXXXX";
  fd_ = mkstemp(path);
  if (fd_ >= 0) {
    unlink(path);
    quill::setLogFd(fd_);
  }
}

LogCapture::~LogCapture() {
  quill::setLogFd(STDERR_FILENO);
  if (fd_ >= 0) close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  // pread leaves the descriptor's own position alone, so reading does not move where the next
  // write lands.
  while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::string LogCapture::lines() const {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text(), stamp, "$1<T>");
}

}  // namespace testsupport
