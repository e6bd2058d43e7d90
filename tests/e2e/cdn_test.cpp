// The updater through a CDN, as a game maker would put one in front of the origin: Debian's nginx
// on TLS (the edge, on the built updater's origin port) passing everything to Varnish with its
// built-in rules and the repository's few lines (distserver/varnish/quillmere.vcl), in front of
// the plain-HTTP nginx site that quillmere-dist publish --plain-http writes. What players fetch is
// counted in the edge's access log, what the origin sends in the origin's. The updater fetches
// each file at its content's address (testsupport::contentFile), which the version answer gives.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "child.h"
#include "dist_release.h"
#include "game_folder.h"
#include "log_capture.h"
#include "net/https_client.h"
#include "nginx.h"
#include "ports.h"
#include "progress_recorder.h"
#include "test_server.h"
#include "update/partial.h"
#include "update/update_jobs.h"
#include "varnish.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::componentScript;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

const char* const kKeys[] = {"U", "A", "Ba", "Ba4", "BaH", "BaL"};

// The access log's lines ("METHOD TARGET STATUS BYTES") from line `from` on.
std::vector<std::string> logLines(const testsupport::Nginx& nginx, size_t from = 0) {
  std::vector<std::string> out;
  std::istringstream in(nginx.accessLog());
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n >= from) out.push_back(line);
  }
  return out;
}

struct Served {
  uint64_t bytes = 0;
  size_t requests = 0;
  std::map<std::string, size_t> statuses;  // "200" -> requests
};

// What the lines say was sent of one file to GETs (its name under the download folder exactly:
// "binasset_4k.exe" is not its index; the HEADs are the tests' own).
Served servedOf(const std::vector<std::string>& lines, const std::string& file) {
  const std::string target = "GET /distribution-windows/quillmere/" + file + " ";
  Served s;
  for (const std::string& line : lines) {
    if (line.rfind(target, 0) != 0) continue;
    std::istringstream rest(line.substr(target.size()));
    std::string status;
    uint64_t bytes = 0;
    rest >> status >> bytes;
    ++s.requests;
    ++s.statuses[status];
    s.bytes += bytes;
  }
  return s;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// The three tiers. Declared origin first, so that the edge goes first.
class Cdn {
 public:
  Cdn(const fs::path& work, const std::string& release, std::vector<std::string> cacheParams = {},
      const std::string& edgeDirectives = "", bool builtinRules = false)
      : work_(work) {
    // nginx's workers run as another user: the site must be reachable from the scratch folder.
    fs::create_directories(work_);
    chmod(work_.parent_path().c_str(), 0755);
    chmod(work_.c_str(), 0755);
    published_ = publishRelease(release, {});
    if (published_.status != 0) return;
    origin = std::make_unique<testsupport::Nginx>(work_ / "origin", site() + "/quillmere.conf",
                                                  ports_.origin);
    const std::string vcl = builtinRules ? testsupport::builtinVcl(ports_.origin)
                                         : testsupport::cacheVcl(ports_.origin);
    cache = std::make_unique<testsupport::Varnish>(vcl, ports_.cache, std::move(cacheParams));
    testsupport::writeFile(work_ / "edge.conf",
                           testsupport::edgeSiteConfig(ports_.edge, ports_.cache));
    edge = std::make_unique<testsupport::Nginx>(work_ / "edge", (work_ / "edge.conf").string(),
                                                ports_.edge, 2, edgeDirectives);
  }

  bool ready() {
    return published_.status == 0 && origin->ready() && cache->ready() && edge->ready();
  }
  std::string why() const {
    return published_.err + published_.out + (origin ? origin->errorLog() : "") +
           (cache ? cache->log() : "") + (edge ? edge->errorLog() : "");
  }

  // Publishes another release into the origin's site and reloads it; true once the origin
  // answers with that release's file `name` of `size` bytes several times in a row (nginx -s
  // reload returns before its new workers serve).
  bool publish(const std::string& release, const std::string& name, size_t size) {
    published_ = publishRelease(release, origin->publishArguments());
    if (published_.status != 0) return false;
    httplib::Client direct("127.0.0.1", ports_.origin);
    int inARow = 0;
    return testsupport::eventually([&] {
      auto head =
          direct.Head(testsupport::componentTarget(name), {{"Host", testsupport::kCdnHost}});
      bool now = head && head->status == 200 &&
                 head->get_header_value("Content-Length") == std::to_string(size);
      inARow = now ? inARow + 1 : 0;
      return inARow >= 5;
    });
  }

  std::string url(const std::string& name) const {
    return "https://localhost:" + std::to_string(ports_.edge) + testsupport::componentTarget(name);
  }
  // Where the file of these bytes is, once published.
  std::string contentUrl(const std::string& bytes) const {
    return edgeOrigin() + "/distribution-windows/quillmere/" + testsupport::contentFile(bytes);
  }
  std::string site() const { return (work_ / "site").string(); }
  int cachePort() const { return ports_.cache; }
  int originPort() const { return ports_.origin; }
  // The edge's origin, which players are given.
  std::string edgeOrigin() const { return "https://localhost:" + std::to_string(ports_.edge); }

  std::unique_ptr<testsupport::Nginx> origin;
  std::unique_ptr<testsupport::Varnish> cache;
  std::unique_ptr<testsupport::Nginx> edge;

 private:
  testsupport::ChildExit publishRelease(const std::string& release,
                                        const std::vector<std::string>& more) {
    std::vector<std::string> argv{QUILLMERE_DIST_EXE, "publish", "--release", release, "--out",
                                  site(), "--plain-http", "--listen",
                                  "127.0.0.1:" + std::to_string(ports_.origin),
                                  // Behind a cache, every request comes from the cache's address.
                                  "--max-per-client", "64", "--server-name", testsupport::kCdnHost};
    argv.insert(argv.end(), more.begin(), more.end());
    return testsupport::run(argv);
  }

  fs::path work_;
  testsupport::CdnPorts ports_;
  testsupport::ChildExit published_;
};

// ---- The built updater, through the CDN ----

class CdnRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-display)";
    testsupport::makeGameFolder(game.path());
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
    std::string json = "{";
    for (const auto& [k, v] : versions)
      json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    writeFile(release / "versions.json", json + "}");
  }

  // The updater, with the CDN's edge as its origin.
  std::unique_ptr<Child> start(const Cdn& cdn) {
    return std::make_unique<Child>(std::vector<std::string>{game / "updater.exe"},
                                   testsupport::updaterRun(game.path(), cdn.edgeOrigin()));
  }

  // What the detached game wrote, once nothing works in the game folder any more.
  std::string gameStarted() {
    EXPECT_TRUE(testsupport::processesEndedIn(game.path()));
    return readFile(game / "game-started");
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

  ScratchDir game;
  ScratchDir work;
  fs::path release;
  std::map<std::string, std::string> versions;
};

