// The Windows HTTPS client's parts asked for at once (getRanges), against the loopback test server
// (started by run-with-server, which passes its ports), which tells what it met: every byte of
// every part, several parts under way at once and never more than asked, connections kept from
// one part to the next, a part cut by the server told as a read error while the others complete,
// the callbacks one at a time on the calling thread, and a stop that ends every part at once, a
// part stalled on a silent server included.

#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "net/https_client.h"

namespace {

using namespace quill;
using Kind = HttpsOutcome::Kind;

std::string trustedBase;

// Byte i of the server's files.
char patternByte(uint64_t i) {
  return static_cast<char>('a' + (i * 7 + i / 251) % 26);
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Complete:
      return "complete";
    case Kind::NoResponse:
      return "no response";
    case Kind::ReadError:
      return "read error";
    case Kind::Stopped:
      return "stopped";
  }
  return "?";
}

// What getRanges handed over for each part, and how: on which threads, and whether two callbacks
// ever ran at once.
struct Received {
  std::vector<int> heads;
  std::vector<HttpsHead> head;
  std::vector<std::string> body;
  bool dataBeforeHead = false;
  bool elsewhere = false;  // a callback on another thread than the caller's
  bool overlapped = false;
  std::atomic<int> inside{0};

  explicit Received(size_t parts) : heads(parts), head(parts), body(parts) {}

  // Runs around each callback.
  template <typename F>
  bool enter(F&& f) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (GetCurrentThreadId() != caller) elsewhere = true;
    bool answer = f();
    inside.fetch_sub(1);
    return answer;
  }
  const DWORD caller = GetCurrentThreadId();
};

// "<requests> <connections> <most at once>" that the server met in one run.
struct Seen {
  int requests = -1;
  int connections = -1;
  int mostInFlight = -1;
};

Seen seenBy(HttpsClient& client, const std::string& run) {
  std::string text;
  HttpsOutcome outcome = client.get(
      trustedBase + "/parts-seen?run=" + run, [](const HttpsHead&) { return true; },
      [&](const char* data, size_t size) {
        text.append(data, size);
        return true;
      });
  CHECK_MSG(outcome.kind == Kind::Complete, outcome.error);
  Seen seen;
  std::istringstream(text) >> seen.requests >> seen.connections >> seen.mostInFlight;
  return seen;
}

// 40 parts of a file of a few MiB, 6 under way at once; the server cuts part 17 halfway.
void manyPartsOverKeptConnections() {
  HttpsClient client{HttpsOptions{}};
  const uint64_t size = 4 * 1024 * 1024 + 12345;
  const size_t count = 40;
  const size_t inFlight = 6;
  const size_t cutPart = 17;
  std::vector<HttpsPart> parts;
  for (size_t i = 0; i < count; ++i) {
    parts.push_back({size * i / count, size * (i + 1) / count - 1});
  }
  const std::string run = "many";
  const std::string url = trustedBase + "/parts?size=" + std::to_string(size) + "&run=" + run +
                          "&hold=" + std::to_string(inFlight) +
                          "&cut=" + std::to_string(parts[cutPart].from);
  const std::string etag = "\"p-" + std::to_string(size) + "\"";
  Received got(count);
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      url, parts, etag, inFlight,
      [&](size_t part, const HttpsHead& head) {
        return got.enter([&] {
          ++got.heads[part];
          got.head[part] = head;
          return true;
        });
      },
      [&](size_t part, const char* data, size_t n) {
        return got.enter([&] {
          if (got.heads[part] == 0) got.dataBeforeHead = true;
          got.body[part].append(data, n);
          return true;
        });
      });
  CHECK_EQ(outcomes.size(), count);
  for (size_t i = 0; i < count && i < outcomes.size(); ++i) {
    const HttpsPart& p = parts[i];
    const uint64_t length = p.to - p.from + 1;
    const std::string name = "part " + std::to_string(i) + ": ";
    CHECK_MSG(outcomes[i].kind == (i == cutPart ? Kind::ReadError : Kind::Complete),
              name + kindName(outcomes[i].kind) + " " + outcomes[i].error);
    CHECK_EQ(got.heads[i], 1);
    CHECK_EQ(got.head[i].status, 206);
    CHECK_EQ(got.head[i].contentRange, "bytes " + std::to_string(p.from) + "-" +
                                           std::to_string(p.to) + "/" + std::to_string(size));
    // Every byte where it belongs; the cut part's, as far as they came.
    const std::string& body = got.body[i];
    bool right = i == cutPart ? body.size() < length : body.size() == length;
    for (size_t k = 0; right && k < body.size(); ++k) right = body[k] == patternByte(p.from + k);
    CHECK_MSG(right, name + std::to_string(body.size()) + " of " + std::to_string(length) +
                         " bytes, or not the file's");
  }
  std::printf("the cut part: %s (%zu bytes handed over)\n", outcomes[cutPart].error.c_str(),
              got.body[cutPart].size());
  CHECK(!got.dataBeforeHead);
  CHECK(!got.elsewhere);
  CHECK(!got.overlapped);

  // The server saw every part asked for once, as many at once as asked for and no more, over
  // kept connections: one each for the parts under way, and one in place of the cut one.
  Seen seen = seenBy(client, run);
  std::printf("server: %d requests over %d connections, at most %d at once\n", seen.requests,
              seen.connections, seen.mostInFlight);
  CHECK_EQ(seen.requests, static_cast<int>(count));
  CHECK_EQ(seen.mostInFlight, static_cast<int>(inFlight));
  CHECK_MSG(
      seen.connections >= static_cast<int>(inFlight) &&
          seen.connections <= static_cast<int>(inFlight) + 1,
      std::to_string(seen.connections) + " connections for " + std::to_string(count) + " parts");

  // No more than kMaxConnectionsPerOrigin at once, whatever is asked (the server holds its
  // answers until that many are under way), over the connections kept from the run above and as
  // many new ones as it lacks.
  const std::string wide = trustedBase + "/parts?size=" + std::to_string(size) +
                           "&run=wide&hold=" + std::to_string(kMaxConnectionsPerOrigin);
  std::vector<HttpsOutcome> all = client.getRanges(
      wide, parts, etag, 100, [](size_t, const HttpsHead&) { return true; },
      [](size_t, const char*, size_t) { return true; });
  int complete = 0;
  for (const HttpsOutcome& o : all) complete += o.kind == Kind::Complete;
  CHECK_EQ(complete, static_cast<int>(count));
  seen = seenBy(client, "wide");
  std::printf("100 asked for: at most %d at once over %d connections\n", seen.mostInFlight,
              seen.connections);
  CHECK_EQ(seen.mostInFlight, static_cast<int>(kMaxConnectionsPerOrigin));
  CHECK_EQ(seen.connections, static_cast<int>(kMaxConnectionsPerOrigin));

  CHECK(client.getRanges(url, {}, etag, inFlight, nullptr, nullptr).empty());
}

