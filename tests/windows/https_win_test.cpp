// The Windows HTTPS client against loopback servers (started by run-with-server, which passes
// their ports): a good download in bounded pieces, records gathered into full pieces and a slow
// link's bytes handed over as they come, redirects followed over https only and at most ten, an
// untrusted certificate refused, failures before the head told from failures in the body, the
// version answer taken in any framing, heads that cannot tell where their body ends refused.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/letter_pattern.h"
#include "check.h"
#include "net/https_client.h"
#include "update/version_client.h"

namespace {

using namespace quill;
using Kind = HttpsOutcome::Kind;

std::string trustedBase, plainBase, untrustedBase;

struct Got {
  HttpsOutcome outcome;
  int heads = 0;
  HttpsHead head;
  std::string body;
  size_t largestPiece = 0;
  size_t pieces = 0;
};

Got fetch(HttpsClient& client, const std::string& url, std::chrono::milliseconds timeLimit = {}) {
  Got got;
  got.outcome = client.get(
      url,
      [&](const HttpsHead& h) {
        ++got.heads;
        got.head = h;
        return true;
      },
      [&](const char* data, size_t size) {
        got.body.append(data, size);
        got.largestPiece = std::max(got.largestPiece, size);
        ++got.pieces;
        return true;
      },
      timeLimit);
  return got;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

void goodDownloads(HttpsClient& client) {
  Got got = fetch(client, trustedBase + "/file?size=300000");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK_EQ(got.heads, 1);
  CHECK_EQ(got.head.status, 200);
  CHECK_EQ(got.head.statusText, std::string("200 OK"));
  CHECK(got.head.contentLength.has_value());
  CHECK_EQ(got.head.contentLength.value_or(0), uint64_t{300000});
  CHECK(got.body == testsupport::letterPatternBytes(300000));
  CHECK(got.largestPiece > 0 && got.largestPiece <= kHttpsPieceSize);

  // No declared length (chunked): the end of the body cannot be proven here, even when it comes.
  got = fetch(client, trustedBase + "/chunked?size=100000");
  CHECK_MSG(got.outcome.kind == Kind::ReadError, got.outcome.error);
  CHECK(!got.head.contentLength.has_value());
  CHECK_MSG(contains(got.outcome.error, "declared no length (chunked encoding)"),
            got.outcome.error);

  got = fetch(client, trustedBase + "/status/404");
  CHECK(got.outcome.kind == Kind::Complete);
  CHECK_EQ(got.head.statusText, std::string("404 Not Found"));
  CHECK_EQ(got.body, std::string("status body"));

  std::string answer;
  HttpsOutcome posted = client.post(
      trustedBase + "/echo", R"({"updater":"1.0.0"})", "application/json",
      [](const HttpsHead&) { return true; },
      [&](const char* data, size_t size) {
        answer.append(data, size);
        return true;
      });
  CHECK_MSG(posted.kind == Kind::Complete, posted.error);
  CHECK_EQ(answer, std::string(R"(application/json|{"updater":"1.0.0"})"));
}

void redirects(HttpsClient& client) {
  Got got = fetch(client, trustedBase + "/redirect?to=%2Ffile%3Fsize%3D10");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK_EQ(got.body, testsupport::letterPatternBytes(10));

  got = fetch(client, trustedBase + "/hops/10");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK_EQ(got.body, std::string("arrived"));

  got = fetch(client, trustedBase + "/hops/11");
  CHECK(got.outcome.kind == Kind::NoResponse);
  CHECK_EQ(got.heads, 0);
  CHECK_MSG(contains(got.outcome.error, "redirect"), got.outcome.error);

  // The http server would answer: the client must not ask it. (The test server wants the whole
  // target of its redirect percent-encoded.)
  std::string target = plainBase + "/file?size=10";
  got = fetch(client, trustedBase + "/redirect?to=" + plainBase + "%2Ffile%3Fsize%3D10");
  CHECK(got.outcome.kind == Kind::NoResponse);
  CHECK_EQ(got.heads, 0);
  CHECK_EQ(got.body, std::string(""));
  CHECK_MSG(contains(got.outcome.error, "http://"), got.outcome.error);

  got = fetch(client, target);
  CHECK(got.outcome.kind == Kind::NoResponse);
  CHECK_EQ(got.heads, 0);
}

void unverifiableServers(HttpsClient& client) {
  std::string url = untrustedBase + "/file?size=10";
  Got got = fetch(client, url);
  CHECK(got.outcome.kind == Kind::NoResponse);
  CHECK_EQ(got.heads, 0);
  CHECK_EQ(got.body, std::string(""));
  CHECK_MSG(contains(got.outcome.error, "GET " + url + ": "), got.outcome.error);
  std::printf("untrusted certificate: %s\n", got.outcome.error.c_str());
}

void failuresBeforeAndInTheBody() {
  HttpsOptions options;
  options.stallTimeout = std::chrono::seconds(1);
  HttpsClient client(options);
  struct Case {
    std::string url;
    Kind kind;
    std::string body;
  };
  const Case cases[] = {
      {"https://localhost:1/x", Kind::NoResponse, ""},
      {trustedBase + "/stall-head", Kind::NoResponse, ""},
      {trustedBase + "/cut", Kind::ReadError, testsupport::letterPatternBytes(50000)},
      {trustedBase + "/stall-body", Kind::ReadError, "abc"},
  };
  for (const Case& c : cases) {
    Got got = fetch(client, c.url);
    CHECK_MSG(got.outcome.kind == c.kind, c.url + " -> " + got.outcome.error);
    CHECK_EQ(got.heads, c.kind == Kind::ReadError ? 1 : 0);
    CHECK_MSG(got.body == c.body, c.url + ": " + std::to_string(got.body.size()) + " bytes");
    CHECK(!got.outcome.error.empty());
  }
}

// Nothing counts as a whole body unless its end is proven; slow transfers and long requests end.
void provenEndsAndLimits() {
  HttpsOptions options;
  options.stallTimeout = std::chrono::seconds(1);
  HttpsClient client(options);
  struct Case {
    std::string url;
    std::chrono::milliseconds timeLimit;
    Kind kind;
    int heads;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      // WinHTTP tells neither a clean end of the connection nor a chunked body's end from a cut:
      // only bodies of a declared length are taken.
      {trustedBase + "/no-length?size=100000&clean=1", {}, Kind::ReadError, 1},
      {trustedBase + "/no-length?size=100000&clean=0", {}, Kind::ReadError, 1},
      {trustedBase + "/chunked-cut", {}, Kind::ReadError, 1},
      {trustedBase + "/trickle", {}, Kind::ReadError, 1},
      {trustedBase + "/stall-head", milliseconds(500), Kind::NoResponse, 0},
      {trustedBase + "/cut", {}, Kind::ReadError, 1},
  };
  for (const Case& c : cases) {
    Got got = fetch(client, c.url, c.timeLimit);
    CHECK_MSG(got.outcome.kind == c.kind, c.url + " -> " + got.outcome.error);
    CHECK_EQ(got.heads, c.heads);
    CHECK_MSG(contains(got.outcome.error, "GET " + c.url + ": "), got.outcome.error);
    std::printf("%s: %s\n", c.url.c_str(), got.outcome.error.c_str());
  }
  // A time limit also ends a body that is still arriving, whatever the stall time-out.
  HttpsClient patient{HttpsOptions{}};
  Got got = fetch(patient, trustedBase + "/stall-body", milliseconds(1500));
  CHECK_MSG(got.outcome.kind == Kind::ReadError, got.outcome.error);
  CHECK_MSG(contains(got.outcome.error, "time limit"), got.outcome.error);
  got = fetch(patient, trustedBase + "/stall-head", milliseconds(500));
  CHECK_MSG(contains(got.outcome.error, "time limit"), got.outcome.error);
  // A declared empty body is whole (whether it may stand for a component is the job's business).
  got = fetch(patient, trustedBase + "/file?size=0");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK_EQ(got.body, std::string(""));
}

// What arrives is gathered into pieces of 32 KiB, and the end of the body hands over the rest.
// The first piece's receiver is slow, so everything after it is waiting by the time it returns:
// the later pieces are full but the last. The first may be smaller, handed over when it fell due.
// Under Wine every TLS record (16 KiB at most) is a read of its own through WinHTTP's worker, and
// held bytes fall due within a frame: on a busy machine a read can come after that, and one piece
// is handed over short. A client that did not gather would hand over a piece a record, about
// twice as many pieces; so the pieces may be at most a quarter more than the full ones would be,
// three in four of them full.
void gathersFullPieces(HttpsClient& client) {
  for (size_t size : {size_t{40000}, size_t{300000}}) {
    std::string url = trustedBase + "/file?size=" + std::to_string(size);
    std::string body;
    std::vector<size_t> pieces;
    HttpsOutcome outcome = client.get(
        url, [](const HttpsHead&) { return true; },
        [&](const char* data, size_t n) {
          if (pieces.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
          body.append(data, n);
          pieces.push_back(n);
          return true;
        });
    CHECK_MSG(outcome.kind == Kind::Complete, url + " -> " + outcome.error);
    CHECK(body == testsupport::letterPatternBytes(size));
    if (pieces.empty()) continue;
    size_t rest = size - pieces.front();
    size_t fullPieces = (rest + kHttpsPieceSize - 1) / kHttpsPieceSize;
    std::string seen;
    for (size_t p : pieces) seen += std::to_string(p) + " ";
    size_t later = pieces.size() - 1;
    size_t full =
        static_cast<size_t>(std::count(pieces.begin() + 1, pieces.end(), size_t{kHttpsPieceSize}));
    bool noneLarger = std::all_of(pieces.begin(), pieces.end(),
                                  [](size_t p) { return p > 0 && p <= kHttpsPieceSize; });
    CHECK_MSG(noneLarger, url + ": " + seen);
    CHECK_MSG(later <= fullPieces + fullPieces / 4, url + ": " + seen);
    CHECK_MSG(4 * full >= 3 * (fullPieces - (rest % kHttpsPieceSize != 0 ? 1 : 0)),
              url + ": " + seen);
  }
}

// A byte every 250 ms comes as pieces of its own: held bytes are handed over within a frame while
// the client waits for more, not when more come or the body ends. (A receiver held up by the
// machine for longer than that may see two at once: hence the margin, and bytes a quarter of a
// second apart, since Wine's threads on a busy machine were seen to wake 100 ms late; handing
// bytes over only as the next ones arrive would give six.)
void slowLinkHandsOverWhatCame() {
  HttpsOptions options;
  options.minSpeed = 1;
  HttpsClient client(options);
  Got got = fetch(client, trustedBase + "/drip?count=12&ms=250");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK(got.body == testsupport::letterPatternBytes(12));
  CHECK_MSG(got.pieces >= 9, std::to_string(got.pieces) + " pieces");
}

// The version answer is taken however it is framed, since its decoder refuses a text cut short;
// components (above) keep needing a declared length.
void versionAnswerInAnyFraming(HttpsClient& client) {
  RespQuillmereVersions expected;
  expected.Updater = "1.0.1";
  expected.Application = "app-2";
  expected.Binaudio = "audio-2";
  for (const char* how : {"chunked", "close"}) {
    Result<RespQuillmereVersions> got =
        getLatestVersionFrom(client, trustedBase + "/framing/" + how);
    CHECK_MSG(got.ok(), std::string(how) + ": " + got.error.value_or(""));
    CHECK_MSG(got.value == expected, how);
  }
  for (const char* how : {"chunked-cut", "close-cut"}) {
    Result<RespQuillmereVersions> got =
        getLatestVersionFrom(client, trustedBase + "/framing/" + how);
    CHECK_MSG(!got.ok(), how);
    std::printf("%s: %s\n", how, got.error.value_or("").c_str());
  }
}

// The same refusals as the curl client's: a transfer coding other than chunked alone beside a
// length, lengths that disagree or are no number. WinHTTP itself would read such a body by its
// first length.
void headsThatCannotTellTheirBodysEnd(HttpsClient& client) {
  struct Case {
    const char* name;
    std::string error;  // after "GET <url>: "
  };
  const Case cases[] = {
      {"gzip", "the answer has the transfer coding \"gzip\", and only chunked alone can be read"},
      {"two-lengths",
       "the answer declares two different lengths (Content-Length 50000 and 100000)"},
      {"not-a-number", "the answer's Content-Length \"5e4\" is not a length"},
  };
  for (const Case& c : cases) {
    const std::string url = trustedBase + "/bad-framing?case=" + c.name;
    Got got = fetch(client, url);
    CHECK_MSG(got.outcome.kind == Kind::NoResponse, c.name + (": " + got.outcome.error));
    CHECK_EQ(got.heads, 0);
    CHECK_EQ(got.body.size(), size_t{0});
    CHECK_EQ(got.outcome.error, "GET " + url + ": " + c.error);
    CHECK(got.outcome.lasting);
  }
  Got got = fetch(client, trustedBase + "/bad-framing?case=same-twice");
  CHECK_MSG(got.outcome.kind == Kind::Complete, got.outcome.error);
  CHECK_EQ(got.head.contentLength.value_or(0), uint64_t{100000});
  CHECK(got.body == testsupport::letterPatternBytes(100000));
}

void callbacksStop(HttpsClient& client) {
  int pieces = 0;
  HttpsOutcome atHead = client.get(
      trustedBase + "/file?size=1000000", [](const HttpsHead&) { return false; },
      [&](const char*, size_t) {
        ++pieces;
        return true;
      });
  CHECK(atHead.kind == Kind::Stopped);
  CHECK_EQ(pieces, 0);
  HttpsOutcome atData = client.get(
      trustedBase + "/file?size=1000000", [](const HttpsHead&) { return true; },
      [&](const char*, size_t) {
        ++pieces;
        return false;
      });
  CHECK(atData.kind == Kind::Stopped);
  CHECK_EQ(pieces, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("usage: https_win_test <https port> <http port> <untrusted https port>\n");
    return 2;
  }
  // Wine does not match IP addresses in certificates: the servers are reached by name.
  trustedBase = std::string("https://localhost:") + argv[argc - 3];
  plainBase = std::string("http://localhost:") + argv[argc - 2];
  untrustedBase = std::string("https://localhost:") + argv[argc - 1];
  HttpsClient client{HttpsOptions{}};
  goodDownloads(client);
  gathersFullPieces(client);
  slowLinkHandsOverWhatCame();
  redirects(client);
  unverifiableServers(client);
  failuresBeforeAndInTheBody();
  provenEndsAndLimits();
  callbacksStop(client);
  versionAnswerInAnyFraming(client);
  headsThatCannotTellTheirBodysEnd(client);
  return wintest::finish("https_win_test");
}
