#pragma once
// Child processes. One interface; process-posix.cpp and process-win32.cpp implement it, so nothing
// outside those two files needs to know how a system starts a program.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace quill {

// Where one standard stream of a child goes.
enum class Stream {
  Inherit,  // shared with the updater
  Null,     // the null device
  Capture,  // standard output only, and only for runProcess: read into memory, no size limit
};

struct ProcessSpec {
  std::string path;               // the program to start
  std::vector<std::string> args;  // the whole argument list, its first element included
  Stream in = Stream::Inherit;
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // Set or replaced for this child only; the rest of the environment and the working folder are
  // inherited.
  std::vector<std::pair<std::string, std::string>> extraEnv;
};

// Starts the child and waits until it has exited and its captured output has ended. The value is
// the captured output (empty unless out is Capture), kept even when the run failed. The error is a
// start error that names the program and the system's reason, or an exit error such as
// "exit status 3" or "signal: killed". With a time limit, a child still running when it is reached
// is killed and reaped, and the run fails; a child that never ends otherwise holds the caller.
Result<std::string> runProcess(const ProcessSpec& spec,
                               std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

// Starts the child without waiting for it and returns its process id. The child is never waited
// for: it is meant to outlive the updater. Capture is refused here, since nobody would read it.
Result<long long> startDetached(const ProcessSpec& spec);

// Reads a variable of this process's environment and removes it, so that no child inherits it.
// For start-up only: not safe while other threads read the environment.
std::optional<std::string> takeEnvironmentVariable(const std::string& name);

// Puts standard output and error in binary mode, so that every line ends in a line feed alone, as
// on Linux (the Windows C runtime writes CR LF in its default text mode). Nothing to do elsewhere.
// For the start of main(), before anything is written.
void useBinaryStandardStreams();

}  // namespace quill
