// Child processes on POSIX systems. posix_spawn rather than fork: it is safe while other threads
// run (the updater's tasks may be downloading), and glibc reports a failed exec as its result, so a
// missing or unrunnable program is a start error, not an exit status of 127.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fd-posix.h"
#include "platform/process.h"

extern char** environ;

namespace quill {
namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The system's text for an errno value, in the lower-case style of the exit texts.
std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (possibly a static one, not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return lowerFirst(text ? text : "error " + std::to_string(err));
}

std::string startError(const std::string& path, int err) {
  return "cannot start " + path + ": " + errnoText(err);
}

// The error of a wait status, or none for a normal exit with status 0.
std::optional<std::string> exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string text = "signal: " + (descr ? lowerFirst(descr) : std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// Releases of the posix_spawn objects, whatever path leaves the start.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnObjects() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

struct Started {
  pid_t pid = -1;
  Fd output;  // read end of the captured standard output, when captured
};

std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [extraName, value] : spec.extraEnv) replaced = replaced || extraName == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : spec.extraEnv) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Result<Started> spawn(const ProcessSpec& spec) {
  if (spec.in == Stream::Capture || spec.err == Stream::Capture) {
    return Result<Started>::failure(startError(spec.path, EINVAL) +
                                    " (only standard output can be captured)");
  }
  SpawnObjects objects;
  Started started;
  Fd writeEnd;
  int rc = 0;
  auto nullDevice = [&](int fd, int flags) {
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&objects.actions, fd, "/dev/null", flags, 0);
    }
  };
  if (spec.out == Stream::Capture) {
    int fds[2];
    // Close-on-exec: a child that another thread starts meanwhile must not hold this pipe open,
    // or our read would not see its end until that other child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return Result<Started>::failure(startError(spec.path, errno));
    }
    started.output = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
    rc = posix_spawn_file_actions_adddup2(&objects.actions, writeEnd.get(), STDOUT_FILENO);
  }
  if (spec.in == Stream::Null) nullDevice(STDIN_FILENO, O_RDONLY);
  if (spec.out == Stream::Null) nullDevice(STDOUT_FILENO, O_WRONLY);
  if (spec.err == Stream::Null) nullDevice(STDERR_FILENO, O_WRONLY);

  // The child starts with no blocked signals and SIGPIPE and SIGXFSZ at their defaults, whatever
  // this thread, a library (curl ignores SIGPIPE) or the updater itself (it ignores SIGXFSZ) has
  // set: an ignored signal would stay ignored in the program started.
  sigset_t noSignals, defaults;
  sigemptyset(&noSignals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&objects.attr, &noSignals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&objects.attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&objects.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return Result<Started>::failure(startError(spec.path, rc));

  std::vector<std::string> args = spec.args;
  if (args.empty()) args.push_back(spec.path);
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.extraEnv.empty()) {
    envTexts = childEnvironment(spec);
    envp = pointers(envTexts);
    env = envp.data();
  }

  rc = posix_spawn(&started.pid, spec.path.c_str(), &objects.actions, &objects.attr, argv.data(),
                   env);
  if (rc != 0) return Result<Started>::failure(startError(spec.path, rc));
  return Result<Started>::success(std::move(started));
}

// Waits for pid without a time bound.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The status of pid if it has ended, without blocking. A failed wait (the child reaped elsewhere,
// as with SIGCHLD ignored) sets waitErr rather than leaving the caller waiting for an exit that it
// can no longer see.
std::optional<int> tryReap(pid_t pid, int& waitErr) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) waitErr = errno;
  if (r == pid) return status;
  return std::nullopt;
}

}  // namespace

struct detail::Child::State {
  std::string path;
  pid_t pid = -1;
  Fd output;  // read end of the captured standard output, while it is open
  // Becomes readable when the child exits, so one poll waits for output, exit and deadline at
  // once. Without it (an old kernel) the exit is checked every few milliseconds.
  Fd exitFd;
  std::optional<int> status;  // the wait status, once reaped
  int waitErr = 0;            // a failed wait: the child is lost to us
};

