#pragma once
// Starting the game and restarting the updater.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace quill {

// Records this run's arguments and reads the executable's path; called once by the entry point
// before anything else runs.
void initLaunchContext(int argc, char** argv);

// True when this copy was started by a restart of the updater (so it must not replace itself
// again when its version still differs from the server's).
bool isRestartedCopy();

// How long a restarted copy waits for the run that started it to end and let the game folder go.
inline constexpr std::chrono::milliseconds kParentExitWait{30'000};

// Takes the game folder (the working folder) for this run, before anything in it is read or
// written, into `lock`, which the caller keeps for the whole run. A copy started by a restart waits
// up to kParentExitWait for the run that started it to end; any other run does not wait. False when
// another updater holds the folder: this run must end at once without touching it (one line says
// so). When the system cannot take the hold at all, that is logged and the run goes on without it.
bool holdGameFolder(FolderLock& lock);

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

// Never assigned; only the game's launch line reads them.
extern const std::string addrBindata;
extern const std::string addrController;

}  // namespace quill
