#include "update/launch.h"

#include <cstdio>

#include "base/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/progress.h"

namespace quill {
namespace {

// Set for the restarted copy only, so that a copy whose own version still differs from the
// server's does not replace itself and restart again, without end.
constexpr const char* kRestartMark = "QUILLMERE_RESTARTED";

// Written once by initLaunchContext, before any task starts; read-only afterwards.
std::vector<std::string> runArgs;
bool restartedCopy = false;

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void initLaunchContext(int argc, char** argv) {
  runArgs = processArguments(argc, argv);
  initExecutablePath();
  // Taken out of the environment so that neither the probes nor the game inherit it.
  std::optional<std::string> mark = takeEnvironmentVariable(kRestartMark);
  restartedCopy = mark && *mark == "1";
}

bool isRestartedCopy() {
  return restartedCopy;
}

bool holdGameFolder(FolderLock& lock) {
  const FolderLock::Attempt taken =
      lock.take(".", restartedCopy ? kParentExitWait : std::chrono::milliseconds(0));
  switch (taken.outcome) {
    case FolderLock::Outcome::Held:
      return true;
    case FolderLock::Outcome::Busy:
      logln("another updater is running in this game folder; this one ends without touching it");
      return false;
    case FolderLock::Outcome::Failed:
      break;
  }
  logln("cannot make sure that no other updater runs in this game folder, going on:", taken.error);
  return true;
}

Result<std::string> getFullPath(const std::string& name) {
  Result<std::string> exe = executablePath();
  if (!exe.ok()) {
    return Result<std::string>::failure(
        format("impossible de récupérer le chemin de l'exécutable : %v", *exe.error));
  }
  return Result<std::string>::success(joinPath(folderOf(exe.value), name + ".exe"));
}

Result<ProcessHandle> startProcess(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> path = getFullPath(name);
  if (!path.ok()) {
    return Result<ProcessHandle>::failure(
        format("impossible de démarrer le process, error: %v", *path.error));
  }
  ProcessSpec spec;
  spec.path = path.value;
  spec.args.push_back(path.value);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.in = Stream::Null;
  Result<long long> started = startDetached(spec);
  if (!started.ok()) {
    return Result<ProcessHandle>::failure(format("erreur au démarrage : %v", *started.error));
  }
  writeOut(format("Programme démarré avec succès sur --addr_bindata=%s --addr_controller=%s\n",
                  addrBindata, addrController));
  return Result<ProcessHandle>::success(ProcessHandle{started.value});
}

void restartApp() {
  Result<std::string> exe = executablePath();
  if (!exe.ok()) fatalf("Failed to get executable path: %v", *exe.error);
  ProcessSpec spec;
  spec.path = exe.value;
  spec.args.push_back(exe.value);
  if (!runArgs.empty()) spec.args.insert(spec.args.end(), runArgs.begin() + 1, runArgs.end());
  spec.extraEnv.emplace_back(kRestartMark, "1");
  // The copy shares standard output: what this run has written comes first.
  std::fflush(stdout);
  Result<long long> started = startDetached(spec);
  if (!started.ok()) fatalf("Failed to restart application: %v", *started.error);
  running = false;
}

const std::string addrBindata;
const std::string addrController;

}  // namespace quill