TEST_F(CdnRun, UpdatesGoThroughAndEveryVersionAnswerComesFromTheOrigin) {
  std::string audio = componentScript("binaudio-2");
  std::string high = componentScript("binasset_high-2") + std::string(300000, '#');
  setComponent("binaudio", "Ba", "binaudio-2", audio);
  setComponent("binasset_high", "BaH", "binasset_high-2", high);
  Cdn cdn(work / "cdn", release);
  ASSERT_TRUE(cdn.ready()) << cdn.why();

  auto first = start(cdn)->wait(120s);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(readFile(game / "binaudio.exe"), audio);
  EXPECT_TRUE(readFile(game / "binasset_high.exe") == high);
  EXPECT_EQ(gameStarted(), "started \n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Each file came whole from the origin once, through the cache to the player.
  for (auto [file, size] :
       {std::pair<std::string, size_t>{testsupport::contentFile(audio), audio.size()},
        {testsupport::contentFile(high), high.size()}}) {
    SCOPED_TRACE(file);
    Served origin = servedOf(logLines(*cdn.origin), file);
    Served edge = servedOf(logLines(*cdn.edge), file);
    EXPECT_EQ(origin.bytes, size);
    EXPECT_EQ(origin.statuses["200"], 1u);
    EXPECT_EQ(edge.bytes, size);
    EXPECT_EQ(edge.statuses["200"], 1u);
  }

  // Nothing to do the second time, and the answer that says so came from the origin again.
  fs::remove(game / "game-started");
  auto second = start(cdn)->wait(120s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(gameStarted(), "started \n");

  // A new release while the old files are in the cache: the next start finds it and gets the
  // new file, not the cached one.
  std::string audio3 = componentScript("binaudio-3") + std::string(1000, '!');
  setComponent("binaudio", "Ba", "binaudio-3", audio3);
  ASSERT_TRUE(cdn.publish(release, "binaudio", audio3.size())) << cdn.why();
  const size_t originAfterPublish = logLines(*cdn.origin).size();
  fs::remove(game / "game-started");
  auto third = start(cdn)->wait(120s);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(readFile(game / "binaudio.exe"), audio3);
  EXPECT_TRUE(readFile(game / "binasset_high.exe") == high);
  EXPECT_EQ(gameStarted(), "started \n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  Served origin3 =
      servedOf(logLines(*cdn.origin, originAfterPublish), testsupport::contentFile(audio3));
  EXPECT_EQ(origin3.bytes, audio3.size());

  // Three starts, three version answers at the edge and at the origin: none was kept.
  const std::string post = "POST /versions 200 ";
  EXPECT_EQ(countOf(logLines(*cdn.edge), post), 3u) << cdn.edge->accessLog();
  EXPECT_EQ(countOf(logLines(*cdn.origin), post), 3u) << cdn.origin->accessLog();
}

// A download cut by the network goes on in the same run; one cut by the player's process going
// away goes on at the next start; both through the cache, which fetched the file from the origin
// once. The same version republished with other bytes meanwhile (a rebuilt file) is fetched
// whole at the next start: the part held belongs to a file that the cache no longer gives.
TEST_F(CdnRun, ACutDownloadGoesOnInTheSameRunAndAtTheNextStart) {
  const uint64_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    bool killed;  // the updater killed, or its connection cut by the edge's workers dying
    bool republished;
  };
  for (const Case c : {Case{"cut by the network", false, false},
                       Case{"killed, the same file at the next start", true, false},
                       Case{"killed, rebuilt before the next start", true, true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string installed = readFile(game / "binasset_4k.exe");
    std::string big = componentScript("binasset_4k-2") + std::string(8 * mib, '#');
    setComponent("binasset_4k", "Ba4", "binasset_4k-2", big);
    // The players' link is slow, the cache's to the origin is not.
    Cdn cdn(scratch / "cdn", release, {}, "limit_rate 4m;");
    ASSERT_TRUE(cdn.ready()) << cdn.why();
    auto partialSize = [&] {
      std::error_code ec;
      uintmax_t size = fs::file_size(game / "binasset_4k.exe.partial", ec);
      return ec ? 0 : size;
    };
    auto first = start(cdn);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return partialSize() >= big.size() / (c.killed ? 2 : 4); }, 60s))
        << first->err();
    std::string expected = big;
    testsupport::ChildExit result;
    size_t edgeFrom = 0;
    uintmax_t held = partialSize();
    if (!c.killed) {
      // nginx starts new workers; the updater, cut off, asks again from what it holds.
      for (pid_t worker : cdn.edge->workers()) kill(worker, SIGKILL);
      result = first->wait(120s);
    } else {
      first->signal(SIGKILL);
      EXPECT_EQ(first->wait().signal, SIGKILL);
      held = partialSize();
      if (c.republished) {
        expected = componentScript("binasset_4k-2") + std::string(8 * mib + 1, '%');
        setComponent("binasset_4k", "Ba4", "binasset_4k-2", expected);
        ASSERT_TRUE(cdn.publish(release, "binasset_4k", expected.size())) << cdn.why();
      }
      // The killed request is logged once its connection is gone.
      testsupport::eventually([&] {
        return servedOf(logLines(*cdn.edge), testsupport::contentFile(big)).requests == 1;
      });
      edgeFrom = logLines(*cdn.edge).size();
      fs::remove(game / "game-started");
      result = start(cdn)->wait(120s);
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(game / "binasset_4k.exe") == expected);
    EXPECT_EQ(result.err.find("Failed"), std::string::npos) << result.err;
    EXPECT_EQ(gameStarted(), "started \n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The cut request died with its worker, unlogged: what the edge logged is what went on. The
    // release has chunk indexes, so before a kept partial is gone on with, its file's first byte
    // is asked for to confirm the index's length: that one-byte part is not the download.
    std::vector<std::string> after = logLines(*cdn.edge, edgeFrom);
    const std::string file = testsupport::contentFile(expected);
    std::erase(after, "GET /distribution-windows/quillmere/" + file + " 206 1");
    Served next = servedOf(after, file);
    EXPECT_EQ(next.requests, 1u) << cdn.edge->accessLog();
    if (c.republished) {
      // One ranged request answered with the whole new file.
      EXPECT_EQ(next.statuses["200"], 1u) << cdn.edge->accessLog();
      EXPECT_EQ(next.bytes, expected.size());
    } else {
      EXPECT_EQ(next.statuses["206"], 1u) << cdn.edge->accessLog();
      EXPECT_LE(next.bytes, big.size() - held);
    }
    // The origin sent each file's bytes once, whatever the players did.
    Served origin = servedOf(logLines(*cdn.origin), testsupport::contentFile(big));
    if (c.republished) origin.bytes += servedOf(logLines(*cdn.origin), file).bytes;
    EXPECT_LE(origin.bytes, big.size() + (c.republished ? expected.size() : 0))
        << cdn.origin->accessLog();
    std::cout << c.name << ": the origin sent " << origin.bytes << " bytes of binasset_4k.exe in "
              << origin.requests << " requests (" << origin.statuses["304"] << " answered 304)\n";
    // The game folder again as it was, for the next case.
    writeFile(game / "binasset_4k.exe", installed, 0755);
  }
}

// ---- Updates from chunks, as the updater's job makes them, in this process ----

const std::string kName = "binasset_4k";
const std::string kVersion = "4.0-beta";
constexpr size_t kSize = 4 * 1024 * 1024 + 333;

// A build after `bytes`: 8 scattered edits of 64 bytes, 48 KiB inserted at a quarter and 24 KiB
// removed at six tenths (a few percent of the file to fetch).
std::string rebuilt(std::string bytes, unsigned seed) {
  const size_t size = bytes.size();
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 40000 + seed * 1000 + i * (size / 9);
    for (size_t j = 0; j < 64; ++j) bytes[at + j] = static_cast<char>(bytes[at + j] ^ 0x5a);
  }
  bytes.insert(size / 4, testsupport::randomBytes(48 * 1024, seed));
  bytes.erase(size * 6 / 10, 24 * 1024);
  return bytes;
}
const std::string kOlder = testsupport::randomBytes(kSize, 7);
const std::string kPrevious = rebuilt(kOlder, 5);
const std::string kNext = rebuilt(kPrevious, 8);
const std::string kThird = rebuilt(kNext, 9) + "third";

// A release folder whose binasset_4k is `bytes`, readable by nginx's workers.
std::unique_ptr<testsupport::ReleaseFolder> releaseWith(const std::string& bytes) {
  auto release = std::make_unique<testsupport::ReleaseFolder>(64 * 1024);
  writeFile(release->dir + "/" + kName + ".exe", bytes, 0755);
  release->openToOthers();
  return release;
}

struct Round {
  bool ok = true;
  std::string log;
  Served edge;    // the component's file, as the players got it
  Served origin;  // the same, as the origin sent it to the cache
  Served originIndex;
};

// Players, each holding its file in a folder of its own, update it from its chunks at once, to the
// build of these bytes, at its content's address.
Round update(Cdn& cdn, const std::vector<std::unique_ptr<ScratchDir>>& players,
             const std::string& version, const std::string& build) {
  const std::string file = testsupport::contentFile(build);
  const size_t edgeFrom = logLines(*cdn.edge).size();
  const size_t originFrom = logLines(*cdn.origin).size();
  Round round;
  testsupport::LogCapture log;
  {
    testsupport::ProgressRecorder recorder;
    std::vector<char> ok(players.size(), 0);
    std::vector<std::thread> jobs;
    for (size_t i = 0; i < players.size(); ++i) {
      jobs.emplace_back([&, i] {
        quill::HttpsClient client(testsupport::testClientOptions(10s));
        quill::ReplacementRules rules;
        rules.announcedVersion = version;
        rules.resumeWaits = {50ms, 50ms, 50ms};
        ok[i] = quill::replaceComponent(client, (*players[i] / (kName + ".exe")).string(),
                                        cdn.contentUrl(build), kName, rules, {}, true);
      });
    }
    for (auto& job : jobs) job.join();
    for (char k : ok) round.ok = round.ok && k;
  }
  round.log = log.lines();
  round.edge = servedOf(logLines(*cdn.edge, edgeFrom), file);
  round.origin = servedOf(logLines(*cdn.origin, originFrom), file);
  round.originIndex = servedOf(logLines(*cdn.origin, originFrom), file + ".chunks");
  return round;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void report(const char* what, Round r, size_t players, size_t fileSize) {
  std::cout << what << ": " << players << " players got " << r.edge.bytes << " bytes in "
            << r.edge.requests << " requests at the edge (" << r.edge.bytes / players
            << " each); the origin sent " << r.origin.bytes << " bytes of the file ("
            << static_cast<double>(r.origin.bytes) / static_cast<double>(fileSize)
            << " times its size) in " << r.origin.requests << " requests, "
            << r.origin.statuses["304"] << " of them 304, and " << r.originIndex.bytes
            << " bytes of its index\n";
}

// Ten players, half on the build before and half on an older one; then a new release while the
// files are in the cache. Each time the origin sends the file and its index at most once, and is
// asked nothing else of them: an address whose bytes never change is never revalidated.
TEST(CdnChunks, TenPlayersCostTheOriginOneCopyOfTheFile) {
  ScratchDir scratch;
  auto release = releaseWith(kNext);
  Cdn cdn(scratch / "cdn", release->dir);
  ASSERT_TRUE(cdn.ready()) << cdn.why();
  std::vector<std::unique_ptr<ScratchDir>> players;
  for (int i = 0; i < 10; ++i) {
    players.push_back(std::make_unique<ScratchDir>());
    writeFile(*players.back() / (kName + ".exe"), i % 2 ? kOlder : kPrevious, 0755);
  }

  struct Step {
    const char* name;
    const std::string& build;
    std::string version;
  };
  for (const Step& step : {Step{"a release", kNext, kVersion},
                           Step{"the next release, the previous one cached", kThird, "4.1"}}) {
    SCOPED_TRACE(step.name);
    std::unique_ptr<testsupport::ReleaseFolder> next;
    if (&step.build != &kNext) {
      next = releaseWith(step.build);
      ASSERT_TRUE(cdn.publish(next->dir, kName, step.build.size())) << cdn.why();
    }
    Round r = update(cdn, players, step.version, step.build);
    EXPECT_TRUE(r.ok) << r.log;
    for (const auto& player : players) {
      EXPECT_TRUE(readFile(*player / (kName + ".exe")) == step.build);
    }
    EXPECT_EQ(occurrences(r.log, "building " + kName + " from its chunks"), players.size())
        << r.log;
    EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
    // Each player fetched a small part of the file.
    EXPECT_LT(r.edge.bytes, players.size() * step.build.size() / 4);
    // The origin: the file and its index once at most, and nothing more.
    EXPECT_LE(r.origin.bytes, step.build.size()) << cdn.origin->accessLog();
    EXPECT_LE(r.origin.requests, 1u) << cdn.origin->accessLog();
    EXPECT_LE(r.originIndex.requests, 1u) << cdn.origin->accessLog();
    report(step.name, r, players.size(), step.build.size());
  }
}

// With the files at their content's address, Varnish's built-in rules keep them as they come: once
// a first player has updated, a second player's update costs the origin nothing of the file or its
// index, not even a revalidation. And no request for another host, another port or a path the
// site does not serve costs the origin a file, whether it comes through the cache or straight.
TEST(CdnChunks, AfterTheFirstPlayerTheOriginIsAskedNothingAndNoHostCostsItAFile) {
  ScratchDir scratch;
  auto release = releaseWith(kNext);
  Cdn cdn(scratch / "cdn", release->dir);
  ASSERT_TRUE(cdn.ready()) << cdn.why();
  for (const std::string* held : {&kPrevious, &kOlder}) {
    SCOPED_TRACE(held == &kPrevious ? "the first player" : "the second player");
    std::vector<std::unique_ptr<ScratchDir>> players;
    players.push_back(std::make_unique<ScratchDir>());
    writeFile(*players[0] / (kName + ".exe"), *held, 0755);
    Round r = update(cdn, players, kVersion, kNext);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(*players[0] / (kName + ".exe")) == kNext);
    EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
    EXPECT_GT(r.edge.requests, 1u) << cdn.edge->accessLog();
    if (held == &kOlder) {
      EXPECT_EQ(r.origin.requests, 0u) << cdn.origin->accessLog();
      EXPECT_EQ(r.originIndex.requests, 0u) << cdn.origin->accessLog();
    }
  }

  const size_t originFrom = logLines(*cdn.origin).size();
  const std::string file = "/distribution-windows/quillmere/" + testsupport::contentFile(kNext);
  httplib::Client cache("127.0.0.1", cdn.cachePort());
  httplib::Client origin("127.0.0.1", cdn.originPort());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string range = "bytes=" + std::to_string(i * 1000) + "-" + std::to_string(i * 1000);
    // Invented hosts: refused by the cache without asking the origin, and by the origin itself.
    const httplib::Headers other{{"Host", "x" + std::to_string(i)}, {"Range", range}};
    auto refused = cache.Get(file, other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 421);
    auto straight = origin.Get(file, other);
    ASSERT_TRUE(straight);
    EXPECT_EQ(straight->status, 421);
    // The host served, on any port: the one copy the cache holds.
    auto port = cache.Get(
        file, {{"Host", std::string(testsupport::kCdnHost) + ":" + std::to_string(1000 + i)},
               {"Range", range}});
    ASSERT_TRUE(port);
    EXPECT_EQ(port->status, 206);
    EXPECT_TRUE(port->body == kNext.substr(static_cast<size_t>(i) * 1000, 1));
    // Paths the site does not serve: asked of the origin, which reads nothing for them.
    for (const std::string& path :
         {file + "?" + std::to_string(i), file + "x",
          "/distribution-windows/quillmere/sha256/" + std::to_string(i)}) {
      auto missing = cache.Get(path, {{"Host", testsupport::kCdnHost}, {"Range", range}});
      ASSERT_TRUE(missing);
      EXPECT_EQ(missing->status, 404) << path;
    }
  }
  // The origin sent no file: refusals and "not found" only, none with a body of any size.
  for (const std::string& line : logLines(*cdn.origin, originFrom)) {
    std::istringstream fields(line);
    std::string method, target, status;
    uint64_t bytes = 0;
    fields >> method >> target >> status >> bytes;
    EXPECT_TRUE(status == "404" || status == "421") << line;
    EXPECT_LT(bytes, 1000u) << line;
  }
}

