#pragma once
// Runs a program as a child process for tests: its standard output and error go to files, its
// exit is awaited with a bound that only guards against a hang.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc_support.h"

namespace testsupport {

struct ChildOptions {
  std::string cwd;                                        // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
};

struct ChildExit {
  bool exited = false;  // false: killed by a signal or still running at the bound
  int status = -1;      // exit status when exited
  int signal = 0;
  bool timedOut = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

class Child {
 public:
  Child(std::vector<std::string> argv, ChildOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Output so far.
  std::string out() const;
  std::string err() const;
  // Waits for the exit; past the bound the child is killed and timedOut is set.
  ChildExit wait(std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_;
  std::string errPath_;
};

// Runs to completion.
ChildExit run(std::vector<std::string> argv, ChildOptions options = {},
              std::chrono::milliseconds bound = std::chrono::seconds(60));

// What a shell command prints on standard output.
std::string commandOutput(const std::string& command);

// Polls the condition every 20 ms until it holds or the bound passes (a guard against hangs).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

// Waits until no process works in folder (its working folder is folder or below it). A run that
// ends leaves what it started detached (the game, a restarted copy) still running for a while:
// once they are gone, all they write is written, and a test may read it. Fails naming the folder
// and the processes still there at the bound.
//   ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
//   EXPECT_EQ(readFile(game / "game-started"), "started \n");
testing::AssertionResult processesEndedIn(
    const std::filesystem::path& folder,
    std::chrono::milliseconds bound = std::chrono::seconds(60));

// The processes whose parent is parent now (read from /proc).
std::vector<pid_t> childrenOf(pid_t parent);

}  // namespace testsupport
