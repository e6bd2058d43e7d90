#pragma once
// Child processes. One interface; process-posix.cpp and process-win32.cpp implement its system
// calls, so nothing outside those two files needs to know how a system starts a program, and
// process.cpp holds the rules of a run that are the same everywhere (its time bound, its output
// cap).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quill {

// Where one standard stream of a child goes.
enum class Stream {
  Inherit,  // shared with the updater
  Null,     // the null device
  Capture,  // standard output only, and only for runProcess: read into memory, up to a limit
};

// The most of a child's standard output that runProcess keeps. A version answer is a few bytes;
// a child that writes without end (a program that ignores "--version" and prints on) must neither
// grow the updater's memory nor keep it waiting.
inline constexpr size_t kMaxCapturedOutput = 64 * 1024;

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
// Captured output longer than kMaxCapturedOutput fails the run at once ("output of ./x.exe longer
// than 65536 bytes"): the child is killed and reaped, and the first kMaxCapturedOutput bytes kept.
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

// Makes a write beyond the file-size limit (RLIMIT_FSIZE, "ulimit -f") fail with its error rather
// than end the process by signal (SIGXFSZ), so that a download that meets the limit takes the
// usual failure path. The programs the updater starts get the signal's default back. Nothing to do
// where there is no such signal. For the start of main(), before any thread starts.
void failWritesBeyondFileSizeLimit();

namespace detail {

// One started child, as runProcess drives it: the system's side of a run. runProcess waits on it
// until it has exited and its output has ended, then stops reading its output, kills it if it is
// still running, and finishes it; nothing else is done with it.
class Child {
 public:
  Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  static Result<Child> start(const ProcessSpec& spec);

  // Whether its captured output is still open (never, without Capture).
  bool outputOpen() const;
  // Whether it is known to have exited.
  bool exited() const;
  // Waits until its output brings bytes or ends, or it exits, or `bound` passes (none: no bound);
  // it may return earlier with nothing new. At most maxBytes (at least 1) bytes read are appended
  // to output. The error of a failed wait or read.
  std::optional<std::string> wait(std::optional<std::chrono::milliseconds> bound,
                                  std::string& output, size_t maxBytes);
  // Stops reading its output; bytes that a read under way had brought are appended, at most
  // maxBytes of them.
  void closeOutput(std::string& output, size_t maxBytes);
  // Kills it if it has not exited; true when it had to be killed.
  bool kill();
  // Waits for its exit (at once after kill) and releases it. Its exit error ("exit status 3",
  // "signal: killed"; a killed child's text says so), none after an exit with status 0 (or when a
  // failed wait had lost it).
  std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

}  // namespace quill