// Part 0 sends 1000 bytes and then nothing; part 1 comes once they are sent, slowly, and its first
// piece after part 0's bytes were handed over is refused. Every part ends stopped at once: part 0,
// with nothing held, would otherwise wait for its server until it gives up (a read error, 30 s
// on), and parts 2 and 3 are never begun.
void aStopEndsEveryPart() {
  HttpsClient client{HttpsOptions{}};
  const uint64_t size = 400000;
  const std::vector<HttpsPart> parts = {
      {0, 99999}, {100000, 199999}, {200000, 299999}, {300000, size - 1}};
  const std::string url = trustedBase + "/parts?size=" + std::to_string(size) + "&run=stop&stall=0";
  Received got(parts.size());
  int afterStop = 0;
  bool stoppedOnce = false;
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      url, parts, "\"p-" + std::to_string(size) + "\"", 2,
      [&](size_t part, const HttpsHead&) {
        return got.enter([&] {
          afterStop += stoppedOnce;
          ++got.heads[part];
          return true;
        });
      },
      [&](size_t part, const char* data, size_t n) {
        return got.enter([&] {
          afterStop += stoppedOnce;
          got.body[part].append(data, n);
          if (part != 1 || got.body[0].size() < 1000) return true;
          stoppedOnce = true;
          return false;
        });
      });
  CHECK_EQ(outcomes.size(), parts.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    CHECK_MSG(
        outcomes[i].kind == Kind::Stopped,
        "part " + std::to_string(i) + ": " + kindName(outcomes[i].kind) + " " + outcomes[i].error);
  }
  CHECK_EQ(afterStop, 0);
  CHECK(stoppedOnce);
  CHECK_EQ(got.body[0].size(), size_t{1000});
  CHECK_EQ(got.heads[1], 1);
  CHECK_EQ(got.heads[2] + got.heads[3], 0);
  CHECK(!got.elsewhere);
  CHECK(!got.overlapped);
  Seen seen = seenBy(client, "stop");
  CHECK_EQ(seen.requests, 2);
}

