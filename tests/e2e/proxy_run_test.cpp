// Whole runs of the built updater behind the system's proxy: a squid of the test's own, through
// which alone the origin's name (testsupport::kProxiedHost) resolves, so that a run that does not
// go through it cannot reach the server at all. On Linux the system's proxy is the environment's
// https_proxy, as libcurl reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "child.h"
#include "game_folder.h"
#include "ports.h"
#include "squid.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ScratchDir;
using testsupport::Squid;
using testsupport::TestServer;
namespace fs = std::filesystem;

const std::string kLaunchLine =
    "Programme démarré avec succès sur --addr_bindata= --addr_controller=\n";

class ProxyRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (run under scripts/with-display)";
    testsupport::makeGameFolder(game.path());
    // squid, as root, runs as a user of its own, which must reach its folder here.
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    // Every component at its installed version but binaudio.
    server.route("POST", "/versions",
                 TestServer::reply(200,
                                   R"({"U":"1.0.0","A":"application-1","Ba":"binaudio-2",)"
                                   R"("Ba4":"binasset_4k-1","BaH":"binasset_high-1",)"
                                   R"("BaL":"binasset_low-1"})",
                                   "application/json"));
    server.route("GET", "/distribution-windows/quillmere/binaudio.exe",
                 TestServer::reply(200, newAudio));
  }

  // A run against the origin under the name that only the proxy resolves, with https_proxy set
  // to `proxy` (none: no proxy in the environment at all).
  testsupport::ChildExit run(const std::string& proxy) {
    testsupport::ChildOptions options =
        testsupport::updaterRun(game.path(), std::string("https://") + testsupport::kProxiedHost +
                                                 ":" + std::to_string(server.port()));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "http_proxy"}) {
      options.env[name] = std::nullopt;
    }
    if (!proxy.empty()) options.env["https_proxy"] = proxy;
    testsupport::ChildExit exit = Child({game / "updater.exe"}, options).wait(120s);
    EXPECT_TRUE(testsupport::processesEndedIn(game.path()));
    return exit;
  }
  std::string started() const { return testsupport::readFile(game / "game-started"); }

  const std::string newAudio = testsupport::componentScript("binaudio-2");
  ScratchDir scratch;
  ScratchDir game;
  TestServer server;
  testsupport::ReservedPort proxyPort;
};

TEST_F(ProxyRun, ARunThroughTheProxyUpdatesAndOneWithoutItCannotReachTheServer) {
  Squid squid(scratch / "squid", proxyPort.number());
  ASSERT_TRUE(squid.ready()) << squid.cacheLog();
  const std::string oldAudio = testsupport::readFile(game / "binaudio.exe");

  testsupport::ChildExit direct = run("");
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_NE(direct.err.find("Failed to get latest, error:  failed to get version. POST https://" +
                            std::string(testsupport::kProxiedHost)),
            std::string::npos)
      << direct.err;
  EXPECT_EQ(testsupport::readFile(game / "binaudio.exe"), oldAudio);
  EXPECT_EQ(started(), "started \n");
  EXPECT_TRUE(server.requests().empty()) << "the server is reached through the proxy only";
  EXPECT_EQ(squid.accessLog().find("CONNECT"), std::string::npos) << squid.accessLog();

  fs::remove(game / "game-started");
  testsupport::ChildExit proxied = run(squid.url());
  EXPECT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_EQ(proxied.out, kLaunchLine);
  EXPECT_EQ(testsupport::readFile(game / "binaudio.exe"), newAudio) << proxied.err;
  EXPECT_EQ(started(), "started \n");
  // Tunnels only: the requests themselves travel inside TLS to the server.
  const std::string log = squid.accessLog();
  const std::string tunnel = "TCP_TUNNEL/200 ";
  const std::string connect =
      " CONNECT " + std::string(testsupport::kProxiedHost) + ":" + std::to_string(server.port());
  EXPECT_NE(log.find(tunnel), std::string::npos) << log;
  EXPECT_NE(log.find(connect), std::string::npos) << log;
  for (const char* plain : {" GET ", " POST "})
    EXPECT_EQ(log.find(plain), std::string::npos) << log;
}

// A proxy that wants credentials (which the program never has) or refuses the tunnel: one line
// says so, and the run goes on as with a server out of reach.
TEST_F(ProxyRun, AProxyThatRefusesTheTunnelIsToldAndTheGameStillStarts) {
  const std::map<Squid::Access, std::string> cases{
      {Squid::Access::AskLogin,
       " asks for credentials (407 Proxy Authentication Required), which the updater does not "
       "give\n"},
      {Squid::Access::RefuseTunnel, " refused the tunnel to the server (403 Forbidden)\n"},
  };
  for (const auto& [access, line] : cases) {
    SCOPED_TRACE(line);
    testsupport::ReservedPort port;
    Squid squid(scratch / ("squid-" + std::to_string(static_cast<int>(access))), port.number(),
                access);
    ASSERT_TRUE(squid.ready()) << squid.cacheLog();
    fs::remove(game / "game-started");
    testsupport::ChildExit exit = run(squid.url());
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_NE(
        exit.err.find("Failed to get latest, error:  failed to get version. POST https://" +
                      std::string(testsupport::kProxiedHost) + ":" + std::to_string(server.port()) +
                      "/versions: the proxy " + squid.address() + line),
        std::string::npos)
        << exit.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(started(), "started \n");
  }
}

}  // namespace
