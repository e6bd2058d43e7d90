#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <thread>

#include "child.h"
#include "platform/files.h"
#include "platform/process.h"
#include "proc_support.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::shellQuote;
using testsupport::WorkingFolder;
using testsupport::writeScript;

// The launcher sits in bin/, the working folder is work/: the two places differ.
struct Layout {
  ScratchDir root;
  std::filesystem::path bin = root / "bin";
  std::filesystem::path work = root / "work";
  std::filesystem::path launcher = bin / "launcher";
  std::filesystem::path report = root / "report";

  Layout() {
    std::filesystem::create_directory(bin);
    std::filesystem::create_directory(work);
    testsupport::copyExecutable(QUILLMERE_LAUNCHER_FIXTURE, launcher);
  }

  // Runs the launcher from the working folder; its standard output (shared with whatever it
  // starts, so this returns once they have all closed it) is the value.
  Result<std::string> run(const std::string& mode, const std::vector<std::string>& args) {
    WorkingFolder cwd(work);
    ProcessSpec spec;
    spec.path = launcher.string();
    spec.args = {spec.path};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.in = Stream::Null;
    spec.out = Stream::Capture;
    spec.extraEnv = {{"LAUNCHER_MODE", mode}, {"LAUNCHER_REPORT", report.string()}};
    return runProcess(spec, 60s);
  }
};

// A game that writes what it was given and what it sees into the file "game".
void writeGame(const std::filesystem::path& file, const std::filesystem::path& root,
               const std::string& who) {
  // $$ is the script's shell even inside $(...), whose own output is a pipe.
  writeScript(file, "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); { echo " + who +
                        R"(; printf '%s|' "$0" "$@"; echo; echo "$links"; pwd; } > )" +
                        shellQuote((root / "game").string()));
}

TEST(Launch, GameStartsFromTheExecutablesFolder) {
  Layout l;
  writeGame(l.bin / "application.exe", l.root.path(), "game");
  writeGame(l.work / "application.exe", l.root.path(), "decoy");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-a", "b c"}}) {
    std::filesystem::remove(l.root / "game");
    Result<std::string> run = l.run("start", args);
    ASSERT_TRUE(run.ok()) << *run.error;
    EXPECT_EQ(run.value, "Programme démarré avec succès sur --addr_bindata= --addr_controller=\n");
    EXPECT_EQ(readFile(l.report).rfind("started ", 0), 0u) << readFile(l.report);

    std::string game = readFile(l.root / "game");
    std::string expectedArgs = (l.bin / "application.exe").string() + "|";
    for (const std::string& a : args) expectedArgs += a + "|";
    // Input on the null device, output shared with the launcher (the capture pipe), and the
    // launcher's working folder.
    std::string head = "game\n" + expectedArgs + "\n/dev/null\npipe:";
    EXPECT_EQ(game.substr(0, head.size()), head) << game;
    EXPECT_TRUE(game.ends_with("]\n" + l.work.string() + "\n")) << game;
  }
}

TEST(Launch, MissingGameIsAnErrorAndPrintsNothing) {
  Layout l;
  writeGame(l.work / "application.exe", l.root.path(), "decoy");
  Result<std::string> run = l.run("start", {});
  ASSERT_TRUE(run.ok()) << *run.error;
  EXPECT_EQ(run.value, "");
  EXPECT_EQ(readFile(l.report), "error erreur au démarrage : cannot start " +
                                    (l.bin / "application.exe").string() +
                                    ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(l.root / "game"));
}

TEST(Launch, UnknownExecutablePathWrapsBothMessages) {
  Layout l;
  Result<std::string> run = l.run("start-uninit", {});
  ASSERT_TRUE(run.ok()) << *run.error;
  EXPECT_EQ(run.value, "");
  EXPECT_EQ(readFile(l.report).rfind("error impossible de démarrer le process, error: "
                                     "impossible de récupérer le chemin de l'exécutable : ",
                                     0),
            0u)
      << readFile(l.report);
}

TEST(Launch, RestartPassesThisRunsArgumentsAndWorkingFolder) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x", "y"}, std::vector<std::string>{}}) {
    Layout l;
    Result<std::string> run = l.run("restart", args);
    ASSERT_TRUE(run.ok()) << *run.error << "\n" << run.value;
    EXPECT_EQ(run.value, "");
    EXPECT_EQ(readFile(l.report.string() + ".original"), "stopped");
    std::string expected = "argv0 " + l.launcher.string() + "\n";
    for (const std::string& a : args) expected += "arg " + a + "\n";
    // The copy is marked as restarted, and the mark is gone from its environment.
    expected += "cwd " + l.work.string() + "\nmark (none)\n";
    EXPECT_EQ(readFile(l.report), expected);
  }
}

TEST(Launch, RestartFailuresAreFatal) {
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  {
    Layout l;
    Result<std::string> run = l.run("restart-uninit", {});
    EXPECT_EQ(run.error, "exit status 1");
    EXPECT_TRUE(
        std::regex_match(run.value, std::regex(stamp + "Failed to get executable path: .+\n")))
        << run.value;
  }
  {
    Layout l;
    Result<std::string> run = l.run("restart-deleted", {});
    EXPECT_EQ(run.error, "exit status 1");
    EXPECT_TRUE(std::regex_match(run.value,
                                 std::regex(stamp + "Failed to restart application: cannot start " +
                                            l.launcher.string() + ": no such file or directory\n")))
        << run.value;
    EXPECT_FALSE(std::filesystem::exists(l.report));
  }
}

// One holder of a game folder at a time: another take finds it busy, a take that waits gets it
// once the holder lets go, and a holder killed outright (another program holding the same kind of
// lock, flock(1)) leaves nothing behind.
TEST(FolderLock, OneHolderAtATimeAndNoneAfterItsProcessIsKilled) {
  ScratchDir game;
  FolderLock first;
  ASSERT_EQ(first.take(game.path(), 0ms).outcome, FolderLock::Outcome::Held);
  FolderLock second;
  EXPECT_EQ(second.take(game.path(), 0ms).outcome, FolderLock::Outcome::Busy);
  EXPECT_FALSE(second.held());
  std::thread letGo([&] {
    std::this_thread::sleep_for(200ms);
    first.release();
  });
  EXPECT_EQ(second.take(game.path(), 30s).outcome, FolderLock::Outcome::Held);
  letGo.join();
  second.release();

  testsupport::Child holder(
      {"/usr/bin/flock", "--exclusive", "--no-fork", game.path().string(), "sleep", "60"});
  FolderLock third;
  // Until flock has it (a take that finds it free lets it go again).
  ASSERT_TRUE(testsupport::eventually([&] {
    const FolderLock::Outcome outcome = third.take(game.path(), 0ms).outcome;
    third.release();
    return outcome == FolderLock::Outcome::Busy;
  }));
  holder.signal(SIGKILL);
  holder.wait();
  EXPECT_EQ(third.take(game.path(), 0ms).outcome, FolderLock::Outcome::Held);

  // Nothing was written in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(game.path()));
  FolderLock missing;
  const FolderLock::Attempt none = missing.take((game / "absent").string(), 0ms);
  EXPECT_EQ(none.outcome, FolderLock::Outcome::Failed);
  EXPECT_NE(none.error.find("absent"), std::string::npos) << none.error;
}

}  // namespace