detail::Child::Child() = default;
detail::Child::Child(Child&& other) noexcept = default;
detail::Child& detail::Child::operator=(Child&& other) noexcept = default;
detail::Child::~Child() = default;

Result<detail::Child> detail::Child::start(const ProcessSpec& spec) {
  Result<Started> started = spawn(spec);
  if (!started.ok()) return Result<Child>::failure(*started.error);
  Child child;
  child.state_ = std::make_unique<State>();
  State& s = *child.state_;
  s.path = spec.path;
  s.pid = started.value.pid;
  s.output = std::move(started.value.output);
  // The raw call: glibc 2.36's header lacks C linkage.
  s.exitFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
  return Result<Child>::success(std::move(child));
}

bool detail::Child::outputOpen() const {
  return state_->output.ok();
}

bool detail::Child::exited() const {
  // A child lost to a failed wait counts as gone: nothing more can be learnt of it.
  return state_->status.has_value() || state_->waitErr != 0;
}

std::optional<std::string> detail::Child::wait(std::optional<std::chrono::milliseconds> bound,
                                               std::string& output, size_t maxBytes) {
  State& s = *state_;
  auto waitError = [&](int err) { return "wait for " + s.path + ": " + errnoText(err); };
  if (!s.status && !s.exitFd.ok()) {
    s.status = tryReap(s.pid, s.waitErr);
    if (s.waitErr != 0) return waitError(s.waitErr);
    if (s.status) return std::nullopt;
  }
  int timeoutMs = bound ? static_cast<int>(std::min<long long>(bound->count(), 1'000'000)) : -1;
  if (!s.status && !s.exitFd.ok()) {
    if (!s.output.ok() && !bound) {
      s.status = reap(s.pid);
      return std::nullopt;
    }
    timeoutMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
  }

  pollfd fds[2];
  nfds_t count = 0;
  int outputIndex = -1, exitIndex = -1;
  if (s.output.ok()) {
    outputIndex = static_cast<int>(count);
    fds[count++] = pollfd{s.output.get(), POLLIN, 0};
  }
  if (!s.status && s.exitFd.ok()) {
    exitIndex = static_cast<int>(count);
    fds[count++] = pollfd{s.exitFd.get(), POLLIN, 0};
  }
  int ready = ::poll(fds, count, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    return waitError(errno);
  }
  if (outputIndex >= 0 && fds[outputIndex].revents != 0) {
    char buf[65536];
    ssize_t n = ::read(s.output.get(), buf, std::min(sizeof buf, maxBytes));
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      s.output.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      return "read output of " + s.path + ": " + errnoText(errno);
    }
  }
  if (exitIndex >= 0 && fds[exitIndex].revents != 0) {
    s.status = tryReap(s.pid, s.waitErr);
    if (s.waitErr != 0) return waitError(s.waitErr);
  }
  return std::nullopt;
}

void detail::Child::closeOutput(std::string&, size_t) {
  state_->output.reset();
}

bool detail::Child::kill() {
  State& s = *state_;
  if (s.waitErr == 0 && !s.status) s.status = tryReap(s.pid, s.waitErr);
  if (s.waitErr != 0 || s.status) return false;
  // Still unreaped, its id cannot have been reused, so the signal reaches no other process.
  return ::kill(s.pid, SIGKILL) == 0;
}

std::optional<std::string> detail::Child::finish() {
  State& s = *state_;
  if (s.waitErr != 0) return std::nullopt;
  if (!s.status) s.status = reap(s.pid);
  s.exitFd.reset();
  return exitError(*s.status);
}

Result<long long> startDetached(const ProcessSpec& spec) {
  if (spec.out == Stream::Capture) {
    return Result<long long>::failure(startError(spec.path, EINVAL) +
                                      " (a detached child's output cannot be captured)");
  }
  Result<Started> start = spawn(spec);
  if (!start.ok()) return Result<long long>::failure(*start.error);
  return Result<long long>::success(start.value.pid);
}

std::optional<std::string> takeEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  ::unsetenv(name.c_str());
  return copy;
}

void useBinaryStandardStreams() {}

void failWritesBeyondFileSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace quill
