// Whole runs of the built updater against Debian's nginx serving a release published by
// quillmere-dist publish, on a port reserved for the test, under an X display: nothing to do, two
// components to replace, and the updater replacing itself with a later release.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "child.h"
#include "dist_release.h"
#include "game_folder.h"
#include "nginx.h"
#include "ports.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
namespace fs = std::filesystem;
using testsupport::componentScript;

const char* const kKeys[] = {"U", "A", "Ba", "Ba4", "BaH", "BaL"};
const std::string kLaunchLine =
    "Programme démarré avec succès sur --addr_bindata= --addr_controller=\n";

class NginxRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-display)";
    testsupport::makeGameFolder(game.path());
    // The release: every component at the game folder's version, the same files.
    chmod(work.path().c_str(), 0755);
    release = work / "release";
    fs::create_directory(release);
    versions = {{"U", "1.0.0"}};
    for (int i = 0; i < 6; ++i) {
      std::string name = testsupport::kComponents[i];
      if (i > 0) versions[kKeys[i]] = name + "-1";
      fs::copy_file(game / (name + ".exe"), release / (name + ".exe"));
    }
  }

  void setComponent(const std::string& name, const std::string& key, const std::string& version,
                    const std::string& content) {
    versions[key] = version;
    writeFile(release / (name + ".exe"), content, 0755);
  }

  // Publishes the release and starts nginx on it (with httpDirectives beside the site).
  void serve(const std::string& httpDirectives = "") {
    std::string json = "{";
    for (const auto& [k, v] : versions)
      json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    writeFile(release / "versions.json", json + "}");
    std::string site = work / "site";
    auto published = testsupport::run({QUILLMERE_DIST_EXE, "publish", "--release", release, "--out",
                                       site, "--cert", testsupport::testPkiFile("server.pem"),
                                       "--key", testsupport::testPkiFile("server.key"), "--listen",
                                       "127.0.0.1:" + std::to_string(port.number())});
    ASSERT_EQ(published.status, 0) << published.err;
    startNginx(httpDirectives);
  }

  // nginx on the published site, in place of the one before (ended first): with a log of its own.
  void startNginx(const std::string& httpDirectives = "") {
    nginx.reset();
    nginx = std::make_unique<testsupport::Nginx>(work / ("nginx" + std::to_string(nginxRuns++)),
                                                 work / "site/quillmere.conf", port.number(), 2,
                                                 httpDirectives);
    ASSERT_TRUE(nginx->ready()) << nginx->errorLog();
  }

  std::unique_ptr<Child> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{game / "updater.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, testsupport::updaterRun(game.path(), port.origin()));
  }

  // Requests in nginx's access log ("METHOD TARGET STATUS BYTES"), in order.
  std::vector<std::string> served() const {
    std::vector<std::string> lines;
    std::istringstream in(nginx->accessLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // nginx writes a request's line once it has sent the answer, and the updater may have read the
  // answer and ended before the worker wrote it: the lines once the log holds what the test waits
  // for (bounded), which it names when it gives up.
  std::vector<std::string> servedOnce(
      const std::string& what, const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> lines;
    bool logged = testsupport::eventually([&] { return done(lines = served()); }, 30s);
    EXPECT_TRUE(logged) << "waited 30 s for nginx's access log to hold " << what << ":\n"
                        << nginx->accessLog();
    return lines;
  }
  std::vector<std::string> servedOnce(size_t count) {
    return servedOnce(
        std::to_string(count) + " lines",
        [count](const std::vector<std::string>& lines) { return lines.size() >= count; });
  }
  // The request line of a component's file at its content's address, which the answer gives.
  std::string get(const std::string& name) const {
    return "GET /distribution-windows/quillmere/" +
           testsupport::contentFile(readFile(release / (name + ".exe")));
  }
  std::string fileLine(const std::string& name, size_t size) const {
    return get(name) + " 200 " + std::to_string(size);
  }
  // The request for a component's chunk index (publish writes one for each): the component is
  // then fetched whole, as no chunk of it is held here.
  std::string indexLine(const std::string& name) const {
    fs::path site = work / "site" / "releases";
    for (auto& release : fs::directory_iterator(site)) {
      fs::path index = release.path() / "distribution-windows/quillmere" / (name + ".exe.chunks");
      if (fs::exists(index)) {
        return get(name) + ".chunks 200 " + std::to_string(fs::file_size(index));
      }
    }
    return "no index of " + name;
  }
  std::string versionsLine() const {
    return "POST /versions 200 " + std::to_string(versionsBody().size());
  }
  // The site's answer, which announces the indexes and where each file is.
  std::string versionsBody() const {
    std::string json = "{";
    for (int i = 0; i < 6; ++i) {
      json += std::string(i ? "," : "") + "\"" + kKeys[i] + "\":\"" + versions.at(kKeys[i]) + "\"";
    }
    std::map<std::string, std::string> files;
    for (const char* name : testsupport::kComponents) {
      files[name] = readFile(release / (std::string(name) + ".exe"));
    }
    return testsupport::withContentMember(json + ",\"chunks\":1}", files);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(game.path())) {
      std::string n = e.path().filename().string();
      bool expected = n == "font" || n == "game-started";
      for (auto* c : testsupport::kComponents) expected = expected || n == std::string(c) + ".exe";
      if (!expected) names.push_back(n);
    }
    return names;
  }

  testsupport::ReservedPort port;
  ScratchDir game;
  ScratchDir work;
  fs::path release;
  std::map<std::string, std::string> versions;
  std::unique_ptr<testsupport::Nginx> nginx;
  int nginxRuns = 0;
};

