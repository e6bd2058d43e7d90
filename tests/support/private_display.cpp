/*
 * Starts Xvfb through a shell that opens a file as descriptor 3, then waits for the display number
 * in that file. Because of exec, Xvfb replaces the shell and the destructor's SIGTERM reaches the
 * server itself.
 */
#include "private_display.h"

#include <signal.h>

#include <stdexcept>

namespace testsupport {

PrivateDisplay::PrivateDisplay() {
  const std::string number = (dir_ / "display").string();
  // -displayfd: Xvfb writes the number it took once it accepts clients.
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{
      "/bin/sh", "-c",
      "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>" + shellQuote(number)});
  std::string text;
  if (!eventually([&] {
        text = readFile(number);
        // Without the newline the number may be incomplete.
        return text.find('\n') != std::string::npos;
      })) {
    throw std::runtime_error("Xvfb did not start: " + xvfb_->err());
  }
  name_ = ":" + text.substr(0, text.find('\n'));
}

PrivateDisplay::~PrivateDisplay() {
  xvfb_->signal(SIGTERM);
  xvfb_->wait(std::chrono::seconds(10));
}

}  // namespace testsupport
