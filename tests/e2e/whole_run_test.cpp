// Whole runs of the built updater in a temporary game folder against the test HTTPS server on a
// port of its own, under an X display. The pauses are short but in the runs that show them.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "child.h"
#include "game_folder.h"
#include "ports.h"
#include "private_display.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Pauses;
using testsupport::ScratchDir;
using testsupport::TestServer;
namespace fs = std::filesystem;
using testsupport::componentScript;

const char* const kNames[] = {"updater",     "application",   "binaudio",
                              "binasset_4k", "binasset_high", "binasset_low"};
const char* const kKeys[] = {"U", "A", "Ba", "Ba4", "BaH", "BaL"};

std::string readAll(const std::string& path) {
  return testsupport::readFile(path);
}

std::string versionsJson(const std::map<std::string, std::string>& v) {
  std::string out = "{";
  for (const auto& [k, val] : v)
    out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + val + "\"");
  return out + "}";
}

class WholeRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-display)";
    testsupport::makeGameFolder(game.path());
  }

  // The server's answer: every component at its local version but the overrides.
  static testsupport::Handler versionsAnswer(std::map<std::string, std::string> overrides) {
    std::map<std::string, std::string> v{{"U", "1.0.0"}};
    for (int i = 1; i < 6; ++i) v[kKeys[i]] = std::string(kNames[i]) + "-1";
    for (auto& [k, val] : overrides) v[k] = val;
    return TestServer::reply(200, versionsJson(v), "application/json");
  }
  void serveVersions(std::map<std::string, std::string> overrides) {
    server.route("POST", "/versions", versionsAnswer(std::move(overrides)));
  }
  void serveFile(const std::string& name, std::string body) {
    server.route("GET", "/distribution-windows/quillmere/" + name + ".exe",
                 TestServer::reply(200, std::move(body)));
  }

  std::unique_ptr<Child> start(std::vector<std::string> args = {}, Pauses pauses = Pauses::Short) {
    std::vector<std::string> argv{game / "updater.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv,
                                   testsupport::updaterRun(game.path(), server.origin(), pauses));
  }

  std::vector<std::string> fetched() const {
    std::vector<std::string> paths;
    for (auto& r : server.requests()) {
      if (r.method == "GET") paths.push_back(r.path);
    }
    return paths;
  }
  int versionRequests() const {
    int n = 0;
    for (auto& r : server.requests()) n += r.method == "POST" && r.path == "/versions";
    return n;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(game.path())) {
      std::string n = e.path().filename().string();
      bool expected = n == "font" || n == "game-started";
      for (auto* c : kNames) expected = expected || n == std::string(c) + ".exe";
      if (!expected) names.push_back(n);
    }
    return names;
  }

  ScratchDir game;
  TestServer server;
};

const std::string kLaunchLine =
    "Programme démarré avec succès sur --addr_bindata= --addr_controller=\n";

TEST_F(WholeRun, AllEqualDownloadsNothingAndStartsTheGame) {
  serveVersions({});
  auto updater = start();
  auto result = updater->wait(120s);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fetched(), std::vector<std::string>{});
  EXPECT_EQ(versionRequests(), 1);
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readAll(game / "game-started"), "started \n")
      << "the game starts once, without arguments";
  EXPECT_EQ(result.out, kLaunchLine);
  EXPECT_NE(result.err.find("VERSIONS \n {1.0.0 application-1 binaudio-1 binasset_4k-1 "
                            "binasset_high-1 binasset_low-1}\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WholeRun, DifferingComponentsAreFetchedInOrderAndReplaced) {
  serveVersions({{"Ba", "binaudio-2"}, {"BaH", "binasset_high-2"}});
  std::string audio = componentScript("binaudio-2");
  std::string high = componentScript("binasset_high-2");
  serveFile("binaudio", audio);
  serveFile("binasset_high", high);
  std::string before4k = readAll(game / "binasset_4k.exe");
  // At the program's own pauses, which this run shows: 2.5 s after each of the four equal
  // components, 1.5 s after each of the two jobs.
  auto t0 = std::chrono::steady_clock::now();
  auto result = start({}, Pauses::Real)->wait(120s);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4 * 2500ms + 2 * 1500ms) << "the real pauses";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(fetched(),
            (std::vector<std::string>{"/distribution-windows/quillmere/binasset_high.exe",
                                      "/distribution-windows/quillmere/binaudio.exe"}));
  EXPECT_EQ(readAll(game / "binaudio.exe"), audio);
  EXPECT_EQ(readAll(game / "binasset_high.exe"), high);
  EXPECT_EQ(readAll(game / "binasset_4k.exe"), before4k);
  EXPECT_EQ(fs::status(game / "binaudio.exe").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readAll(game / "game-started"), "started \n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WholeRun, UnreachableServerStartsTheGameWithoutUpdating) {
  testsupport::ReservedPort nothingListens;
  auto t0 = std::chrono::steady_clock::now();
  auto result = Child({game / "updater.exe"},
                      testsupport::updaterRun(game.path(), nothingListens.origin(), Pauses::Real))
                    .wait(120s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms) << "the failure is shown for a pause";
  EXPECT_NE(result.err.find("Failed to get latest, error:  failed to get version. "),
            std::string::npos)
      << result.err;
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readAll(game / "game-started"), "started \n");
  EXPECT_EQ(result.out, kLaunchLine);
}

