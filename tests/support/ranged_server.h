#pragma once
// A file served as a server that honours Range serves it (206 with the rest of the file when the
// request's If-Range names the version held, 200 with the whole file otherwise, 416 past its end),
// on a ScriptedTlsServer, with answers cut or stalled where a test says and lies where it wants
// them, for the resumption tests.
//
//   testsupport::RangedServer server({body, "\"v1\""});
//   server.plan({RangedServer::cutAt(body.size() * 4 / 10)});  // the first answer is cut at 40 %
//   ... download server.url("/x") ...
//   server.heads()[1]  // "GET /x ... Range: bytes=...-"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scripted_tls_server.h"

namespace testsupport {

// The value of a header in a request head (its name's letter case ignored); none when absent.
std::optional<std::string> requestHeader(const std::string& head, const std::string& name);
// Where the request's "Range: bytes=N-" starts; none without one.
std::optional<uint64_t> rangeStart(const std::string& head);

// One version of a file as the server holds it.
struct ServedFile {
  std::string body;
  std::string etag = {};          // sent with every answer when not empty
  std::string lastModified = {};  // likewise
  std::string date = {};          // the answers' Date; empty: the time each is made, as servers do
};

class RangedServer {
 public:
  // What becomes of one answer.
  struct Plan {
    std::optional<uint64_t> cut;  // the connection ends (no close_notify) at this byte of the file
    bool stall = false;           // at the cut, nothing more is sent (until the server stops)
  };
  static Plan cutAt(uint64_t offset) { return {offset, false}; }
  static Plan stallAt(uint64_t offset) { return {offset, true}; }
  static Plan whole() { return {}; }

  explicit RangedServer(ServedFile file);
  RangedServer(const RangedServer&) = delete;
  RangedServer& operator=(const RangedServer&) = delete;

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  // The plans of the next answers, one each, in order; answers beyond them are whole.
  void plan(std::vector<Plan> plans);
  // Serves another version of the file from now on.
  void serve(ServedFile file);
  // Answers the next requests with what liar makes of their heads instead (none: the honest
  // answer); liar is called with the file served and the head, under the server's lock (it must
  // not call the server back).
  void lie(std::function<std::optional<std::vector<Step>>(const ServedFile&, const std::string&)>);
  std::vector<std::string> heads() const { return server_.heads(); }
  // Body bytes of the file sent in all.
  uint64_t bodyBytesSent() const;

  // The honest answer to head for file, cut as plan says; bodyBytes gets the body bytes it sends.
  static std::vector<Step> answer(const ServedFile& file, const std::string& head, const Plan& plan,
                                  uint64_t& bodyBytes);

 private:
  std::vector<Step> respond(const std::string& head);

  mutable std::mutex mutex_;
  ServedFile file_;
  std::deque<Plan> plans_;
  std::function<std::optional<std::vector<Step>>(const ServedFile&, const std::string&)> liar_;
  uint64_t sent_ = 0;
  ScriptedTlsServer server_;
};

}  // namespace testsupport
