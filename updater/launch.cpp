/*
 * Reads the executable's path at start-up through initExecutablePath, and gives fixed answers
 * elsewhere: not a restarted copy, and a failure for getFullPath and startProcess.
 */
#include "launch.h"

#include "files.h"

namespace quill {

// Placeholders until launching lands.
void initLaunchContext(int, char**) {
  initExecutablePath();
}
bool isRestartedCopy() {
  return false;
}
Result<std::string> getFullPath(const std::string&) {
  return Result<std::string>::failure("todo");
}
Result<ProcessHandle> startProcess(const std::string&, const std::vector<std::string>&) {
  return Result<ProcessHandle>::failure("todo");
}
void restartApp() {}

}  // namespace quill