// Processes whose executable is the given file, with their arguments. A child that one of them has
// forked and that has not yet started its own program has the same executable for a moment (the
// copy starts the game's programs for their versions): it is not another copy, and is left out.
std::vector<std::vector<std::string>> processesOf(const std::string& exe) {
  std::map<std::string, std::pair<std::string, std::vector<std::string>>>
      matching;  // pid: parent, args
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (ec || target.string() != exe) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    std::string stat = readAll(e.path().string() + "/stat");
    std::istringstream rest(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    std::string state, parent;
    rest >> state >> parent;
    std::string cmdline = readAll(e.path().string() + "/cmdline");
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < cmdline.size()) {
      size_t end = cmdline.find('\0', pos);
      args.push_back(cmdline.substr(pos, end - pos));
      pos = end + 1;
    }
    matching[pid] = {parent, args};
  }
  std::vector<std::vector<std::string>> found;
  for (auto& [pid, entry] : matching) {
    if (!matching.count(entry.first)) found.push_back(entry.second);
  }
  return found;
}

// Holds the second version request (the restarted copy's) until the test opens it, so that the
// copy is surely still running while the test looks at it.
class SecondRequestGate {
 public:
  testsupport::Handler wrap(testsupport::Handler answer) {
    return [this, answer](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (++requests_ == 2) opened_.wait_for(lock, 120s, [this] { return open_; });
      lock.unlock();
      answer(req, res);
    };
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  ~SecondRequestGate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int requests_ = 0;
  bool open_ = false;
};

TEST_F(WholeRun, DifferingUpdaterReplacesItselfAndRestarts) {
  // The server's updater is a later release that answers "1.0.1".
  std::string next = readAll(QUILLMERE_UPDATER_NEXT_EXE);
  SecondRequestGate gate;
  server.route("POST", "/versions", gate.wrap(versionsAnswer({{"U", "1.0.1"}})));
  serveFile("updater", next);
  auto old = start({"-x", "y"});
  auto oldExit = old->wait(120s);
  EXPECT_TRUE(oldExit.exited);
  EXPECT_EQ(oldExit.status, 0) << oldExit.err;
  EXPECT_EQ(readAll(game / "updater.exe"), next);

  // The new copy runs with the same arguments in the same folder, begins again at step 0, finds
  // itself equal to the server's and goes on to the game.
  std::string exe = fs::canonical(game / "updater.exe").string();
  std::vector<std::vector<std::string>> copies;
  ASSERT_TRUE(testsupport::eventually([&] { return !(copies = processesOf(exe)).empty(); }, 60s))
      << "the restarted copy runs";
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(copies[0].begin() + 1, copies[0].end()),
            (std::vector<std::string>{"-x", "y"}));
  gate.open();
  ASSERT_TRUE(testsupport::processesEndedIn(game.path(), 120s));
  EXPECT_EQ(readAll(game / "game-started"), "started \n");
  EXPECT_EQ(versionRequests(), 2);
  EXPECT_EQ(fetched(), std::vector<std::string>{"/distribution-windows/quillmere/updater.exe"});
  std::string log = old->err();  // the copy shares the standard streams
  EXPECT_NE(log.find("VERSIONS \n {1.0.1 "), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WholeRun, AnUpdaterThatIsNotTheAnnouncedReleaseNeverReplacesTheRunningOne) {
  // A complete download that is not the release announced: this build with bytes appended, which
  // still runs but answers "1.0.0". Installed, it would restart into a copy that differs again.
  std::string wrong = readAll(QUILLMERE_UPDATER_EXE) + "\nquillmere-test-release\n";
  std::string before = readAll(game / "updater.exe");
  serveVersions({{"U", "1.0.1"}});
  serveFile("updater", wrong);
  auto result = start()->wait(120s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readAll(game / "updater.exe"), before);
  EXPECT_NE(result.err.find("Failed to write file updater, error: the new updater answers "
                            "\"1.0.0\" to --version, not the announced \"1.0.1\"; keeping the "
                            "running one; component updater\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(versionRequests(), 1) << "no restart";
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readAll(game / "game-started"), "started \n");
  EXPECT_EQ(result.out, kLaunchLine);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WholeRun, QuitDuringADownloadLeavesTheComponentWhole) {
  serveVersions({{"Ba4", "binasset_4k-2"}});
  server.route("GET", "/distribution-windows/quillmere/binasset_4k.exe",
               server.stallAfter(std::string(50000, 'x'), 100000));
  std::string before = readAll(game / "binasset_4k.exe");
  auto updater = start();
  ASSERT_TRUE(testsupport::eventually([&] { return !fetched().empty(); }, 60s)) << updater->err();
  std::this_thread::sleep_for(300ms);
  updater->signal(SIGTERM);
  auto result = updater->wait(60s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readAll(game / "binasset_4k.exe"), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(game / "game-started"));
}

// Under a file-size limit ("ulimit -f", here 512 KiB or 1 MiB as the shell counts blocks), a write
// beyond it fails with its error like a full disk: the download of a 4 MiB component is a failed
// write, logged, and the run goes on; the limit's signal does not end the updater.
TEST_F(WholeRun, AFileSizeLimitFailsTheWriteAndNotTheRun) {
  serveVersions({{"Ba4", "binasset_4k-2"}});
  serveFile("binasset_4k", std::string(4 << 20, 'x'));
  std::string before = readAll(game / "binasset_4k.exe");
  // At the real pauses: the quit request below comes in the pause after the failed job.
  Child updater({"/bin/sh", "-c", "ulimit -f 1024 && exec ./updater.exe"},
                testsupport::updaterRun(game.path(), server.origin(), Pauses::Real));
  const std::string failed = "Failed to write file updater, error: write ./binasset_4k.exe.part";
  bool logged =
      testsupport::eventually([&] { return updater.err().find(failed) != std::string::npos; }, 60s);
  // The run is still under way (the next step's pause): a quit request ends it as usual.
  updater.signal(SIGTERM);
  auto result = updater.wait(60s);
  EXPECT_TRUE(logged) << result.err;
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find(failed + ": File too large; component binasset_4k\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(readAll(game / "binasset_4k.exe"), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WholeRun, ScreenshotDuringADownloadShowsTheProgress) {
  serveVersions({{"Ba4", "binasset_4k-2"}});
  // A quarter of the announced length arrives, then the transfer waits.
  server.route("GET", "/distribution-windows/quillmere/binasset_4k.exe",
               server.stallAfter(std::string(25000, 'x'), 100000));
  // The window alone on a display, where no other test's window lies over it.
  testsupport::PrivateDisplay display;
  auto options = testsupport::updaterRun(game.path(), server.origin());
  options.env["DISPLAY"] = display.name();
  auto updater = std::make_unique<Child>(std::vector<std::string>{game / "updater.exe"}, options);
  ASSERT_TRUE(testsupport::eventually([&] { return !fetched().empty(); }, 60s)) << updater->err();
  std::string png = game / "shot.png";
  std::string rgb;
  auto px = [&](int x, int y) {
    size_t i = (static_cast<size_t>(y) * 1000 + static_cast<size_t>(x)) * 3;
    return std::tuple<int, int, int>(static_cast<uint8_t>(rgb[i]), static_cast<uint8_t>(rgb[i + 1]),
                                     static_cast<uint8_t>(rgb[i + 2]));
  };
  const std::tuple<int, int, int> bg{20, 20, 20}, bar{220, 220, 220};
  // The quarter received reaches the window at the loop's next turns: shots until it shows there.
  bool shown = testsupport::eventually([&] {
    testsupport::commandOutput(display.prefix() + "import -window \"$(" + display.prefix() +
                               "xwininfo -name Quillmere | awk '/Window id/ {print $4}')\" " + png);
    rgb = testsupport::commandOutput("convert " + png + " -depth 8 rgb:-");
    return rgb.size() == 1000u * 700 * 3 && px(349, 370) == bar;
  });
  fs::remove(png);
  updater->signal(SIGTERM);
  updater->wait(60s);
  ASSERT_EQ(rgb.size(), 1000u * 700 * 3) << "a 1000 x 700 window";
  EXPECT_TRUE(shown) << "waited 30 s for the first bar to show the quarter received";
  EXPECT_EQ(px(10, 10), bg);
  EXPECT_EQ(px(198, 362), bar);  // frame of bar 1
  EXPECT_EQ(px(801, 423), bar);  // frame of bar 2
  // A quarter received: 150 of 600 pixels of bar 1; nothing written yet.
  EXPECT_EQ(px(200, 370), bar);
  EXPECT_EQ(px(349, 370), bar);
  EXPECT_EQ(px(351, 370), bg);
  EXPECT_EQ(px(200, 404), bg);
  // The status line is drawn in white above the bars.
  int white = 0;
  for (int y = 280; y < 350; ++y) {
    for (int x = 0; x < 1000; ++x) white += px(x, y) == std::tuple<int, int, int>{255, 255, 255};
  }
  EXPECT_GT(white, 20) << "\"updating assets\" is drawn";
}

// Holds the requests of a route until open(): a run that waits for its version answer.
class Latch {
 public:
  testsupport::Handler wrap(testsupport::Handler inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
      inner(req, res);
    };
  }
  bool arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_ > 0;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Every file of the folder and below, with its bytes: what a run wrote shows as a difference.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    out[name] = e.is_regular_file() ? readAll(e.path()) : std::string("<not a file>");
  }
  return out;
}

// A player starts the updater twice: while the first one runs, held at each stage of its run, a
// second one ends at once, says why in one line and writes nothing; the first one goes on, installs
// whole files and starts the game once.
TEST_F(WholeRun, ASecondUpdaterInTheSameFolderEndsAtOnceWithoutTouchingIt) {
  struct Stage {
    const char* what;
    const char* stopAt;  // the first run's point at which it waits; empty: held otherwise
  };
  const Stage stages[] = {
      {"probing the components", ""},    {"asking for the versions", ""},
      {"downloading", "written"},        {"about to rename the new file", "pending"},
      {"after the rename", "installed"}, {"restarting into its new file", "installed"},
  };
  const std::string next = readAll(QUILLMERE_UPDATER_NEXT_EXE);
  const std::string audio = componentScript("binaudio-2") + std::string(300'000, '#') + "\n";
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    ScratchDir folder;
    testsupport::makeGameFolder(folder.path());
    ScratchDir outside;
    const fs::path stopFile = outside / "stopped";
    const fs::path heldProbe = outside / "hold-probe";
    const std::string what = stage.what;
    if (what == "probing the components") {
      // The game's own probe waits while hold-probe exists.
      std::ofstream(heldProbe) << "\n";
      std::ofstream(folder / "application.exe")
          << "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then touch " << (outside / "probed")
          << "; while [ -e " << heldProbe << " ]; do sleep 0.02; done; echo application-1; exit 0; "
          << "fi\necho \"started $*\" >> \"$(dirname \"$0\")/game-started\"\n";
    }
    Latch versions;
    TestServer local;
    // The updater first when it differs: the restarted copy then updates binaudio.
    const bool restarting = what == "restarting into its new file";
    std::map<std::string, std::string> answer{{"Ba", "binaudio-2"}};
    if (restarting) answer["U"] = "1.0.1";
    local.route("POST", "/versions", versions.wrap(versionsAnswer(answer)));
    local.route("GET", "/distribution-windows/quillmere/binaudio.exe",
                TestServer::reply(200, audio));
    local.route("GET", "/distribution-windows/quillmere/updater.exe", TestServer::reply(200, next));
    if (what != "asking for the versions") versions.open();

    testsupport::ChildOptions options = testsupport::updaterRun(folder.path(), local.origin());
    options.env["QUILLMERE_TEST_STOP_AT"] = stage.stopAt;
    options.env["QUILLMERE_TEST_STOP_FILE"] = stopFile.string();
    Child first({folder / "updater.exe"}, options);
    ASSERT_TRUE(testsupport::eventually([&] {
      if (what == "probing the components") return fs::exists(outside / "probed");
      if (what == "asking for the versions") return versions.arrived();
      return fs::exists(stopFile);
    })) << first.err();

    const auto before = folderContents(folder.path());
    Child second({folder / "updater.exe"}, testsupport::updaterRun(folder.path(), local.origin()));
    const auto secondExit = second.wait(30s);
    EXPECT_TRUE(secondExit.exited && secondExit.status == 0) << secondExit.err;
    EXPECT_NE(secondExit.err.find("another updater is running in this game folder; this one "
                                  "ends without touching it\n"),
              std::string::npos)
        << secondExit.err;
    EXPECT_EQ(secondExit.out, "") << "the second one starts no game";
    EXPECT_EQ(folderContents(folder.path()), before) << "the second one wrote nothing";

    fs::remove(heldProbe);
    versions.open();
    fs::remove(stopFile);
    const auto firstExit = first.wait(120s);
    EXPECT_TRUE(firstExit.exited && firstExit.status == 0) << firstExit.err;
    if (restarting) {
      // The restarted copy (with the same environment) stops at the same point once, after it has
      // installed binaudio.
      EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(stopFile); }));
      fs::remove(stopFile);
    }
    ASSERT_TRUE(testsupport::processesEndedIn(folder.path()));
    EXPECT_EQ(readAll(folder / "binaudio.exe"), audio);
    if (restarting) {
      EXPECT_TRUE(readAll(folder / "updater.exe") == next);
    }
    EXPECT_EQ(readAll(folder / "game-started"), "started \n") << "the game starts once";
  }
}

}  // namespace