TEST_F(NginxRun, AllEqualDownloadsNothingAndStartsTheGame) {
  serve();
  auto result = start()->wait(120s);
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(servedOnce(1), std::vector<std::string>{versionsLine()});
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readFile(game / "game-started"), "started \n");
  EXPECT_EQ(result.out, kLaunchLine);
  EXPECT_NE(result.err.find("VERSIONS \n {1.0.0 application-1 binaudio-1 binasset_4k-1 "
                            "binasset_high-1 binasset_low-1}\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(NginxRun, DifferingComponentsAreFetchedInOrderAndReplaced) {
  std::string audio = componentScript("binaudio-2");
  std::string high = componentScript("binasset_high-2") + std::string(300000, '#');
  setComponent("binaudio", "Ba", "binaudio-2", audio);
  setComponent("binasset_high", "BaH", "binasset_high-2", high);
  serve();
  std::string before4k = readFile(game / "binasset_4k.exe");
  auto result = start()->wait(120s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(servedOnce(5),
            (std::vector<std::string>{versionsLine(), indexLine("binasset_high"),
                                      fileLine("binasset_high", high.size()), indexLine("binaudio"),
                                      fileLine("binaudio", audio.size())}));
  EXPECT_EQ(readFile(game / "binaudio.exe"), audio);
  EXPECT_TRUE(readFile(game / "binasset_high.exe") == high);
  EXPECT_EQ(readFile(game / "binasset_4k.exe"), before4k);
  EXPECT_EQ(fs::status(game / "binaudio.exe").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readFile(game / "game-started"), "started \n");
  EXPECT_EQ(result.out, kLaunchLine);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(NginxRun, DifferingUpdaterReplacesItselfAndRestarts) {
  // A later release of the updater, answering "1.0.1".
  std::string next = readFile(QUILLMERE_UPDATER_NEXT_EXE);
  setComponent("updater", "U", "1.0.1", next);
  serve();
  auto old = start({"-x", "y"});
  auto oldExit = old->wait(120s);
  EXPECT_TRUE(oldExit.exited);
  EXPECT_EQ(oldExit.status, 0) << oldExit.err;
  EXPECT_TRUE(readFile(game / "updater.exe") == next);
  // The restarted copy finds itself equal to the server's and goes on to the game.
  ASSERT_TRUE(testsupport::processesEndedIn(game.path(), 120s));
  EXPECT_EQ(readFile(game / "game-started"), "started \n");
  // The new updater shares most of its chunks with the installed one: only the others are
  // fetched, a part of the file in each request.
  std::vector<std::string> lines =
      servedOnce("the restarted copy's version request", [&](const std::vector<std::string>& l) {
        return std::count(l.begin(), l.end(), versionsLine()) == 2;
      });
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), versionsLine());
  EXPECT_EQ(lines[1], indexLine("updater"));
  EXPECT_EQ(lines.back(), versionsLine());
  const std::string part = get("updater") + " 206 ";
  uint64_t fetched = 0;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(0, part.size()), part) << lines[i];
    fetched += std::stoull(lines[i].substr(part.size()));
  }
  std::string log = old->err();  // the copy shares the standard streams
  EXPECT_LT(fetched, next.size() / 4) << log;
  EXPECT_NE(log.find("VERSIONS \n {1.0.1 "), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The updater killed outright half-way through a big component: the next start asks the
// published site for the rest only, and installs the whole file.
TEST_F(NginxRun, AStartKilledHalfWayIsGoneOnWithByTheNext) {
  const uint64_t mib = 1024 * 1024;
  std::string big = componentScript("binasset_4k-2") + std::string(8 * mib, '#');
  setComponent("binasset_4k", "Ba4", "binasset_4k-2", big);
  // Slowed, so that the first start is killed during the download.
  serve("limit_rate 4m;");
  std::string before4k = readFile(game / "binasset_4k.exe");
  auto killed = start();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::error_code ec;
        uintmax_t size = fs::file_size(game / "binasset_4k.exe.partial", ec);
        return !ec && size >= big.size() / 2;
      },
      60s))
      << killed->err();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait().signal, SIGKILL);
  EXPECT_EQ(readFile(game / "binasset_4k.exe"), before4k);

  auto result = start()->wait(120s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(readFile(game / "binasset_4k.exe") == big);
  EXPECT_EQ(result.err.find("Failed"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("failed"), std::string::npos) << result.err;
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readFile(game / "game-started"), "started \n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The second start fetched the rest, from the last whole block the first one wrote (beside the
  // file's first byte, asked for to confirm its length before it is built from its chunks).
  std::vector<std::string> rest;
  const std::string part = get("binasset_4k") + " 206 ";
  auto isRest = [&](const std::string& l) {
    return l.rfind(part, 0) == 0 && std::stoull(l.substr(part.size())) > 1;
  };
  auto second = servedOnce("the second start's request for the rest", [&](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(), isRest);
  });
  for (const std::string& line : second) {
    if (isRest(line)) {
      rest.push_back(line);
    }
  }
  ASSERT_EQ(rest.size(), 1u) << nginx->accessLog();
  uint64_t fetched = std::stoull(rest[0].substr(rest[0].rfind(' ') + 1));
  EXPECT_LE(fetched, big.size() / 2 + mib);
}

