#pragma once
// A real HTTPS server on loopback for tests (cpp-httplib with OpenSSL), with a certificate from the
// test PKI. Handlers are set per method and path while it runs; every request it receives is
// recorded.
//
//   testsupport::TestServer server;                       // an ephemeral port, trusted certificate
//   server.route("POST", "/versions", TestServer::reply(200, R"({"U":"2.0"})"));
//   quill::HttpsClient client(testsupport::testClientOptions());
//   ... client.post(server.url("/versions"), ...) ...
//   server.requests()[0].body
//
// A whole-program test gives the built updater server.origin() (see ports.h: updaterRun).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/https_client.h"

namespace testsupport {

// Client options that trust the test CA (and nothing else), with a stall time-out short enough for
// tests that make a transfer stall.
quill::HttpsOptions testClientOptions(std::chrono::seconds stallTimeout = std::chrono::seconds(2));
// The test PKI's files: "ca.pem", "server.pem", "other-server.pem", ...
std::string testPkiFile(const std::string& name);

// A request as the server received it.
struct SeenRequest {
  std::string method;
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name, letter case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The byte at a position of the pattern that replyPattern serves.
char patternByte(uint64_t index);
// The first size bytes of that pattern.
std::string patternBytes(uint64_t size);

class TestServer {
 public:
  enum class Certificate {
    Trusted,    // signed by the test CA, for localhost and 127.0.0.1
    Untrusted,  // the same names, signed by a CA that nothing trusts
  };
  struct Options {
    int port = 0;  // 0: an ephemeral port; else one of a testsupport::ReservedPort
    Certificate certificate = Certificate::Trusted;
    std::string bindHost = "127.0.0.1";
  };

  // Listens on bindHost when the constructor returns; throws std::runtime_error when it cannot.
  TestServer();
  explicit TestServer(Options options);
  // Stops.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string origin() const;
  // origin() + path
  std::string url(std::string_view path) const;

  // The handler for one method ("GET", "POST", ...) and exact path; replaces an earlier one. A
  // request that no route takes is answered 404 Not Found. May be called while requests run.
  void route(const std::string& method, const std::string& path, Handler handler);

  // Every request received so far, in arrival order (recorded before its handler runs).
  std::vector<SeenRequest> requests() const;
  void clearRequests();

  // Wakes the stalled handlers, then stops listening and waits for the server's threads. Called by
  // the destructor; once is enough.
  void stop();

  // Canned handlers.
  // The status with the body and its declared length.
  static Handler reply(int status, std::string body = {},
                       std::string contentType = "application/octet-stream");
  // Status 200, the body chunked in pieces of the given size, no declared length.
  static Handler replyChunked(std::string body, size_t piece = 1000);
  // Status 200 with size bytes of the pattern, made as they are sent (for bodies too big to hold).
  static Handler replyPattern(uint64_t size);
  // Status 200 declaring body's length, sends its first sentBeforeCut bytes, then closes.
  static Handler replyCut(std::string body, size_t sentBeforeCut);
  // A redirect to location (absolute URL, any scheme).
  static Handler redirect(std::string location, int status = 302);
  // Never answers: holds the request until stop().
  Handler stallBeforeHead();
  // Status 200 declaring declaredLength, sends prefix, then sends nothing more until stop().
  Handler stallAfter(std::string prefix, uint64_t declaredLength);

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // Waits until stop() begins.
  void waitForStop();

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<SeenRequest> requests_;
};

}  // namespace testsupport
