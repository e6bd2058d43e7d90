#pragma once
// Starting the game and restarting the updater.

#include <string>
#include <vector>

#include "result.h"

namespace quill {

// Records this run's arguments and reads the executable's path; called once by the entry point
// before anything else runs.
void initLaunchContext(int argc, char** argv);

// True when this copy was started by a restart of the updater (so it must not replace itself
// again when its version still differs from the server's).
bool isRestartedCopy();

// name + ".exe" in the folder of the running executable.
Result<std::string> getFullPath(const std::string& name);

struct ProcessHandle {
  long long id = 0;
};

// Starts name + ".exe" from the executable's folder with args after its path, without waiting.
Result<ProcessHandle> startProcess(const std::string& name, const std::vector<std::string>& args);

// Starts a new copy of the running executable with this run's arguments and clears `running`; on
// failure writes the fatal log line (status 1).
void restartApp();

}  // namespace quill