// The updater killed outright half-way through the bytes that it fetches to build a big component
// from its chunks: the next start finds them where they belong in the build's own file, and asks
// the site for the rest only.
TEST_F(NginxRun, AStartKilledHalfWayThroughABuildFromChunksFetchesOnlyTheRest) {
  const uint64_t mib = 1024 * 1024;
  // The installed build and the new one share a few mebibytes; eight are new.
  const std::string shared = testsupport::randomBytes(3 * mib, 11);
  setComponent("binasset_4k", "Ba4", "binasset_4k-1",
               componentScript("binasset_4k-1") + "exit 0\n" + shared);
  writeFile(game / "binasset_4k.exe", readFile(release / "binasset_4k.exe"), 0755);
  const std::string big = componentScript("binasset_4k-2") + "exit 0\n" + shared +
                          testsupport::randomBytes(8 * mib, 12);
  setComponent("binasset_4k", "Ba4", "binasset_4k-2", big);
  // Slowed, so that the first start is killed while it fetches.
  serve("limit_rate 512k;");
  const std::string before4k = readFile(game / "binasset_4k.exe");
  const fs::path built = game / "binasset_4k.exe.chunked";
  // The shared bytes, at the same place in both builds: the scan of the installed build writes
  // them into the build's file before anything is fetched.
  const size_t sharedAt = big.find(shared);
  ASSERT_EQ(sharedAt, readFile(game / "binasset_4k.exe").find(shared));
  // The fetched bytes of the new file in the build's file, at their places, in whole pages.
  auto keptBytes = [&] {
    const std::string bytes = readFile(built);
    const size_t page = 4096;
    uint64_t kept = 0;
    for (size_t at = 0; at + page <= std::min(bytes.size(), big.size()); at += page) {
      if (at + page > sharedAt && at < sharedAt + shared.size()) continue;
      if (bytes.compare(at, page, big, at, page) == 0) kept += page;
    }
    return kept;
  };
  auto killed = start();
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        struct stat st {};
        return ::stat(built.c_str(), &st) == 0 &&
               static_cast<uint64_t>(st.st_blocks) * 512 >= shared.size() + 4 * mib;
      },
      60s))
      << killed->err();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait().signal, SIGKILL);
  EXPECT_EQ(readFile(game / "binasset_4k.exe"), before4k);
  const std::string firstLog = killed->err();
  const std::string planned = "bytes held here, ";
  const size_t at = firstLog.find(planned);
  ASSERT_NE(at, std::string::npos) << firstLog;
  const uint64_t toFetch = std::stoull(firstLog.substr(at + planned.size()));
  const uint64_t kept = keptBytes();
  ASSERT_LT(kept, toFetch);
  const uint64_t rest = toFetch - kept;

  startNginx();
  auto result = start()->wait(120s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(readFile(game / "binasset_4k.exe") == big);
  EXPECT_NE(result.err.find("left by an earlier build are in place"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("downloading it whole"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("ailed"), std::string::npos) << result.err;
  ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
  EXPECT_EQ(readFile(game / "game-started"), "started \n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Its parts, and the file's first byte asked for to confirm its length.
  const std::string parts = " to fetch in ";
  const size_t partsAt = result.err.find(parts);
  ASSERT_NE(partsAt, std::string::npos) << result.err;
  const size_t requests = std::stoul(result.err.substr(partsAt + parts.size())) + 1;
  const std::string part = get("binasset_4k") + " 206 ";
  auto isPart = [&](const std::string& line) { return line.rfind(part, 0) == 0; };
  uint64_t fetched = 0;
  for (const std::string& line :
       servedOnce("the second start's parts", [&](const std::vector<std::string>& lines) {
         return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), isPart)) >= requests;
       })) {
    if (isPart(line)) fetched += std::stoull(line.substr(part.size()));
  }
  std::cout << "killed build: " << toFetch << " bytes to fetch, " << kept
            << " kept by the first start; the second fetched " << fetched << " against a rest of "
            << rest << "\n";
  EXPECT_GT(fetched, 0u);
  EXPECT_LE(fetched, rest + mib) << nginx->accessLog();
}

