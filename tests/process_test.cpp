#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "proc_support.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::WorkingFolder;
using testsupport::writeScript;

std::string linkOf(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

ProcessSpec captured(const std::string& path, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.path = path;
  spec.args = {path};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.in = Stream::Null;
  spec.out = Stream::Capture;
  spec.err = Stream::Null;
  return spec;
}

TEST(Process, ExitAndStartErrorsReadLikeTheSystemsOwn) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  writeScript("ok.exe", "exit 0");
  writeScript("three.exe", "printf 2.0; exit 3");
  writeScript("killed.exe", "kill -KILL $$");
  writeScript("terminated.exe", "kill -TERM $$");
  writeScript("plain.exe", "exit 0");
  std::filesystem::permissions(
      "plain.exe", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    std::ofstream garbage("garbage.exe");
    garbage << "not a program\n";
  }
  std::filesystem::permissions("garbage.exe", std::filesystem::perms::owner_all);

  struct Case {
    std::string file;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"./ok.exe", std::nullopt},
      {"./three.exe", "exit status 3"},
      {"./killed.exe", "signal: killed"},
      {"./terminated.exe", "signal: terminated"},
      {"./missing.exe", "cannot start ./missing.exe: no such file or directory"},
      {"./plain.exe", "cannot start ./plain.exe: permission denied"},
      {"./garbage.exe", "cannot start ./garbage.exe: exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<std::string> run = runProcess(captured(c.file), 20s);
    EXPECT_EQ(run.error, c.error);
  }
  // What was printed before a failing exit is kept.
  EXPECT_EQ(runProcess(captured("./three.exe")).value, "2.0");
}

TEST(Process, ArgumentsArePassedAsGivenWithTheirFirstElement) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  writeScript("args.exe", R"(printf '<%s>' "$0" "$#" "$@")");
  ProcessSpec spec = captured("./args.exe", {"-x", "two words", ""});
  EXPECT_EQ(runProcess(spec, 20s).value, "<./args.exe><3><-x><two words><>");
}

// A version answer is a few bytes: a run keeps at most 64 KiB of a child's output, and a child that
// writes more fails at once, killed and reaped, whatever it would have gone on to do (a program
// that ignores "--version" and prints without end would otherwise grow the updater's memory until
// the time limit, or until it aborts).
TEST(Process, CapturedOutputStopsAt64KiB) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  const std::string tooLong = " longer than 65536 bytes";
  struct Case {
    std::string file;
    std::string script;
    std::optional<std::string> error;
    std::string kept;
  };
  const Case cases[] = {
      {"./exact.exe", "head -c 65536 /dev/zero | tr '\\0' a", std::nullopt,
       std::string(65536, 'a')},
      {"./over.exe", "head -c 65537 /dev/zero | tr '\\0' a", "output of ./over.exe" + tooLong,
       std::string(65536, 'a')},
      // Says more, then would sleep for ever.
      {"./more.exe", "echo $$ > pid; head -c 200000 /dev/zero | tr '\\0' a; exec sleep 1000",
       "output of ./more.exe" + tooLong, std::string(65536, 'a')},
      {"./endless.exe", "echo $$ > pid; exec yes 1.0.1", "output of ./endless.exe" + tooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove("pid");
    writeScript(c.file.substr(2), c.script);
    // The bound only catches a hang: the runs end as soon as the output is too long.
    Result<std::string> run = runProcess(captured(c.file), 60s);
    EXPECT_EQ(run.error, c.error);
    ASSERT_EQ(run.value.size(), c.error ? kMaxCapturedOutput : c.kept.size());
    if (!c.kept.empty()) {
      EXPECT_TRUE(run.value == c.kept);
    } else {
      std::string lines;
      while (lines.size() < run.value.size()) lines += "1.0.1\n";
      EXPECT_TRUE(run.value == lines.substr(0, run.value.size()));
    }
    if (std::filesystem::exists("pid")) {
      // Killed and reaped: its id names no child of ours, nor any process.
      pid_t pid = std::stoi(readFile("pid"));
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
      EXPECT_EQ(::kill(pid, 0), -1);
    }
  }
}

// The updater ignores SIGXFSZ (so that a write beyond the file-size limit fails with its error),
// and curl ignores SIGPIPE: the programs it starts get both back at their defaults, as an ignored
// signal would otherwise stay ignored in them.
TEST(Process, ChildrenStartWithDefaultSignalDispositions) {
  auto ignoredBy = [](const std::string& status, int sig) {
    size_t at = status.find("\nSigIgn:\t");
    if (at == std::string::npos) return true;
    uint64_t mask = std::stoull(status.substr(at + 9, 16), nullptr, 16);
    return (mask >> (sig - 1) & 1) != 0;
  };
  struct sigaction oldPipe {};
  ::sigaction(SIGPIPE, nullptr, &oldPipe);
  ::signal(SIGPIPE, SIG_IGN);
  failWritesBeyondFileSizeLimit();
  ASSERT_TRUE(ignoredBy(readFile("/proc/self/status"), SIGXFSZ));
  Result<std::string> run = runProcess(captured("/bin/cat", {"/proc/self/status"}), 20s);
  ::signal(SIGXFSZ, SIG_DFL);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(run.ok()) << *run.error;
  EXPECT_FALSE(ignoredBy(run.value, SIGXFSZ)) << run.value;
  EXPECT_FALSE(ignoredBy(run.value, SIGPIPE)) << run.value;
}

