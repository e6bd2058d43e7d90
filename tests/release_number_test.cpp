// Release numbers: the updater never installs from a release older than the one it has installed
// from, nor from a mix of releases. Real signatures (quillmere-sign and the release key), real
// servers (quillmere-dist on a release folder, and a test server that lies), and the real update
// job in a process of its own (the updater's job restarts it), in a real game folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "formats/signature.h"
#include "proc_support.h"
#include "sign_core.h"
#include "test_server.h"
#include "update/release_state.h"
#include "update/version_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TestServer;
using testsupport::writeFile;
namespace fs = std::filesystem;

const std::string kSign = QUILLMERE_SIGN_EXE;
const std::string kDist = QUILLMERE_DIST_EXE;
const std::string kPki = QUILLMERE_TEST_PKI;
const std::string kState = "quillmere-release.txt";
const std::string kNoState =
    "release state quillmere-release.txt: no such file; taken as no release installed";
const char* const kNames[] = {"updater",     "application",   "binaudio",
                              "binasset_4k", "binasset_high", "binasset_low"};

testsupport::ChildExit runTool(const std::vector<std::string>& argv) {
  testsupport::Child child(argv);
  return child.wait(120s);
}

// The updater built in a release: a program that answers --version with its version text.
std::string updaterProgram(const std::string& version) {
  return "#!/bin/sh\necho " + version + "\n";
}

// The game maker's side: a key pair, and releases signed with quillmere-sign.
class Maker {
 public:
  Maker() {
    testsupport::ChildExit made = runTool({kSign, "keygen", "--out", (dir_ / "keys").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    auto key = quill::signing::PrivateKey::load((dir_ / "keys" / "private.pem").string());
    EXPECT_TRUE(key.ok());
    key_ = std::move(key.value);
  }

  // A release folder numbered `number`: each component's bytes name it, binasset_4k is announced
  // as "4.<number>" and the updater as "1.0.<number>".
  fs::path release(uint64_t number) {
    fs::path folder = dir_ / ("release-" + std::to_string(number));
    fs::create_directories(folder);
    for (const char* name : kNames) {
      std::string bytes = std::string(name) == "updater"
                              ? updaterProgram(updaterVersion(number))
                              : "MZ " + std::string(name) + " of release " +
                                    std::to_string(number) + std::string(5000, 'x');
      writeFile(folder / (std::string(name) + ".exe"), bytes, 0700);
    }
    writeFile(folder / "versions.json",
              "{\"U\":\"" + updaterVersion(number) + "\",\"A\":\"1\",\"Ba\":\"1\",\"Ba4\":\"" +
                  assetVersion(number) + "\",\"BaH\":\"1\",\"BaL\":\"1\"}",
              0600);
    testsupport::ChildExit signedRelease =
        runTool({kSign, "sign", "--key", (dir_ / "keys" / "private.pem").string(), "--release",
                 folder.string(), "--number", std::to_string(number)});
    EXPECT_EQ(signedRelease.status, 0) << signedRelease.err;
    return folder;
  }
  static std::string assetVersion(uint64_t number) { return "4." + std::to_string(number); }
  static std::string updaterVersion(uint64_t number) { return "1.0." + std::to_string(number); }

  // A signature file made in-process with the same key, for what quillmere-sign never writes.
  std::string signatureFile(uint64_t number, const std::string& name, const std::string& version,
                            const std::string& bytes) const {
    quill::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return quill::signatureFileText(
        number, bytes.size(),
        key_.sign(number, name, version, bytes.size(), hash.finish().value).value);
  }
  const quill::signing::PrivateKey& key() const { return key_; }

  std::string keyHex() const {
    std::string hex;
    char byte[3];
    for (uint8_t b : key_.publicKey().point) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      hex += byte;
    }
    return hex;
  }

 private:
  testsupport::ScratchDir dir_;
  quill::signing::PrivateKey key_;
};

// quillmere-dist serving a release folder.
class Dist {
 public:
  explicit Dist(const fs::path& release)
      : child_({kDist, "--port", "0", "--cert", kPki + "/server.pem", "--key", kPki + "/server.key",
                "--release", release.string()}) {
    EXPECT_TRUE(testsupport::eventually([&] {
      std::string err = child_.err();
      auto at = err.find("on https://127.0.0.1:");
      if (at == std::string::npos) return false;
      port_ = std::stoi(err.substr(at + 21));
      return true;
    })) << child_.err();
  }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::string log() { return child_.err(); }

