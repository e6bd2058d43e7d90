#pragma once
// Sends this process's standard error (where quillmere-dist logs) to a file for the scope.

#include <string>

#include "proc_support.h"

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  ScratchDir tmp_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace testsupport