// A cache that answers ranges with the whole file (Varnish with range support off): the player's
// first request for a part is a wasted one, then the whole download, and the right file.
TEST(CdnChunks, ACacheThatAnswersRangesWholeCostsOneWastedRequestThenTheWholeFile) {
  ScratchDir scratch;
  auto release = releaseWith(kNext);
  Cdn cdn(scratch / "cdn", release->dir, {"-p", "http_range_support=off"});
  ASSERT_TRUE(cdn.ready()) << cdn.why();
  std::vector<std::unique_ptr<ScratchDir>> players;
  players.push_back(std::make_unique<ScratchDir>());
  writeFile(*players[0] / (kName + ".exe"), kPrevious, 0755);
  Round r = update(cdn, players, kVersion, kNext);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(*players[0] / (kName + ".exe")) == kNext);
  EXPECT_NE(r.log.find("downloading it whole: the server answered a request for a part of " +
                       cdn.contentUrl(kNext) + " with the whole file"),
            std::string::npos)
      << r.log;
  // Two requests for the file, both answered whole; the first one given up at its head.
  EXPECT_EQ(r.edge.requests, 2u) << cdn.edge->accessLog();
  EXPECT_EQ(r.edge.statuses["200"], 2u) << cdn.edge->accessLog();
  EXPECT_LE(r.edge.bytes, 2 * kNext.size());
  EXPECT_GE(r.edge.bytes, kNext.size());
  EXPECT_LE(r.origin.bytes, kNext.size()) << cdn.origin->accessLog();
  std::cout << "ranges answered whole: the player got " << r.edge.bytes << " bytes for a file of "
            << kNext.size() << " (" << r.edge.bytes - kNext.size()
            << " in the wasted request); the origin sent " << r.origin.bytes << "\n";
}

// For comparison only (run with --gtest_also_run_disabled_tests): the same ten players through
// Varnish's built-in rules alone, without the VCL's lines on the host.
TEST(CdnChunks, DISABLED_TenPlayersThroughTheBuiltInRules) {
  ScratchDir scratch;
  auto release = releaseWith(kNext);
  Cdn cdn(scratch / "cdn", release->dir, {}, "", true);
  ASSERT_TRUE(cdn.ready()) << cdn.why();
  std::vector<std::unique_ptr<ScratchDir>> players;
  for (int i = 0; i < 10; ++i) {
    players.push_back(std::make_unique<ScratchDir>());
    writeFile(*players.back() / (kName + ".exe"), i % 2 ? kOlder : kPrevious, 0755);
  }
  Round r = update(cdn, players, kVersion, kNext);
  EXPECT_TRUE(r.ok) << r.log;
  report("the built-in rules", r, players.size(), kNext.size());
  players.resize(1);
  writeFile(*players[0] / (kName + ".exe"), kPrevious, 0755);
  report("the built-in rules, one player", update(cdn, players, kVersion, kNext), 1, kNext.size());
}

}  // namespace