 private:
  testsupport::Child child_;
  int port_ = 0;
};

struct Job {
  std::string log;  // what the job logged, without dates
  bool restarted = false;
  int completions = -1;
};

// One update job, as the updater runs it (its start's reconciliation of the release state
// first), in the game folder; killAt: a point at which the job ends at once, as a kill ends it.
Job runJob(const fs::path& game, const std::string& origin, const std::string& component,
           const std::string& version, uint64_t release, const Maker& maker,
           const std::string& killAt = "") {
  fs::remove(game / "report");
  testsupport::ChildOptions options{game.string(),
                                    {{"JOBRUNNER_ORIGIN", origin},
                                     {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                                     {"JOBRUNNER_COMPONENT", component},
                                     {"JOBRUNNER_VERSION", version},
                                     {"JOBRUNNER_RELEASE", std::to_string(release)},
                                     {"JOBRUNNER_KEY", maker.keyHex()},
                                     {"JOBRUNNER_REPORT", (game / "report").string()}}};
  if (!killAt.empty()) options.env["QUILLMERE_TEST_KILL_AT"] = killAt;
  testsupport::Child job({QUILLMERE_JOBRUNNER_FIXTURE}, options);
  testsupport::ChildExit exit = job.wait(120s);
  EXPECT_TRUE(exit.exited && exit.status == (killAt.empty() ? 0 : 137)) << exit.out << exit.err;
  Job r;
  size_t at = exit.out.find("completions ");
  if (at != std::string::npos) r.completions = std::stoi(exit.out.substr(at + 12));
  // The restart tells the loop to stop and starts a copy, which reports its arguments.
  r.restarted = exit.out.find(" running 0\n") != std::string::npos &&
                testsupport::eventually([&] { return fs::exists(game / "report"); }, 30s);
  // Log lines begin with the date and time: "2026/12/15 04:17:28 ".
  for (size_t start = 0; start < exit.out.size();) {
    size_t end = exit.out.find('\n', start);
    std::string line = exit.out.substr(start, end - start);
    start = end == std::string::npos ? exit.out.size() : end + 1;
    if (line.size() > 20 && line[4] == '/' && line[13] == ':') r.log += line.substr(20) + "\n";
  }
  return r;
}

// The version answer as the updater reads it.
quill::RespQuillmereVersions answerOf(const std::string& origin) {
  quill::HttpsClient client(testsupport::testClientOptions());
  auto answer = quill::getLatestVersionFrom(client, origin);
  EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
  return answer.value;
}

quill::ReleaseStateRead stateOf(const fs::path& game) {
  return quill::readReleaseState((game / kState).string());
}

// Release 42 installed; release 41 (validly signed, other version texts, other bytes) served next
// is not installed and the run goes on; release 43 next is installed and stored. The updater's own
// file is held to the same rule, and a refused one never restarts the program.
TEST(ReleaseNumbers, NeverGoDownAndGoUpOnceInstalled) {
  Maker maker;
  std::map<uint64_t, fs::path> releases;
  for (uint64_t n : {41, 42, 43}) releases[n] = maker.release(n);
  testsupport::ScratchDir game;
  writeFile(game / "binasset_4k.exe", "MZ installed long ago", 0700);
  writeFile(game / "updater.exe", updaterProgram("1.0.0"), 0700);

  struct Step {
    uint64_t served;
    std::string component;
    std::string logged;  // empty: installed
    uint64_t stored;     // the release state afterwards
  };
  const Step steps[] = {
      {42, "binasset_4k", kNoState + "\n", 42},
      {41, "binasset_4k",
       "binasset_4k: release 41 is older than release 42 already installed; not updating\n", 42},
      {41, "updater",
       "updater: release 41 is older than release 42 already installed; not updating\n", 42},
      {43, "binasset_4k", "", 43},
      {43, "updater", "", 43},
      {42, "updater",
       "updater: release 42 is older than release 43 already installed; not updating\n", 43},
  };
  std::string installed4k = testsupport::readFile(game / "binasset_4k.exe");
  std::string installedUpdater = testsupport::readFile(game / "updater.exe");
  for (const Step& s : steps) {
    SCOPED_TRACE("release " + std::to_string(s.served) + ", " + s.component);
    Dist dist(releases[s.served]);
    quill::RespQuillmereVersions answer = answerOf(dist.origin());
    ASSERT_EQ(answer.release, s.served);
    const bool isUpdater = s.component == "updater";
    const std::string version = isUpdater ? answer.Updater : answer.Binasset_4k;
    Job job = runJob(game.path(), dist.origin(), s.component, version, answer.release, maker);
    const fs::path file = game / (s.component + ".exe");
    const bool expectInstalled = s.logged.empty() || s.logged == kNoState + "\n";
    EXPECT_EQ(job.log, s.logged);
    if (expectInstalled) {
      EXPECT_EQ(testsupport::readFile(file),
                testsupport::readFile(releases[s.served] / (s.component + ".exe")));
      (isUpdater ? installedUpdater : installed4k) = testsupport::readFile(file);
    } else {
      // The old file whole, and nothing of the refused release fetched.
      EXPECT_EQ(testsupport::readFile(file), isUpdater ? installedUpdater : installed4k);
      EXPECT_EQ(dist.log().find("GET /distribution-windows/quillmere/" + s.component + ".exe"),
                std::string::npos)
          << dist.log();
    }
    // The updater restarts into its new file only; every other outcome goes on to the next step.
    EXPECT_EQ(job.restarted, isUpdater && expectInstalled);
    EXPECT_EQ(job.completions, isUpdater && expectInstalled ? 0 : 1);
    quill::ReleaseStateRead state = stateOf(game.path());
    ASSERT_EQ(state.kind, quill::ReleaseStateRead::Kind::Found) << state.problem;
    EXPECT_EQ(state.state.release, s.stored);
  }
  // The state names release 43 and its two files, and nothing beside it is left.
  quill::ReleaseStateRead state = stateOf(game.path());
  ASSERT_EQ(state.state.installed.size(), 2u);
  EXPECT_EQ(state.state.installed[0].name, "binasset_4k");
  EXPECT_EQ(state.state.installed[0].version, "4.43");
  EXPECT_EQ(state.state.installed[1].name, "updater");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(game.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"binasset_4k.exe", kState, "updater.exe"}));
  // A data file: nobody's program.
  EXPECT_EQ(fs::status(game / kState).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A run killed at each point between the first byte of a new file and the release state's last
// write, then a plain start: the component is its old or its new file, whole; the start finishes
// the record of a file that was installed, so the number is never below what the files are, and a
// server that replays the older release is refused.
TEST(ReleaseNumbers, AKillAtAnyPointLeavesWholeFilesAndANumberThatNeverLags) {
  Maker maker;
  const fs::path r41 = maker.release(41);
  const fs::path r42 = maker.release(42);
  struct Case {
    const char* point;
    uint64_t fileAfterKill;  // the release whose binasset_4k is in place after the kill
    bool fromNothing;        // no release installed before (no state file)
  };
  const Case cases[] = {
      {"written", 41, false},   {"sealed", 41, false},   {"pending", 41, false},
      {"installed", 42, false}, {"recorded", 42, false}, {"pending", 0, true},
      {"installed", 42, true},
  };
  const std::string exe = "/distribution-windows/quillmere/binasset_4k.exe";
  auto serve = [&](TestServer& server, const fs::path& release) {
    server.route("GET", exe,
                 TestServer::reply(200, testsupport::readFile(release / "binasset_4k.exe")));
    server.route("GET", exe + ".sig",
                 TestServer::reply(200, testsupport::readFile(release / "binasset_4k.exe.sig")));
  };
  const std::string file41 = testsupport::readFile(r41 / "binasset_4k.exe");
  const std::string file42 = testsupport::readFile(r42 / "binasset_4k.exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.fromNothing ? ", nothing installed before" : ""));
    testsupport::ScratchDir game;
    writeFile(game / "binasset_4k.exe", "MZ installed long ago", 0700);
    TestServer server;
    if (!c.fromNothing) {
      serve(server, r41);
      runJob(game.path(), server.origin(), "binasset_4k", "4.41", 41, maker);
      ASSERT_EQ(testsupport::readFile(game / "binasset_4k.exe"), file41);
    }

    serve(server, r42);
    runJob(game.path(), server.origin(), "binasset_4k", "4.42", 42, maker, c.point);
    const std::string afterKill = testsupport::readFile(game / "binasset_4k.exe");
    EXPECT_EQ(afterKill, c.fileAfterKill == 42   ? file42
                         : c.fileAfterKill == 41 ? file41
                                                 : "MZ installed long ago");
    EXPECT_NE(fs::status(game / "binasset_4k.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // The next start, against a server that replays release 41.
    serve(server, r41);
    Job replay = runJob(game.path(), server.origin(), "binasset_4k", "4.41", 41, maker);
    quill::ReleaseStateRead state = stateOf(game.path());
    ASSERT_EQ(state.kind, quill::ReleaseStateRead::Kind::Found) << state.problem;
    EXPECT_TRUE(state.state.pending.empty());
    // Nothing installed before the kill: the replay is the folder's first release.
    EXPECT_EQ(state.state.release, c.fileAfterKill == 0 ? 41 : c.fileAfterKill);
    if (c.fileAfterKill == 42) {
      EXPECT_NE(replay.log.find("binasset_4k: release 41 is older than release 42 already "
                                "installed; not updating\n"),
                std::string::npos)
          << replay.log;
      EXPECT_EQ(testsupport::readFile(game / "binasset_4k.exe"), file42);
      ASSERT_NE(state.state.find("binasset_4k"), nullptr);
      EXPECT_EQ(state.state.find("binasset_4k")->version, "4.42");
    } else {
      // Release 41's own file again (a repair, never an older one), or its first install.
      EXPECT_EQ(testsupport::readFile(game / "binasset_4k.exe"), file41);
    }
    // The record that the kill cut is finished by the start, in one line.
    EXPECT_EQ(replay.log.find("was installed by a run that ended before recording it") !=
                  std::string::npos,
              std::string(c.point) == "installed")
        << replay.log;
  }
}

// A server (or anyone on the way) that lies: pieces of other releases, numbers edited, the first
// message version. The component is never installed, nothing of it is fetched once its signature
// shows that, and the job ends as any failed one.
TEST(ReleaseNumbers, WhatALyingServerTriesIsRefused) {
  Maker maker;
  const fs::path r41 = maker.release(41);
  const fs::path r42 = maker.release(42);
  const fs::path r43 = maker.release(43);
  auto file = [](const fs::path& release, const std::string& name) {
    return testsupport::readFile(release / name);
  };
  const std::string exe = "/distribution-windows/quillmere/binasset_4k.exe";
  const std::string installed = file(r42, "binasset_4k.exe");
  // Release 42's binasset_4k, as installed.
  quill::ReleaseState at42;
  at42.release = 42;
  {
    quill::Sha256 hash;
    hash.update(installed.data(), installed.size());
    at42.installed.push_back({"binasset_4k", hash.finish().value, "4.42"});
  }
  std::string firstVersion;
  {
    const std::string bytes = file(r43, "binasset_4k.exe");
    std::string message = "quillmere-release-v1";
    message += std::string("\0\0\0\x0b", 4) + "binasset_4k" + std::string("\0\0\0\x04", 4) + "4.43";
    quill::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    quill::Sha256Digest digest = hash.finish().value;
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    firstVersion = quill::signatureText(maker.key().signMessage(message).value) + "\n";
  }
  const std::string otherBytes = installed + "!";
  const std::string mismatch =
      "failed to verify signature of binasset_4k, error: the signature does not match: the file, "
      "the component, its version text, the release number or the signing key differ from what "
      "was signed\n";

  struct Case {
    const char* what;
    uint64_t announced;  // the answer's "release"
    std::string version;
    std::string bytes;
    std::string signature;
    std::string logged;
    bool fetched;  // whether the component itself was asked for
  };
  const Case cases[] = {
      {"release 43's answer, release 41's signature file beside it", 43, "4.43",
       file(r43, "binasset_4k.exe"), file(r41, "binasset_4k.exe.sig"),
       "binasset_4k: signed for release 41, not for release 43 that the server announces; not "
       "updating\n",
       false},
      {"release 41 whole, its number edited to 43 in the answer", 43, "4.41",
       file(r41, "binasset_4k.exe"), file(r41, "binasset_4k.exe.sig"),
       "binasset_4k: signed for release 41, not for release 43 that the server announces; not "
       "updating\n",
       false},
      {"release 41 whole, its number edited to 43 in the answer and the signature file", 43, "4.41",
       file(r41, "binasset_4k.exe"), "43" + file(r41, "binasset_4k.exe.sig").substr(2), mismatch,
       true},
      {"release 43 signed with the first message version", 43, "4.43", file(r43, "binasset_4k.exe"),
       firstVersion,
       "failed to verify signature of binasset_4k, error: a signature of the first message "
       "version (quillmere-release-v1), which carries no release number: sign the release again "
       "with quillmere-sign sign --number N\n",
       false},
      {"no number in the answer", 0, "4.43", file(r43, "binasset_4k.exe"),
       file(r43, "binasset_4k.exe.sig"),
       "binasset_4k: the server announces no release number; not updating\n", false},
      {"release 42 again, another version text signed under its number", 42, "4.42b",
       file(r42, "binasset_4k.exe"),
       maker.signatureFile(42, "binasset_4k", "4.42b", file(r42, "binasset_4k.exe")),
       "binasset_4k: release 42 was installed with another version of binasset_4k; a release "
       "number names one release; not updating\n",
       false},
      {"release 42 again, other bytes signed under its number and version", 42, "4.42", otherBytes,
       maker.signatureFile(42, "binasset_4k", "4.42", otherBytes),
       "binasset_4k: release 42 was installed with another file for binasset_4k; a release "
       "number names one release; not updating\n",
       true},
      {"release 42 again, as installed (a repair)", 42, "4.42", installed,
       file(r42, "binasset_4k.exe.sig"), "", true},
      {"release 43", 43, "4.43", file(r43, "binasset_4k.exe"), file(r43, "binasset_4k.exe.sig"), "",
       true},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir game;
    writeFile(game / "binasset_4k.exe", "MZ broken by hand", 0700);
    ASSERT_TRUE(quill::writeReleaseState((game / kState).string(), at42).ok());
    server.route("GET", exe, TestServer::reply(200, c.bytes));
    server.route("GET", exe + ".sig", TestServer::reply(200, c.signature));
    server.clearRequests();
    Job job = runJob(game.path(), server.origin(), "binasset_4k", c.version, c.announced, maker);
    EXPECT_EQ(job.log, c.logged);
    EXPECT_EQ(job.completions, 1);
    const bool installedNow = c.logged.empty();
    EXPECT_EQ(testsupport::readFile(game / "binasset_4k.exe"),
              installedNow ? c.bytes : "MZ broken by hand");
    bool askedForTheFile = false;
    for (const auto& r : server.requests()) askedForTheFile = askedForTheFile || r.path == exe;
    EXPECT_EQ(askedForTheFile, c.fetched);
    quill::ReleaseStateRead state = stateOf(game.path());
    EXPECT_EQ(state.state.release, installedNow ? c.announced : 42);
  }
}

// What becomes of the state file itself: deleted, cut short, made a link, a folder or a pipe. A
// missing one counts as no release (logged), and protection starts again from the release
// installed next; one that cannot be read or does not parse refuses every signed file and is never
// replaced (its number is unknown).
TEST(ReleaseNumbers, TheStateFileDeletedTruncatedLinkedOrAFolder) {
  Maker maker;
  const fs::path r41 = maker.release(41);
  quill::ReleaseState at42;
  at42.release = 42;
  at42.installed.push_back({"binaudio", {}, "3"});
  const std::string stateText = quill::formatReleaseState(at42);
  const std::string refusedParse =
      "binasset_4k: the release state quillmere-release.txt does not parse (";
  const std::string older =
      "binasset_4k: release 41 is older than release 42 already installed; not updating\n";
  const std::string unreadable =
      "binasset_4k: the release state quillmere-release.txt cannot be read (";
  const std::string untilReadable = "not updating until it can be read or is removed\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path& game, const fs::path& outside)> make;
    std::string logged;  // a prefix of the log
    bool installed;
    uint64_t storedAfter;  // 0: not readable afterwards
  };
  const Case cases[] = {
      {"as written",
       [&](const fs::path& g, const fs::path&) { writeFile(g / kState, stateText, 0600); }, older,
       false, 42},
      {"deleted", [](const fs::path&, const fs::path&) {}, kNoState + "\n", true, 41},
      {"truncated in its last line",
       [&](const fs::path& g, const fs::path&) {
         writeFile(g / kState, stateText.substr(0, stateText.size() - 10), 0600);
       },
       refusedParse + "its last line is cut short); not updating until it is repaired or removed\n",
       false, 0},
      {"truncated to nothing",
       [&](const fs::path& g, const fs::path&) { writeFile(g / kState, "", 0600); },
       refusedParse + "empty); not updating until it is repaired or removed\n", false, 0},
      {"a symbolic link to a file elsewhere",
       [&](const fs::path& g, const fs::path& outside) {
         writeFile(outside / "elsewhere", stateText, 0600);
         fs::create_symlink(outside / "elsewhere", g / kState);
       },
       unreadable + "open ./quillmere-release.txt: ", false, 0},
      {"a folder", [](const fs::path& g, const fs::path&) { fs::create_directory(g / kState); },
       unreadable + "open ./quillmere-release.txt: not a regular file); " + untilReadable, false,
       0},
      {"a pipe",
       [](const fs::path& g, const fs::path&) {
         ASSERT_EQ(::mkfifo((g / kState).c_str(), 0600), 0);
       },
       unreadable + "open ./quillmere-release.txt: not a regular file); " + untilReadable, false,
       0},
  };
  TestServer server;
  const std::string exe = "/distribution-windows/quillmere/binasset_4k.exe";
  server.route("GET", exe, TestServer::reply(200, testsupport::readFile(r41 / "binasset_4k.exe")));
  server.route("GET", exe + ".sig",
               TestServer::reply(200, testsupport::readFile(r41 / "binasset_4k.exe.sig")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir game;
    testsupport::ScratchDir outside;
    writeFile(game / "binasset_4k.exe", "MZ of release 42", 0700);
    c.make(game.path(), outside.path());
    const std::string before = fs::is_regular_file(fs::symlink_status(game / kState))
                                   ? testsupport::readFile(game / kState)
                                   : "";
    Job job = runJob(game.path(), server.origin(), "binasset_4k", "4.41", 41, maker);
    EXPECT_EQ(job.log.rfind(c.logged, 0), 0u) << job.log;
    EXPECT_EQ(job.completions, 1);
    EXPECT_EQ(testsupport::readFile(game / "binasset_4k.exe") ==
                  testsupport::readFile(r41 / "binasset_4k.exe"),
              c.installed);
    quill::ReleaseStateRead state = stateOf(game.path());
    if (c.storedAfter != 0) {
      ASSERT_EQ(state.kind, quill::ReleaseStateRead::Kind::Found) << state.problem;
      EXPECT_EQ(state.state.release, c.storedAfter);
      // A link is replaced by a file of its own; what it led to is untouched.
      EXPECT_FALSE(fs::is_symlink(game / kState));
    } else if (fs::is_regular_file(fs::symlink_status(game / kState))) {
      // Left as it was: its number is unknown, so nothing lower may take its place.
      EXPECT_EQ(testsupport::readFile(game / kState), before);
    }
    if (fs::exists(outside / "elsewhere")) {
      EXPECT_EQ(testsupport::readFile(outside / "elsewhere"), stateText);
      // The link stays as it was found.
      EXPECT_TRUE(fs::is_symlink(game / kState));
    }
    // No temporary left behind.
    for (const auto& e : fs::directory_iterator(game.path())) {
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
  }
}

TEST(ReleaseState, ItsFormatReadsBackAndAnythingElseDoesNotParse) {
  quill::ReleaseState state;
  state.release = quill::kMaxReleaseNumber;
  quill::Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
  state.installed.push_back({"updater", digest, "1.0.1"});
  state.installed.push_back({"binaudio", digest, std::string("3 \xc3\xa9\n\0", 6)});
  state.installed.push_back({"application", digest, ""});
  state.pending.push_back({quill::kMaxReleaseNumber, "binaudio", digest, "4"});
  const std::string text = quill::formatReleaseState(state);
  EXPECT_EQ(text.substr(0, 51), "quillmere-release-state 1\nrelease 9007199254740991\n");
  auto back = quill::parseReleaseState(text);
  ASSERT_TRUE(back.ok()) << *back.error;
  EXPECT_EQ(back.value.release, state.release);
  ASSERT_EQ(back.value.installed.size(), 3u);
  EXPECT_EQ(back.value.installed[1].version, state.installed[1].version);
  EXPECT_EQ(back.value.installed[2].version, "");
  EXPECT_EQ(back.value.installed[0].digest, digest);
  ASSERT_EQ(back.value.pending.size(), 1u);
  EXPECT_EQ(back.value.pending[0].release, quill::kMaxReleaseNumber);
  EXPECT_EQ(back.value.pending[0].name, "binaudio");
  EXPECT_EQ(back.value.pending[0].version, "4");
  // The first install of a folder, pending: no release installed yet.
  quill::ReleaseState first = quill::withPending({}, 42, "binaudio", "4", digest);
  auto firstBack = quill::parseReleaseState(quill::formatReleaseState(first));
  ASSERT_TRUE(firstBack.ok()) << *firstBack.error;
  EXPECT_EQ(firstBack.value.release, 0u);
  EXPECT_EQ(firstBack.value.highest(), 42u);

  const std::string head = "quillmere-release-state 1\nrelease 42\n";
  const std::string sha(64, 'a');
  const std::pair<std::string, const char*> bad[] = {
      {"", "empty"},
      {"quillmere-release-state 2\nrelease 42\n", "its first line is not"},
      {"quillmere-release-state 1\n", "no release line"},
      {"quillmere-release-state 1\nrelease 042\n", "line 2 is not"},
      {"quillmere-release-state 1\nrelease 00\n", "line 2 is not"},
      {"quillmere-release-state 1\nrelease 0\nbinaudio " + sha + " 31\n",
       "line 3: a component installed under release 0"},
      {head + "pending 0 binaudio " + sha + " 31\n", "line 3: not a release number"},
      {head + "pending 43 game " + sha + " 31\n", "line 3 names no component"},
      {head + "pending 43 binaudio " + sha + " 31\npending 44 binaudio " + sha + " 31\n",
       "line 4 names a pending component again"},
      {head + "pending 43 binaudio " + sha + "\n", "line 3 is not"},
      {"quillmere-release-state 1\nrelease 42", "its last line is cut short"},
      {head + "binaudio " + sha + "\n", "line 3 is not"},
      {head + "game " + sha + " 31\n", "line 3 names no component"},
      {head + "binaudio " + sha + " 31\nbinaudio " + sha + " 31\n",
       "line 4 names a component again"},
      {head + "binaudio " + sha.substr(2) + " 31\n", "line 3: not a SHA-256"},
      {head + "binaudio " + std::string(64, 'A') + " 31\n", "line 3: not a SHA-256"},
      {head + "binaudio " + sha + " 3\n", "line 3: its version is not"},
      {head + "binaudio " + sha + " 31 \n", "line 3 is not"},
      {head + "\n", "line 3 is not"},
  };
  for (const auto& [textOf, why] : bad) {
    auto parsed = quill::parseReleaseState(textOf);
    ASSERT_FALSE(parsed.ok()) << textOf;
    EXPECT_EQ(parsed.error->rfind(why, 0), 0u) << *parsed.error;
  }
}

}  // namespace
