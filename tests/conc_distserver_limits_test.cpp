// quillmere-dist against hostile and careless clients: the deadline for a whole request head, the
// limits on heads and bodies (chunked ones too), conflicting lengths, the bounds on connections
// per client and in all, and release files that are not regular files; also run under
// ThreadSanitizer, since the server serves from several threads. (The built program under a
// whole attack: tests/e2e/attack_test.cpp.)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "dist_release.h"
#include "dist_server.h"
#include "stderr_capture.h"
#include "test_server.h"
#include "tls_connection.h"

namespace {

using namespace quilldist;
using namespace std::chrono_literals;
using testsupport::kVersionsRequestBody;
using testsupport::rawRequest;
using testsupport::ReleaseFolder;
using testsupport::sendRaw;
using testsupport::TlsConnection;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;

const std::string kVersionsAnswer = testsupport::kReleaseVersionsAnswer;

Options serverOptions(const std::string& release) {
  Options o;
  o.port = 0;
  o.cert = testsupport::testPkiFile("server.pem");
  o.key = testsupport::testPkiFile("server.key");
  o.release = release;
  return o;
}

// The server on a free loopback port, serving in threads of the test.
class Running {
 public:
  explicit Running(Options options) : server_(std::move(options)) {
    auto bound = server_.bind();
    if (!bound.ok()) throw std::runtime_error(*bound.error);
    port = bound.value;
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~Running() {
    server_.stop();
    thread_.join();
  }
  DistServer& server() { return server_; }
  int port = 0;

 private:
  DistServer server_;
  std::thread thread_;
};

// Whether the server closes the connection within the bound (polled; a guard, not a measure).
bool closedWithin(TlsConnection& c, std::chrono::milliseconds bound) {
  return testsupport::eventually([&] { return c.closedByPeer(); }, bound);
}

TEST(DistServerLimits, TheWholeRequestHeadHasOneDeadlineHoweverSlowlyItArrives) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Options o = serverOptions(release.dir);
  o.requestTimeout = 1500ms;
  Running server(o);
  // Each client keeps every single read quick; only a deadline for the whole head ends them.
  struct Case {
    const char* what;
    bool tls;
    std::string dribble;  // sent one byte every 100 ms, far longer than the deadline
  };
  const Case cases[] = {
      {"a head one byte at a time", true,
       "GET /versions HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a')},
      {"a kept-alive connection that never sends its next head", true, ""},
      {"a connection that never says hello", false, ""},
      {"a TLS hello one byte at a time", false, std::string(200, '\x16')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConnection conn(server.port, "", c.tls);
    ASSERT_TRUE(conn.ok()) << conn.error();
    if (std::string(c.what).find("kept-alive") != std::string::npos) {
      ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      EXPECT_EQ(conn.readReply().status, 404);
    }
    auto start = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < c.dribble.size() && !closed; ++i) {
      conn.send(std::string(1, c.dribble[i]));
      std::this_thread::sleep_for(100ms);
      closed = conn.closedByPeer();
    }
    if (!closed) closed = closedWithin(conn, 10s);
    EXPECT_TRUE(closed);
    // Closed by the deadline, long before the client was done.
    EXPECT_LT(Clock::now() - start, 10s);
  }
  EXPECT_NE(log.text().find(" GET /versions 408 0 "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("head not complete in time"), std::string::npos) << log.text();
  // Nothing was held: the server still answers at once.
  EXPECT_EQ(sendRaw(server.port, rawRequest("POST", "/versions", kVersionsRequestBody)).status,
            200);
}

TEST(DistServerLimits, HeadsAndBodiesOutsideTheLimitsAreRefused) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Running server(serverOptions(release.dir));
  const std::string body = kVersionsRequestBody;
  const std::string len = std::to_string(body.size());
  auto fields = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
    return s;
  };
  auto chunked = [](const std::string& b, size_t piece) {
    std::string s;
    for (size_t i = 0; i < b.size(); i += piece) {
      std::string part = b.substr(i, piece);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", part.size());
      s += std::string(size) + "\r\n" + part + "\r\n";
    }
    return s + "0\r\n\r\n";
  };
  const std::string post = "POST /versions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"the real request", post + "Content-Length: " + len + "\r\n\r\n" + body, 200},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 7), 200},
      {"the same length twice",
       post + "Content-Length: " + len + "\r\nContent-Length: " + len + "\r\n\r\n" + body, 200},
      {"two different lengths",
       post + "Content-Length: " + len + "\r\nContent-Length: 5\r\n\r\n" + body, 400},
      {"two lengths in one field", post + "Content-Length: " + len + ", 5\r\n\r\n" + body, 400},
      {"a length and a chunked body",
       post + "Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(body, 7),
       400},
      {"a chunked body and a length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n\r\n" +
           chunked(body, 7),
       400},
      {"a transfer coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + body,
       400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked(body, 7),
       400},
      {"a body over the limit", post + "Content-Length: 4097\r\n\r\n" + std::string(4097, ' '),
       413},
      {"a chunked body over the limit in small chunks",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(5000, ' '), 100), 413},
      {"one chunk over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(4097, ' '), 5000), 413},
      {"a bad chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body, 400},
      {"50 header fields",
       "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields(48) + "\r\n", 404},
      {"51 header fields",
       "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields(49) + "\r\n", 431},
      {"one header field of 9 KiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(9 * 1024, 'a') + "\r\n\r\n",
       431},
      {"a head over 8 KiB in many fields",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(3000, 'a') +
           "\r\nX-B: " + std::string(3000, 'b') + "\r\nX-C: " + std::string(3000, 'c') + "\r\n\r\n",
       431},
      {"a control byte in the target", "GET /x\x01y HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"no request line at all", "\x01\x02\x03\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConnection conn(server.port);
    ASSERT_TRUE(conn.ok());
    conn.send(c.request);
    auto r = conn.readReply();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, kVersionsAnswer);
    }
    // A refused request ends its connection (a TLS close follows the answer): what follows
    // cannot be read in step.
    if (c.status == 400 || c.status == 413 || c.status == 431) {
      EXPECT_EQ(conn.readSome(), "");
    }
  }
  EXPECT_NE(log.text().find(" GET /x%01y 400 "), std::string::npos) << log.text();
}

TEST(DistServerLimits, ABodyIsNeverReadAsTheNextRequest) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Running server(serverOptions(release.dir));
  TlsConnection conn(server.port);
  // A GET that carries a body which looks like a request of its own.
  std::string hidden = "POST /versions HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                       std::to_string(kVersionsRequestBody.size()) + "\r\n\r\n" +
                       kVersionsRequestBody;
  ASSERT_TRUE(conn.send("GET " + testsupport::componentTarget("binaudio") +
                        " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                        std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
  auto first = conn.readReply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, release.files["binaudio"]);
  // The next request on the connection is the next one the client sends, not the body.
  ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(conn.readReply().status, 404);
  EXPECT_EQ(log.text().find("POST /versions"), std::string::npos) << log.text();
}

TEST(DistServerLimits, AChunkedFloodIsRefusedWithoutBeingRead) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Running server(serverOptions(release.dir));
  TlsConnection conn(server.port);
  ASSERT_TRUE(conn.send(
      "POST /versions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Up to 200 MB in chunks of 1000 bytes, for as long as the server takes them.
  std::string chunk = "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  std::string piece;
  for (int i = 0; i < 64; ++i) piece += chunk;
  size_t sent = 0;
  while (sent < 200u * 1000 * 1000 && conn.send(piece) && !conn.closedByPeer()) {
    sent += piece.size();
  }
  auto r = conn.readReply();
  EXPECT_EQ(r.status, 413);
  // What the server took is what sits in socket buffers, nowhere near the flood.
  EXPECT_LT(sent, 20u * 1000 * 1000);
}

TEST(DistServerLimits, EachClientAddressHoldsAFewConnectionsAtMost) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Options o = serverOptions(release.dir);
  o.maxPerClient = 4;
  Running server(o);
  std::vector<std::unique_ptr<TlsConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<TlsConnection>(server.port, "127.0.4.1"));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(testsupport::eventually([&] { return server.server().openConnections() == 4; }));
  // A fifth from that address is closed at once; other clients are served.
  TlsConnection fifth(server.port, "127.0.4.1", true, 5s);
  EXPECT_FALSE(fifth.ok());
  EXPECT_EQ(sendRaw(server.port, rawRequest("POST", "/versions", kVersionsRequestBody)).status,
            200);
  TlsConnection other(server.port, "127.0.4.2");
  EXPECT_TRUE(other.ok());
  // A connection that ends makes room for that client again.
  held.pop_back();
  ASSERT_TRUE(testsupport::eventually([&] {
    TlsConnection again(server.port, "127.0.4.1", true, 5s);
    return again.ok();
  }));
}

TEST(DistServerLimits, AFullServerClosesTheLongestWaitingConnectionButNeverADownload) {
  ReleaseFolder release(3 * 1024 * 1024);
  testsupport::StderrCapture log;
  Options o = serverOptions(release.dir);
  o.maxConnections = 6;
  o.rate = 64 * 1024;  // downloads that last
  Running server(o);
  // Six idle connections, oldest first, each from its own address.
  std::vector<std::unique_ptr<TlsConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(
        std::make_unique<TlsConnection>(server.port, "127.0.5." + std::to_string(i + 1)));
    ASSERT_TRUE(idle.back()->ok());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return server.server().openConnections() == 6; }));
  // A player still gets an answer: the oldest idle connection made room.
  EXPECT_EQ(sendRaw(server.port, rawRequest("POST", "/versions", kVersionsRequestBody)).status,
            200);
  EXPECT_TRUE(closedWithin(*idle[0], 5s));
  EXPECT_FALSE(idle[5]->closedByPeer());
  idle.clear();
  ASSERT_TRUE(testsupport::eventually([&] { return server.server().openConnections() == 0; }));

  // Six downloads under way: nothing is waiting, so a newcomer is refused and the downloads go on.
  std::vector<std::unique_ptr<TlsConnection>> downloads;
  for (int i = 0; i < 6; ++i) {
    downloads.push_back(
        std::make_unique<TlsConnection>(server.port, "127.0.6." + std::to_string(i + 1)));
    ASSERT_TRUE(
        downloads.back()->send(rawRequest("GET", testsupport::componentTarget("binasset_4k"))));
    EXPECT_FALSE(downloads.back()->readSome().empty());  // the transfer has begun
  }
  TlsConnection newcomer(server.port, "127.0.7.1", true, 5s);
  EXPECT_FALSE(newcomer.ok());
  for (auto& d : downloads) {
    EXPECT_FALSE(d->closedByPeer());
    EXPECT_FALSE(d->readSome().empty());
  }
}

