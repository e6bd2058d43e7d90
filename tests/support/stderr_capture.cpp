/*
 * Points descriptor 2 at a scratch file and later back at its saved duplicate, flushing before
 * each switch so that buffered text lands where it was meant to go.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "child.h"

namespace testsupport {

StderrCapture::StderrCapture() {
  path_ = tmp_ / "log";
  writeFile(path_, "");
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

std::string StderrCapture::text() const {
  return readFile(path_);
}

}  // namespace testsupport
