#pragma once
// An X server of a test's own: Xvfb on a display number it picks itself, for a test that looks at
// the pixels of a window. On the display that the tests share, other tests' windows (all 1000 x
// 700, placed alike) may lie over the one it captures.
//
//   testsupport::PrivateDisplay display;
//   ChildOptions options = ...;
//   options.env["DISPLAY"] = display.name();
//   commandOutput(display.prefix() + "xwininfo -name Quillmere");

#include <memory>
#include <string>

#include "child.h"
#include "proc_support.h"

namespace testsupport {

class PrivateDisplay {
 public:
  // Throws std::runtime_error when Xvfb does not start.
  PrivateDisplay();
  // Stops the server.
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  // "DISPLAY=:N ", to put before a shell command.
  std::string prefix() const { return "DISPLAY=" + name_ + " "; }

 private:
  ScratchDir dir_;
  std::unique_ptr<Child> xvfb_;
  std::string name_;
};

}  // namespace testsupport