TEST(DistServerLimits, OnlyRegularFilesAreOpenedAndAFifoFailsAtOnce) {
  ReleaseFolder release;
  testsupport::StderrCapture log;
  Running server(serverOptions(release.dir));
  const std::string d = release.dir + "/";
  auto versions = [&] {
    TlsConnection c(server.port, "", true, 5s);  // a blocked open would show as no answer
    c.send(rawRequest("POST", "/versions", kVersionsRequestBody));
    return c.readReply();
  };
  auto get = [&](const std::string& target) {
    TlsConnection c(server.port, "", true, 5s);
    c.send(rawRequest("GET", target));
    return c.readReply();
  };
  const std::string sigTarget = testsupport::componentTarget("updater") + ".sig";

  unlink((d + "versions.json").c_str());
  ASSERT_EQ(mkfifo((d + "versions.json").c_str(), 0644), 0);
  EXPECT_EQ(versions().status, 500);
  unlink((d + "versions.json").c_str());
  mkdir((d + "versions.json").c_str(), 0755);
  EXPECT_EQ(versions().status, 500);
  rmdir((d + "versions.json").c_str());
  writeFile(d + "versions.json", testsupport::kReleaseVersionsJson);
  EXPECT_EQ(versions().body, kVersionsAnswer);

  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    int status;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& p) { writeFile(p, "sig\n"); }, 200},
      {"absent", [](const std::string&) {}, 404},
      {"a symbolic link",
       [&](const std::string& p) { symlink((release.tmp / "secret.txt").c_str(), p.c_str()); },
       404},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, 500},
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0755); }, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& file : {std::string("binaudio.exe"), std::string("updater.exe.sig")}) {
      SCOPED_TRACE(file);
      std::string path = d + file;
      std::filesystem::remove_all(path);
      c.make(path);
      auto r = get("/distribution-windows/quillmere/" + file);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r.body, "sig\n");
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      }
      std::filesystem::remove_all(path);
    }
  }
  EXPECT_NE(log.text().find("binaudio.exe: not a regular file"), std::string::npos) << log.text();
  EXPECT_EQ(sigTarget, "/distribution-windows/quillmere/updater.exe.sig");
}

}  // namespace