TEST(Process, StreamsAreInheritedOrOnTheNullDevice) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  std::string report = (dir / "fds").string();
  // $$ is the script's shell even inside $(...), whose own output is a pipe.
  writeScript("fds.exe",
              "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$links\" > " +
                  testsupport::shellQuote(report));

  ProcessSpec spec;
  spec.path = "./fds.exe";
  spec.args = {spec.path};
  spec.out = Stream::Null;
  ASSERT_TRUE(runProcess(spec, 20s).ok());
  EXPECT_EQ(readFile(report),
            linkOf("/proc/self/fd/0") + "\n/dev/null\n" + linkOf("/proc/self/fd/2") + "\n");

  spec.in = Stream::Null;
  spec.out = Stream::Inherit;
  spec.err = Stream::Null;
  ASSERT_TRUE(runProcess(spec, 20s).ok());
  EXPECT_EQ(readFile(report), "/dev/null\n" + linkOf("/proc/self/fd/1") + "\n/dev/null\n");
}

TEST(Process, ExtraEnvironmentReachesTheChildOnly) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  ::setenv("QUILL_TEST_OLD", "parent", 1);
  ::unsetenv("QUILL_TEST_NEW");
  writeScript("env.exe",
              "printf '%s|%s|%s|' \"$QUILL_TEST_OLD\" \"$QUILL_TEST_NEW\" \"$QUILL_TEST_KEPT\"; "
              "env | grep -c '^QUILL_TEST_OLD='");
  ::setenv("QUILL_TEST_KEPT", "kept", 1);
  ProcessSpec spec = captured("./env.exe");
  spec.extraEnv = {{"QUILL_TEST_OLD", "child"}, {"QUILL_TEST_NEW", "new"}};
  EXPECT_EQ(runProcess(spec, 20s).value, "child|new|kept|1\n");
  EXPECT_STREQ(::getenv("QUILL_TEST_OLD"), "parent");
  EXPECT_EQ(::getenv("QUILL_TEST_NEW"), nullptr);

  EXPECT_EQ(takeEnvironmentVariable("QUILL_TEST_KEPT"), "kept");
  EXPECT_EQ(::getenv("QUILL_TEST_KEPT"), nullptr);
  EXPECT_EQ(takeEnvironmentVariable("QUILL_TEST_KEPT"), std::nullopt);
  ::unsetenv("QUILL_TEST_OLD");
}

TEST(Process, TimeLimitKillsAChildThatDoesNotEnd) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  writeScript("forever.exe", "printf partial; exec sleep 1000");
  writeScript("closed.exe", "exec >&-; exec sleep 1000");
  writeScript("pidfile.exe", "echo $$ > pid; exec sleep 1000");

  Result<std::string> run = runProcess(captured("./forever.exe"), 300ms);
  EXPECT_EQ(run.error, "signal: killed (still running after 0.3s)");
  EXPECT_EQ(run.value, "partial");
  // Having closed its output does not make a child done.
  EXPECT_EQ(runProcess(captured("./closed.exe"), 300ms).error,
            "signal: killed (still running after 0.3s)");
  // The killed child has been reaped: its id no longer names a child of ours. The limit leaves a
  // busy machine's shell the time to write its id before the kill.
  ASSERT_FALSE(runProcess(captured("./pidfile.exe"), 2s).ok());
  ASSERT_NE(readFile("pid"), "") << "killed before it wrote its id";
  pid_t pid = std::stoi(readFile("pid"));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, OutputHeldOpenAfterExitEndsAtTheTimeLimit) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  // A grandchild keeps the output open after the child itself has exited with status 0.
  writeScript("leaves.exe", "printf 1.0; sleep 600 & echo $! > grandchild; exit 0");
  Result<std::string> run = runProcess(captured("./leaves.exe"), 2s);
  EXPECT_EQ(run.error, "output of ./leaves.exe still open after 2s");
  ::kill(std::stoi(readFile("grandchild")), SIGKILL);
}

TEST(Process, DetachedChildRunsOnItsOwn) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  writeScript("detached.exe", R"(printf '%s %s' "$$" "$1" > report)");
  ProcessSpec spec;
  spec.path = "./detached.exe";
  spec.args = {spec.path, "arg"};
  spec.in = Stream::Null;
  Result<long long> started = startDetached(spec);
  ASSERT_TRUE(started.ok()) << *started.error;
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(started.value), &status, 0), started.value);
  EXPECT_EQ(readFile("report"), std::to_string(started.value) + " arg");

  spec.path = "./missing.exe";
  EXPECT_EQ(startDetached(spec).error, "cannot start ./missing.exe: no such file or directory");
  spec.path = "./detached.exe";
  spec.out = Stream::Capture;
  EXPECT_FALSE(startDetached(spec).ok());
}

TEST(Process, OnlyStandardOutputCanBeCaptured) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  writeScript("ok.exe", "exit 0");
  ProcessSpec spec = captured("./ok.exe");
  spec.err = Stream::Capture;
  EXPECT_FALSE(runProcess(spec, 20s).ok());
  spec.err = Stream::Null;
  spec.in = Stream::Capture;
  EXPECT_FALSE(runProcess(spec, 20s).ok());
}

}  // namespace