// Several parts asked for in one request, and the multipart/byteranges answer read back into them
// by the reader that the Linux client uses: every byte where it belongs, fewer requests than parts,
// and the origin still asked for several. A server that refuses several ranges (416) gets single
// ones for the rest of the run, and rangesPerRequest says so.
void severalRangesInOneRequest() {
  const uint64_t size = 200000;
  std::vector<HttpsPart> parts;
  for (uint64_t i = 0; i < 24; ++i) parts.push_back({i * 8000 + 100, i * 8000 + 2099});
  {
    HttpsClient client{HttpsOptions{}};
    const std::string url = trustedBase + "/ranges?size=" + std::to_string(size) + "&run=several";
    Received got(parts.size());
    std::vector<HttpsOutcome> outcomes = client.getRanges(
        url, parts, "\"r-" + std::to_string(size) + "\"", 2,
        [&](size_t part, const HttpsHead& head) {
          return got.enter([&] {
            ++got.heads[part];
            got.head[part] = head;
            return true;
          });
        },
        [&](size_t part, const char* data, size_t n) {
          return got.enter([&] {
            got.body[part].append(data, n);
            return true;
          });
        });
    CHECK_EQ(outcomes.size(), parts.size());
    for (size_t i = 0; i < parts.size() && i < outcomes.size(); ++i) {
      const HttpsPart& p = parts[i];
      const std::string name = "part " + std::to_string(i) + ": ";
      CHECK_MSG(outcomes[i].kind == Kind::Complete,
                name + kindName(outcomes[i].kind) + " " + outcomes[i].error);
      CHECK_EQ(got.heads[i], 1);
      CHECK_EQ(got.head[i].contentRange, "bytes " + std::to_string(p.from) + "-" +
                                             std::to_string(p.to) + "/" + std::to_string(size));
      bool right = got.body[i].size() == p.to - p.from + 1;
      for (size_t k = 0; right && k < got.body[i].size(); ++k)
        right = got.body[i][k] == patternByte(p.from + k);
      CHECK_MSG(right, name + std::to_string(got.body[i].size()) + " bytes, or not the file's");
    }
    CHECK(!got.elsewhere);
    CHECK(!got.overlapped);
    std::string seen;
    client.get(
        trustedBase + "/ranges-seen?run=several", [](const HttpsHead&) { return true; },
        [&](const char* data, size_t n) { return seen.append(data, n), true; });
    int requests = 0;
    int several = 0;
    std::istringstream(seen) >> requests >> several;
    std::printf("%zu parts: %d requests, %d of them for several ranges\n", parts.size(), requests,
                several);
    CHECK_MSG(several >= 1 && requests < static_cast<int>(parts.size()), seen);
    CHECK(client.rangesPerRequest(url) > 1);
  }
  {
    HttpsClient client{HttpsOptions{}};
    const std::string url =
        trustedBase + "/parts?size=" + std::to_string(size) + "&run=refused&hold=1";
    std::vector<HttpsOutcome> outcomes = client.getRanges(
        url, parts, "\"p-" + std::to_string(size) + "\"", 2,
        [](size_t, const HttpsHead&) { return true; },
        [](size_t, const char*, size_t) { return true; });
    int complete = 0;
    for (const HttpsOutcome& o : outcomes) complete += o.kind == Kind::Complete;
    CHECK_EQ(complete, static_cast<int>(parts.size()));
    CHECK_EQ(client.rangesPerRequest(url), size_t{1});
    CHECK_EQ(client.rangesPerRequest(), size_t{1});
  }
}

// A server that takes connections and never says a word: once a part has failed to reach it, no
// other is begun (each worker would wait out a time-out for every part it takes, one after
// another); the parts not begun fail as that one did.
void nothingBegunOnceTheServerCouldNotBeReached() {
  HttpsClient plain{HttpsOptions{}};
  auto text = [&](const std::string& path) {
    std::string got;
    HttpsOutcome o = plain.get(
        trustedBase + path, [](const HttpsHead&) { return true; },
        [&](const char* data, size_t size) {
          got.append(data, size);
          return true;
        });
    CHECK_MSG(o.kind == Kind::Complete, o.error);
    return got;
  };
  const std::string port = text("/silent-port");
  const int before = std::atoi(text("/silent-seen").c_str());
  HttpsOptions options;
  options.connectTimeout = std::chrono::milliseconds(1000);
  options.stallTimeout = std::chrono::seconds(1);
  HttpsClient client{options};
  std::vector<HttpsPart> parts;
  for (uint64_t i = 0; i < 20; ++i) parts.push_back({i * 2000, i * 2000 + 999});
  const size_t inFlight = 4;
  int told = 0;
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      "https://localhost:" + port + "/f", parts, "\"v1\"", inFlight,
      [&](size_t, const HttpsHead&) { return ++told, true; },
      [&](size_t, const char*, size_t) { return ++told, true; });
  const int connections = std::atoi(text("/silent-seen").c_str()) - before;
  std::printf("a silent server: %d connections for %zu parts, %zu in flight\n", connections,
              parts.size(), inFlight);
  CHECK_EQ(told, 0);
  CHECK_MSG(connections >= 1 && connections <= static_cast<int>(inFlight),
            std::to_string(connections) + " connections");
  CHECK_EQ(outcomes.size(), parts.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    CHECK_MSG(outcomes[i].kind == Kind::NoResponse,
              "part " + std::to_string(i) + ": " + kindName(outcomes[i].kind));
  }
}

// What the system says of HTTP/2 (for the record: the client asks for it and goes on without).
void reportHttp2() {
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  BOOL taken = WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  DWORD error = taken ? 0 : GetLastError();
  std::printf("WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL: %s (error %lu)\n", taken ? "taken" : "refused",
              static_cast<unsigned long>(error));
  WinHttpCloseHandle(session);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: https_ranges_win_test <https port> <http port> <untrusted https port>\n");
    return 2;
  }
  // Wine does not match IP addresses in certificates: the server is reached by name.
  trustedBase = std::string("https://localhost:") + argv[argc - 3];
  reportHttp2();
  manyPartsOverKeptConnections();
  aStopEndsEveryPart();
  severalRangesInOneRequest();
  nothingBegunOnceTheServerCouldNotBeReached();
  return wintest::finish("https_ranges_win_test");
}
