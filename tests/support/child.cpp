#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {
std::string tempName(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}
}  // namespace

Child::Child(std::vector<std::string> argv, ChildOptions options) {
  outPath_ = tempName("child-out-");
  errPath_ = tempName("child-err-");
  std::vector<std::string> envStrings;
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      envMap[k] = *v;
    } else {
      envMap.erase(k);
    }
  }
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Nothing else of the test process reaches the child: a test server's listening socket
    // inherited by a program that outlives its test would hold the port for the next one.
    close_range(3, ~0U, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

void Child::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::string Child::out() const {
  return readFile(outPath_);
}
std::string Child::err() const {
  return readFile(errPath_);
}

ChildExit Child::wait(std::chrono::milliseconds bound) {
  ChildExit result;
  auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = out();
  result.err = err();
  return result;
}

ChildExit run(std::vector<std::string> argv, ChildOptions options,
              std::chrono::milliseconds bound) {
  Child child(std::move(argv), std::move(options));
  return child.wait(bound);
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

namespace {

// Processes other than this one whose working folder is folder or below it, as "pid command line".
std::vector<std::string> processesIn(const fs::path& folder) {
  std::vector<std::string> found;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code linkError;
    // Fails for a zombie, whose writing is over, and for another user's process.
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", linkError);
    if (linkError) continue;
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), cwd.begin(), cwd.end());
    if (end != folder.end()) continue;
    std::string line = readFile(entry.path() / "cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    found.push_back(pid + " " + line);
  }
  return found;
}

}  // namespace

testing::AssertionResult processesEndedIn(const fs::path& folder, std::chrono::milliseconds bound) {
  const fs::path canonical = fs::weakly_canonical(folder);
  std::vector<std::string> left;
  if (eventually([&] { return (left = processesIn(canonical)).empty(); }, bound)) {
    return testing::AssertionSuccess();
  }
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "waited " << std::chrono::duration<double>(bound).count()
          << " s for the processes working in " << canonical.string() << " to end; still there:";
  for (const std::string& p : left) failure << "\n  " << p;
  return failure;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path() / "stat");
    // pid (comm) state ppid ...
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
      found.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
  }
  return found;
}

}  // namespace testsupport
