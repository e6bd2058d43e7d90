/*
 * Starts two kinds of child at once: one thread launches eight sleepers through startDetached
 * while four others make twenty captured runs each through runProcess. Every run must return
 * exactly the argument it was given, and a failed run leaves its error text in the same place. The
 * sleepers outlast the 15 s limit of a run, and are killed and reaped after all threads have
 * joined.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "proc_support.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

// Children started by other threads must not hold a captured output open: a leaked pipe end would
// keep a run waiting for as long as the long-lived children run.
TEST(ConcProcess, CapturesStayApartWhileOtherThreadsStartChildren) {
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  testsupport::writeScript("echo.exe", R"(printf '%s' "$1")");
  testsupport::writeScript("sleeper.exe", "exec sleep 600");

  std::vector<long long> sleepers(8, -1);
  std::thread starter([&] {
    for (long long& pid : sleepers) {
      ProcessSpec spec;
      spec.path = "./sleeper.exe";
      spec.args = {spec.path};
      spec.in = Stream::Null;
      Result<long long> started = startDetached(spec);
      if (started.ok()) pid = started.value;
    }
  });
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> runners;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is copied because the loop goes on changing it. Each runner appends only to its own
    // element of results, so no lock is needed.
    runners.emplace_back([t, &results] {
      for (int i = 0; i < 20; ++i) {
        ProcessSpec spec;
        spec.path = "./echo.exe";
        spec.args = {spec.path, std::to_string(t) + "-" + std::to_string(i)};
        spec.in = Stream::Null;
        spec.out = Stream::Capture;
        spec.err = Stream::Null;
        Result<std::string> run = runProcess(spec, 15s);
        results[t].push_back(run.ok() ? run.value : "error: " + *run.error);
      }
    });
  }
  starter.join();
  for (auto& r : runners) r.join();
  for (long long pid : sleepers) {
    EXPECT_GT(pid, 0);
    // A sleeper that did not start is still -1, and kill with -1 would signal every process this
    // user may signal.
    if (pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
  }
  for (size_t t = 0; t < results.size(); ++t) {
    ASSERT_EQ(results[t].size(), 20u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(results[t][static_cast<size_t>(i)], std::to_string(t) + "-" + std::to_string(i));
    }
  }
}

}  // namespace
