// The built updater from launch to exit: the version query, start-up failures, the window, a quit
// request, and a missing font.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "child.h"
#include "ports.h"
#include "stall_server.h"
#include "test_server.h"

namespace {

using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

const std::string kUpdater = QUILLMERE_UPDATER_EXE;

// Environment in which SDL cannot start: a normal run aborts at once with status 2. In a folder of
// its own: a normal run holds its working folder, and a run of a test beside it would find it
// held and end at once.
ChildOptions noVideo(const ScratchDir& folder) {
  ChildOptions o;
  o.cwd = folder.path();
  o.env["SDL_VIDEODRIVER"] = "nonexistent";
  return o;
}

TEST(VersionQuery, RecognisedAnywhereBeforeSdlIsTouched) {
  const std::vector<std::vector<std::string>> cases = {
      {kUpdater, "--version"},
      {kUpdater, "-x", "y", "--version"},
      {kUpdater, "--version", "--version"},
      {"--version"},  // the first element, the program's own name, counts too
  };
  for (auto args : cases) {
    std::string shown;
    for (auto& a : args) shown += a + " ";
    std::vector<std::string> argv = args;
    // execve takes the path separately from argv[0]; run the updater through a shell so that
    // argv[0] can be "--version" itself.
    if (args[0] != kUpdater) {
      argv = {"/bin/bash", "-c", "exec -a --version " + kUpdater};
    }
    ScratchDir folder;
    auto result = testsupport::run(argv, noVideo(folder), std::chrono::seconds(30));
    EXPECT_TRUE(result.exited) << shown;
    EXPECT_EQ(result.status, 0) << shown;
    EXPECT_EQ(result.out, "1.0.0\n") << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(VersionQuery, LookalikesStartANormalRun) {
  for (std::string arg : {"--Version", "-version", "--version=1", " --version", "--version ",
                          "version", "--VERSION"}) {
    ScratchDir folder;
    auto result = testsupport::run({kUpdater, arg}, noVideo(folder), std::chrono::seconds(30));
    // A normal run tries SDL, which cannot start here.
    EXPECT_EQ(result.status, 2) << "'" << arg << "'";
    EXPECT_EQ(result.out, "") << "'" << arg << "'";
  }
}

TEST(Startup, SdlInitFailureAbortsWithItsTextAndStatusTwo) {
  ScratchDir folder;
  auto result = testsupport::run({kUpdater}, noVideo(folder), std::chrono::seconds(30));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("nonexistent not available"), std::string::npos) << result.err;
}

TEST(Startup, RemovesTheTemporariesThatAnEndedRunLeftAndNothingElse) {
  ScratchDir dir;
  // The release state's temporaries go, the state itself stays.
  const std::vector<std::string> stale = {"binaudio.exe.part-123456", "updater.exe.part-1-2-3",
                                          "application.exe.part-x",
                                          "quillmere-release.txt.part-42"};
  const std::vector<std::string> others = {"binaudio.exe",         "binaudio.exe.part-",
                                           "binaudio.exe.partial", "binaudio.exe.partial.meta",
                                           "other.exe.part-1",     "updater.exe.old",
                                           "xbinaudio.exe.part-1", "notes.txt",
                                           "quillmere-release.txt"};
  for (const auto& n : stale) std::ofstream(dir / n) << "x";
  for (const auto& n : others) std::ofstream(dir / n) << "x";
  fs::create_directory(dir / "binasset_low.exe.part-dir");
  auto names = [&] {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(dir.path())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  std::vector<std::string> all = stale;
  all.insert(all.end(), others.begin(), others.end());
  all.push_back("binasset_low.exe.part-dir");
  std::sort(all.begin(), all.end());

  // The version query, which every probe of the updater is, touches nothing.
  ChildOptions options = noVideo(dir);
  auto query = testsupport::run({kUpdater, "--version"}, options, std::chrono::seconds(30));
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(names(), all);

  // A start does, in its working folder, before anything can fail.
  auto run = testsupport::run({kUpdater}, options, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 2) << run.err;
  std::vector<std::string> kept = others;
  kept.push_back("binasset_low.exe.part-dir");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(), kept);
}

// A game folder with the font and nothing else.
void addFont(const ScratchDir& dir) {
  fs::create_directory(dir / "font");
  fs::copy_file(std::string(QUILLMERE_BUILD_DIR) + "/font/Uroob-Regular_modified.ttf",
                dir / "font/Uroob-Regular_modified.ttf");
}

TEST(Window, FixedSizeTitledQuillmereAndAQuitRequestEndsWithZero) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-display)";
  // The version request never gets an answer, so the run stays in its first step.
  testsupport::ReservedPort port;
  testsupport::StallServer server(port.number());
  ScratchDir game;
  addFont(game);
  Child updater({kUpdater}, testsupport::updaterRun(game.path(), port.origin()));

  // The window is found by its owner's process id (which SDL sets as _NET_WM_PID) rather than by
  // its title alone, so that a window of another updater on the same display cannot be taken for
  // it.
  std::string info;
  ASSERT_TRUE(testsupport::eventually([&] {
    info = testsupport::commandOutput(
        "for w in $(xwininfo -root -tree 2>/dev/null | awk '/\"Quillmere\"/ {print $1}'); do "
        "xprop -id $w _NET_WM_PID 2>/dev/null | grep -q ' = " +
        std::to_string(updater.pid()) + "$' && xwininfo -id $w; done");
    return info.find("Map State: IsViewable") != std::string::npos;
  })) << updater.err()
      << "\n"
      << testsupport::commandOutput("xwininfo -root -tree 2>&1");
  EXPECT_NE(info.find("Width: 1000"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  // Not resizable: the window manager is told the minimum and maximum sizes are both 1000 x 700.
  std::string id = info.substr(info.find("Window id: ") + 11);
  id = id.substr(0, id.find(' '));
  std::string hints = testsupport::commandOutput("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 1000 by 700"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 1000 by 700"), std::string::npos) << hints;

  // SDL turns SIGTERM into a quit request.
  updater.signal(SIGTERM);
  auto result = updater.wait(std::chrono::seconds(30));
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("Impossible"), std::string::npos) << result.err;
}

TEST(FontSet, MissingFontLogsEverySizeAndTheRunGoesOn) {
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  testsupport::ReservedPort port;
  testsupport::StallServer server(port.number());
  ScratchDir game;  // no font folder
  Child updater({kUpdater}, testsupport::updaterRun(game.path(), port.origin()));
  // The first tick's log entry shows the loop runs.
  ASSERT_TRUE(testsupport::eventually([&] {
    return updater.err().find("VERSIONS") != std::string::npos;
  })) << updater.err();
  updater.signal(SIGTERM);
  auto result = updater.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.status, 0);

  std::istringstream lines(result.err);
  std::string line;
  std::vector<std::string> fontLines;
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  while (std::getline(lines, line)) {
    if (line.find("police") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      fontLines.push_back(std::regex_replace(line, stamp, ""));
    }
  }
  ASSERT_EQ(fontLines.size(), 796u);
  for (size_t i = 0; i < fontLines.size(); i += 2) {
    EXPECT_EQ(fontLines[i].rfind("Impossible de charger la police, error: ", 0), 0u)
        << fontLines[i];
    EXPECT_EQ(fontLines[i + 1], "Impossible de charger la police Uroob-Regular_modified");
  }
}

}  // namespace