// A second updater started while the first builds a component from its chunks, during the fetch
// and just before the rename: it ends at once, writes nothing, and the first installs the release's
// file whole and starts the game once.
TEST_F(NginxRun, ASecondUpdaterDuringABuildFromChunksEndsAtOnce) {
  const uint64_t mib = 1024 * 1024;
  const std::string shared = testsupport::randomBytes(2 * mib, 21);
  setComponent("binasset_4k", "Ba4", "binasset_4k-1",
               componentScript("binasset_4k-1") + "exit 0\n" + shared);
  const std::string installed = readFile(release / "binasset_4k.exe");
  const std::string big = componentScript("binasset_4k-2") + "exit 0\n" + shared +
                          testsupport::randomBytes(4 * mib, 22);
  setComponent("binasset_4k", "Ba4", "binasset_4k-2", big);
  serve("limit_rate 2m;");
  const fs::path built = game / "binasset_4k.exe.chunked";
  ScratchDir outside;
  const fs::path stopFile = outside / "stopped";
  for (const char* stopAt : {"", "pending"}) {
    SCOPED_TRACE(std::string("stopped at: ") + stopAt);
    writeFile(game / "binasset_4k.exe", installed, 0755);
    fs::remove(game / "game-started");
    testsupport::ChildOptions options = testsupport::updaterRun(game.path(), port.origin());
    options.env["QUILLMERE_TEST_STOP_AT"] = stopAt;
    options.env["QUILLMERE_TEST_STOP_FILE"] = stopFile.string();
    Child first({game / "updater.exe"}, options);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          if (*stopAt != '\0') return fs::exists(stopFile);
          struct stat st {};
          return ::stat(built.c_str(), &st) == 0 &&
                 static_cast<uint64_t>(st.st_blocks) * 512 >= shared.size() + mib;
        },
        60s))
        << first.err();
    auto second = start()->wait(30s);
    EXPECT_TRUE(second.exited && second.status == 0) << second.err;
    EXPECT_NE(second.err.find("another updater is running in this game folder"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "");
    fs::remove(stopFile);
    auto firstExit = first.wait(120s);
    EXPECT_EQ(firstExit.status, 0) << firstExit.err;
    EXPECT_TRUE(readFile(game / "binasset_4k.exe") == big);
    EXPECT_NE(firstExit.err.find("building binasset_4k from its chunks"), std::string::npos)
        << firstExit.err;
    ASSERT_TRUE(testsupport::processesEndedIn(game.path()));
    EXPECT_EQ(readFile(game / "game-started"), "started \n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
