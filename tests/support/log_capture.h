#pragma once
// Captures the program's log lines for a test. Make it before any thread logs and keep it until
// they have ended (the log's destination is not guarded against concurrent logging).

#include <string>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  // Sends the log back to standard error.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  std::string text() const;
  // The same with each line's date and time replaced by "<T>".
  std::string lines() const;

 private:
  int fd_ = -1;
};

}  // namespace testsupport
