// The two distribution servers, each as its own program on loopback, under the attack that stopped
// the thread-per-connection server quillmere-dist once was: 64 connections sending their request
// head one byte a second and 64 sending nothing, reopened whenever the server closes them, while 50
// players download a component at once and /versions is asked every 250 ms. Then SIGTERM with the
// attack still on and downloads stalled mid-transfer. The figures are printed and recorded. These
// run alone (RUN_SERIAL), so that no other test's load skews them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "abuse.h"
#include "child.h"
#include "dist_release.h"
#include "nginx.h"
#include "ports.h"
#include "test_server.h"
#include "tls_connection.h"

namespace {

using namespace std::chrono_literals;
using testsupport::componentTarget;
using testsupport::rawRequest;
using testsupport::ReleaseFolder;
using testsupport::TlsConnection;
using Clock = std::chrono::steady_clock;
const std::string kVersionsAnswer = testsupport::kReleaseVersionsAnswer;

// The slowest answer to /versions allowed under the attack. The bound shows that /versions is
// never starved (the server this one replaced left it unanswered for a minute); how fast it is
// answered is a figure, printed and recorded, not a test: on a machine busy with other work (or
// under a sanitizer, which slows this test's fifty TLS clients several times over) the slowest
// answer passed a second.
constexpr double kVersionsBoundMs = 5000;

// The built program, with its defaults, under the attack that stopped the server this one
// replaced; then SIGTERM with the attack still on and downloads stalled mid-transfer.
TEST(Attack, QuillmereDistKeepsAnsweringAndStopsWithinSecondsOfSigterm) {
  ReleaseFolder release(2 * 1024 * 1024);
  testsupport::Child child({QUILLMERE_DIST_EXE, "--port", "0", "--cert",
                            testsupport::testPkiFile("server.pem"), "--key",
                            testsupport::testPkiFile("server.key"), "--release", release.dir});
  int port = 0;
  ASSERT_TRUE(testsupport::eventually([&] {
    std::string err = child.err();
    auto at = err.find("on https://127.0.0.1:");
    if (at == std::string::npos) return false;
    port = std::stoi(err.substr(at + 21));
    return true;
  })) << child.err();

  testsupport::Abuse abuse({.port = port});
  abuse.start();
  auto report = abuse.load(testsupport::componentTarget("binasset_4k"),
                           release.files["binasset_4k"], kVersionsAnswer);
  std::cout << "quillmere-dist under attack: " << report.summary() << "\n";
  RecordProperty("summary", report.summary());
  EXPECT_GE(report.attackOpen, 120) << report.summary();
  EXPECT_EQ(report.versionsAnswered, report.versionsAsked) << report.failures;
  EXPECT_GE(report.versionsAsked, 20);
  EXPECT_LT(report.versionsMaxMs, kVersionsBoundMs) << report.summary();
  EXPECT_EQ(report.downloadsCompleted, 50) << report.failures;
  EXPECT_GT(report.attackClosedByServer, 0) << "the head deadline closed attack connections";

  // Downloads whose clients stopped reading, the attack still on, then SIGTERM.
  // The attack back in place (its connections are closed by the head deadline and reopened).
  testsupport::eventually([&] { return abuse.attackOpenNow() >= 120; }, 10s);
  // A component far larger than what socket buffers hold, so that the stalled downloads stay
  // under way.
  testsupport::writeFile(release.dir + "/binasset_low.exe.new", std::string(64 << 20, 'x'));
  rename((release.dir + "/binasset_low.exe.new").c_str(),
         (release.dir + "/binasset_low.exe").c_str());
  std::vector<std::unique_ptr<TlsConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<TlsConnection>(port, "127.0.8." + std::to_string(i + 1)));
    stalled.back()->send(rawRequest("GET", testsupport::componentTarget("binasset_low")));
    stalled.back()->readSome();
  }
  auto start = Clock::now();
  child.signal(SIGTERM);
  auto exit = child.wait(30s);
  double stopSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "quillmere-dist: SIGTERM to exit " << stopSeconds << " s with "
            << abuse.attackOpenNow() << " attack connections and 8 stalled downloads open\n";
  RecordProperty("stop_seconds", std::to_string(stopSeconds));
  abuse.stop();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal << "; the end of its log:\n"
                           << exit.err.substr(exit.err.size() -
                                              std::min<size_t>(exit.err.size(), 4000));
  EXPECT_EQ(exit.status, 0);
  EXPECT_LT(stopSeconds, 5.0);
  EXPECT_NE(exit.err.find("quillmere-dist: stopped"), std::string::npos);
  EXPECT_NE(exit.err.find(" incomplete"), std::string::npos) << "the stalled downloads are logged";
}

TEST(Attack, NginxKeepsAnsweringAndStopsWithinSecondsOfSigterm) {
  ReleaseFolder release(2 * 1024 * 1024);
  release.openToOthers();
  // A component far larger than what socket buffers hold, for the stalled downloads at the end.
  release.files["binasset_low"] = std::string(64 << 20, 'x');
  testsupport::writeFile(release.dir + "/binasset_low.exe", release.files["binasset_low"]);
  testsupport::ScratchDir scratch;
  chmod(scratch.path().c_str(), 0755);
  std::string site = scratch / "site";
  testsupport::ReservedPort reserved;
  int port = reserved.number();
  auto published = testsupport::run(
      {QUILLMERE_DIST_EXE, "publish", "--release", release.dir, "--out", site, "--cert",
       testsupport::testPkiFile("server.pem"), "--key", testsupport::testPkiFile("server.key"),
       "--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(published.status, 0) << published.err;
  testsupport::Nginx nginx(scratch / "nginx", site + "/quillmere.conf", port);
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  testsupport::Abuse abuse({.port = port});
  abuse.start();
  auto report = abuse.load(componentTarget("binasset_4k"), release.files["binasset_4k"],
                           testsupport::publishedAnswer(release.files));
  std::cout << "nginx under attack: " << report.summary() << "\n";
  RecordProperty("summary", report.summary());
  EXPECT_GE(report.attackOpen, 120) << report.summary();
  EXPECT_EQ(report.versionsAnswered, report.versionsAsked) << report.failures;
  EXPECT_GE(report.versionsAsked, 20);
  EXPECT_LT(report.versionsMaxMs, kVersionsBoundMs) << report.summary();
  EXPECT_EQ(report.downloadsCompleted, 50) << report.failures;
  EXPECT_GT(report.attackClosedByServer, 0) << "the head deadline closed attack connections";

  // Time to stop with the attack still on and downloads stalled mid-transfer (SIGTERM: nginx's
  // fast shutdown).
  // The attack back in place (its connections are closed by the head deadline and reopened).
  testsupport::eventually([&] { return abuse.attackOpenNow() >= 120; }, 10s);
  std::vector<std::unique_ptr<TlsConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<TlsConnection>(port, "127.0.8." + std::to_string(i + 1)));
    stalled.back()->send(rawRequest("GET", componentTarget("binasset_low")));
    stalled.back()->readSome();
  }
  auto start = Clock::now();
  nginx.signal(SIGTERM);
  auto exit = nginx.wait(30s);
  double stopSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "nginx: SIGTERM to exit " << stopSeconds << " s with " << abuse.attackOpenNow()
            << " attack connections and 8 stalled downloads open\n";
  RecordProperty("stop_seconds", std::to_string(stopSeconds));
  abuse.stop();
  EXPECT_TRUE(exit.exited);
  EXPECT_LT(stopSeconds, 5.0);
}

}  // namespace
