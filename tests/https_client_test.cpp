#include "net/https_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byteranges_body.h"
#include "dist_release.h"
#include "ports.h"
#include "ranged_server.h"
#include "scripted_tls_server.h"
#include "stall_server.h"
#include "test_server.h"

namespace {

using quill::HttpsClient;
using quill::HttpsHead;
using quill::HttpsOutcome;
using testsupport::ScriptedTlsServer;
using testsupport::Step;
using testsupport::TestServer;
using Kind = HttpsOutcome::Kind;
using namespace std::chrono_literals;

struct Got {
  HttpsOutcome outcome;
  int heads = 0;
  HttpsHead head;
  std::string body;
  std::vector<size_t> pieces;
};

// A GET, or with a range a GET of the rest of the file.
Got fetch(HttpsClient& client, const std::string& url, std::chrono::milliseconds timeLimit = {},
          const quill::HttpsRange* range = nullptr) {
  Got got;
  auto onHead = [&](const HttpsHead& head) {
    ++got.heads;
    got.head = head;
    return true;
  };
  auto onData = [&](const char* data, size_t size) {
    got.body.append(data, size);
    got.pieces.push_back(size);
    return true;
  };
  got.outcome = range ? client.getRange(url, *range, onHead, onData, timeLimit)
                      : client.get(url, onHead, onData, timeLimit);
  return got;
}

TEST(HttpsClient, StatusTextUsesTheLinePhraseOrTheStandardOne) {
  EXPECT_EQ(quill::makeStatusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(quill::makeStatusText(404, "Nope"), "404 Nope");
  EXPECT_EQ(quill::makeStatusText(200, ""), "200 OK");
  EXPECT_EQ(quill::makeStatusText(204, ""), "204 No Content");
  EXPECT_EQ(quill::makeStatusText(299, ""), "299");
}

TEST(HttpsClient, DeliversHeadAndBodyInBoundedPieces) {
  TestServer server;
  server.route("GET", "/big", TestServer::replyPattern(300000));
  server.route("GET", "/chunked", TestServer::replyChunked(testsupport::patternBytes(70000), 5000));
  server.route("GET", "/missing", TestServer::reply(404, "gone"));
  server.route("GET", "/empty", TestServer::reply(200, ""));
  HttpsClient client(testsupport::testClientOptions());

  struct Case {
    std::string path;
    int status;
    std::string statusText;
    std::optional<uint64_t> length;
    std::string body;
  };
  const Case cases[] = {
      {"/big", 200, "200 OK", 300000, testsupport::patternBytes(300000)},
      {"/chunked", 200, "200 OK", std::nullopt, testsupport::patternBytes(70000)},
      {"/missing", 404, "404 Not Found", 4, "gone"},
      {"/empty", 200, "200 OK", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Got got = fetch(client, server.url(c.path));
    EXPECT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(got.head.statusText, c.statusText);
    EXPECT_EQ(got.head.contentLength, c.length);
    EXPECT_TRUE(got.body == c.body);
    for (size_t piece : got.pieces) {
      EXPECT_GT(piece, 0u);
      EXPECT_LE(piece, quill::kHttpsPieceSize);
    }
  }
}

TEST(HttpsClient, PostsTheBodyWithItsTypeAndNoHeadersOfItsOwn) {
  TestServer server;
  server.route("POST", "/versions", TestServer::reply(200, "{}", "application/json"));
  HttpsClient client(testsupport::testClientOptions());
  std::string answer;
  HttpsOutcome outcome = client.post(
      server.url("/versions"), R"({"a":"b"})", "application/json",
      [](const HttpsHead& head) { return head.status == 200; },
      [&](const char* data, size_t size) {
        answer.append(data, size);
        return true;
      });
  ASSERT_EQ(outcome.kind, Kind::Complete) << outcome.error;
  EXPECT_EQ(answer, "{}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/versions");
  EXPECT_EQ(seen[0].body, R"({"a":"b"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), "9");
  for (const auto& [name, value] : seen[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Type" ||
                name == "Content-Length")
        << name << ": " << value;
  }
}

TEST(HttpsClient, FollowsHttpsRedirectsOnlyAndAtMostTen) {
  TestServer server;
  // /hop/10 -> /hop/9 -> ... -> /hop/0 -> /final
  for (int i = 0; i <= 11; ++i) {
    std::string next = i == 0 ? "/final" : "/hop/" + std::to_string(i - 1);
    server.route("GET", "/hop/" + std::to_string(i), TestServer::redirect(server.url(next), 302));
  }
  server.route("GET", "/final", TestServer::reply(200, "arrived"));
  server.route(
      "GET", "/to-http",
      TestServer::redirect("http://localhost:" + std::to_string(server.port()) + "/final", 301));
  HttpsClient client(testsupport::testClientOptions());

  Got ten = fetch(client, server.url("/hop/9"));  // ten redirects
  EXPECT_EQ(ten.outcome.kind, Kind::Complete) << ten.outcome.error;
  EXPECT_EQ(ten.head.statusText, "200 OK");
  EXPECT_EQ(ten.body, "arrived");
  EXPECT_EQ(ten.heads, 1);

  server.clearRequests();
  Got eleven = fetch(client, server.url("/hop/10"));
  EXPECT_EQ(eleven.outcome.kind, Kind::NoResponse);
  EXPECT_EQ(eleven.heads, 0);
  EXPECT_NE(eleven.outcome.error.find("redirect"), std::string::npos) << eleven.outcome.error;
  EXPECT_EQ(server.requests().size(), 11u);  // the first and its ten redirects; /final never

  server.clearRequests();
  Got http = fetch(client, server.url("/to-http"));
  EXPECT_EQ(http.outcome.kind, Kind::NoResponse);
  EXPECT_EQ(http.heads, 0);
  EXPECT_EQ(http.body, "");
  EXPECT_NE(http.outcome.error.find("http"), std::string::npos) << http.outcome.error;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpsClient, RefusesServersItCannotVerify) {
  TestServer untrusted(TestServer::Options{0, TestServer::Certificate::Untrusted, "127.0.0.1"});
  untrusted.route("GET", "/x", TestServer::reply(200, "secret"));
  TestServer trusted(TestServer::Options{0, TestServer::Certificate::Trusted, "0.0.0.0"});
  trusted.route("GET", "/x", TestServer::reply(200, "secret"));

  HttpsClient testCa(testsupport::testClientOptions());
  HttpsClient systemRoots(quill::HttpsOptions{});
  struct Case {
    const char* what;
    HttpsClient& client;
    std::string url;
  };
  const Case cases[] = {
      {"certificate from an unknown CA", testCa, untrusted.url("/x")},
      {"test CA not among the system's roots", systemRoots, trusted.url("/x")},
      // The certificate names localhost and 127.0.0.1 only.
      {"host name not in the certificate", testCa,
       "https://127.0.0.2:" + std::to_string(trusted.port()) + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Got got = fetch(c.client, c.url);
    EXPECT_EQ(got.outcome.kind, Kind::NoResponse);
    EXPECT_EQ(got.heads, 0);
    EXPECT_EQ(got.body, "");
    EXPECT_NE(got.outcome.error.find("GET " + c.url + ": "), std::string::npos)
        << got.outcome.error;
  }
  // The same server through a name it was issued for is fine.
  EXPECT_EQ(fetch(testCa, trusted.url("/x")).body, "secret");
}

TEST(HttpsClient, TellsFailuresBeforeTheHeadFromFailuresInTheBody) {
  TestServer server;
  server.route("GET", "/cut", TestServer::replyCut(testsupport::patternBytes(100000), 50000));
  server.route("GET", "/stall-head", server.stallBeforeHead());
  server.route("GET", "/stall-body", server.stallAfter("abc", 10));
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    TestServer gone;
    closedPort = gone.port();
  }
  HttpsClient client(testsupport::testClientOptions(std::chrono::seconds(1)));

  struct Case {
    std::string url;
    Kind kind;
    std::string body;
  };
  const Case cases[] = {
      {"https://localhost:" + std::to_string(closedPort) + "/x", Kind::NoResponse, ""},
      {server.url("/stall-head"), Kind::NoResponse, ""},
      {server.url("/cut"), Kind::ReadError, testsupport::patternBytes(50000)},
      {server.url("/stall-body"), Kind::ReadError, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Got got = fetch(client, c.url);
    EXPECT_EQ(got.outcome.kind, c.kind);
    EXPECT_EQ(got.heads, c.kind == Kind::ReadError ? 1 : 0);
    EXPECT_TRUE(got.body == c.body) << got.body.size();
    EXPECT_FALSE(got.outcome.error.empty());
  }
}

TEST(HttpsClient, CallbacksCanStopTheTransfer) {
  TestServer server;
  server.route("GET", "/big", TestServer::replyPattern(1000000));
  HttpsClient client(testsupport::testClientOptions());

  int pieces = 0;
  HttpsOutcome atHead = client.get(
      server.url("/big"), [](const HttpsHead&) { return false; },
      [&](const char*, size_t) {
        ++pieces;
        return true;
      });
  EXPECT_EQ(atHead.kind, Kind::Stopped);
  EXPECT_EQ(pieces, 0);

  HttpsOutcome atData = client.get(
      server.url("/big"), [](const HttpsHead&) { return true; },
      [&](const char*, size_t) {
        ++pieces;
        return false;
      });
  EXPECT_EQ(atData.kind, Kind::Stopped);
  EXPECT_EQ(pieces, 1);
}

TEST(HttpsClient, ABodyIsCompleteOnlyWhenItsEndIsProven) {
  const std::string body = testsupport::patternBytes(100000);
  const std::string half = body.substr(0, 50000);
  const std::string plainHead = testsupport::responseHead("HTTP/1.1 200 OK", {});
  const std::string oldHead = testsupport::responseHead("HTTP/1.0 200 OK", {});
  // What an HTTP/2 answer would say, on a connection that negotiated no HTTP/2: its body still
  // ends with the connection.
  const std::string claimsHttp2 = testsupport::responseHead("HTTP/2 200", {});
  const std::string lengthHead =
      testsupport::responseHead("HTTP/1.1 200 OK", {"Content-Length: 100000"});
  const std::string chunkedHead =
      testsupport::responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"});
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* what;
    std::vector<Step> script;
    Kind kind;
    std::string received;
  };
  const Case cases[] = {
      // The end of the connection is the end of such a body only when TLS closes cleanly.
      {"no length, clean close",
       {Step::send(plainHead + body), Step::closeNotify()},
       Kind::Complete,
       body},
      {"no length, cut", {Step::send(plainHead + half)}, Kind::ReadError, half},
      {"HTTP/1.0, clean close",
       {Step::send(oldHead + body), Step::closeNotify()},
       Kind::Complete,
       body},
      {"HTTP/1.0, cut", {Step::send(oldHead + half)}, Kind::ReadError, half},
      {"HTTP/2 status line over HTTP/1.1, clean close",
       {Step::send(claimsHttp2 + body), Step::closeNotify()},
       Kind::Complete,
       body},
      {"HTTP/2 status line over HTTP/1.1, cut",
       {Step::send(claimsHttp2 + half)},
       Kind::ReadError,
       half},
      {"length, short, clean close",
       {Step::send(lengthHead + half), Step::closeNotify()},
       Kind::ReadError,
       half},
      {"length, short, cut", {Step::send(lengthHead + half)}, Kind::ReadError, half},
      {"length reached, then cut", {Step::send(lengthHead + body)}, Kind::Complete, body},
      {"chunked without its last chunk, clean close",
       {Step::send(chunkedHead + chunk(half)), Step::closeNotify()},
       Kind::ReadError,
       half},
      {"chunked, last chunk, then cut",
       {Step::send(chunkedHead + chunk(body) + "0\r\n\r\n")},
       Kind::Complete,
       body},
  };
  HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server(c.script);
    Got got = fetch(client, server.url("/x"));
    EXPECT_EQ(got.outcome.kind, c.kind) << got.outcome.error;
    EXPECT_EQ(got.heads, 1);
    EXPECT_TRUE(got.body == c.received) << got.body.size();
    if (c.kind == Kind::ReadError) {
      EXPECT_EQ(got.outcome.error.rfind("GET " + server.url("/x") + ": ", 0), 0u)
          << got.outcome.error;
    }
  }
}

// The updater asks for no transfer coding: an answer in another one than chunked alone, whatever
// length it declares beside it, is refused, as are lengths that disagree. curl would read such a
// body up to the connection's end (or by the last length), and a cut one would pass for whole.
TEST(HttpsClient, HeadsThatCannotTellTheirBodysEndAreRefused) {
  const std::string body = testsupport::patternBytes(100000);
  const std::string half = body.substr(0, 50000);
  auto head = [](std::vector<std::string> fields) {
    return testsupport::responseHead("HTTP/1.1 200 OK", fields);
  };
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    std::string error;  // after "GET <url>: "
  };
  const Case cases[] = {
      {"identity with a length",
       {"Content-Length: 100000", "Transfer-Encoding: identity"},
       "the answer has the transfer coding \"identity\", and only chunked alone can be read"},
      {"Identity, any letter case",
       {"Transfer-Encoding: IdEnTiTy", "Content-Length: 100000"},
       "the answer has the transfer coding \"IdEnTiTy\", and only chunked alone can be read"},
      {"gzip", {"Content-Length: 100000", "Transfer-Encoding: gzip"}, "\"gzip\""},
      {"deflate without a length", {"Transfer-Encoding: deflate"}, "\"deflate\""},
      {"gzip then chunked", {"Transfer-Encoding: gzip, chunked"}, "\"gzip, chunked\""},
      {"chunked on two lines",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
       "\"chunked, chunked\""},
      {"an empty coding", {"Content-Length: 100000", "Transfer-Encoding:"}, "\"\""},
      {"two lengths",
       {"Content-Length: 100000", "Content-Length: 50000"},
       "the answer declares two different lengths (Content-Length 100000 and 50000)"},
      {"two lengths in one field",
       {"Content-Length: 100000, 50000"},
       "the answer declares two different lengths (Content-Length 100000 and 50000)"},
      {"a length that is no number",
       {"Content-Length: 5e4"},
       "the answer's Content-Length \"5e4\" is not a length"},
  };
  HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Half of what the first length says, then the connection is cut.
    ScriptedTlsServer server({Step::send(head(c.fields) + half)});
    Got got = fetch(client, server.url("/x"));
    EXPECT_EQ(got.outcome.kind, Kind::NoResponse) << got.outcome.error;
    EXPECT_EQ(got.heads, 0);
    EXPECT_EQ(got.body.size(), 0u);
    EXPECT_EQ(got.outcome.error.rfind("GET " + server.url("/x") + ": ", 0), 0u)
        << got.outcome.error;
    EXPECT_NE(got.outcome.error.find(c.error), std::string::npos) << got.outcome.error;
  }

  // What is still read: one length given twice, and chunked in any letter case.
  const Case good[] = {
      {"the same length twice", {"Content-Length: 100000", "Content-Length: 100000"}, ""},
      {"the same length twice in one field", {"Content-Length: 100000 , 100000"}, ""},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server({Step::send(head(c.fields) + body)});
    Got got = fetch(client, server.url("/x"));
    EXPECT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
    EXPECT_EQ(got.head.contentLength, 100000u);
    EXPECT_TRUE(got.body == body);
  }
  ScriptedTlsServer chunked(
      {Step::send(head({"Transfer-Encoding: Chunked"}) + "5\r\nhello\r\n0\r\n\r\n")});
  Got got = fetch(client, chunked.url("/x"));
  EXPECT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
  EXPECT_EQ(got.body, "hello");

  // Only the final answer's head counts: a redirect's is never read.
  const std::string badFraming = "Transfer-Encoding: gzip";
  ScriptedTlsServer badFinal({Step::send(head({"Content-Length: 100000", badFraming}) + half)});
  ScriptedTlsServer goodFinal({Step::send(head({"Content-Length: 5"}) + "hello")});
  auto redirectTo = [&](const ScriptedTlsServer& to, std::vector<std::string> fields) {
    fields.push_back("Location: " + to.url("/final"));
    return testsupport::responseHead("HTTP/1.1 302 Found", fields);
  };
  ScriptedTlsServer toBad({Step::send(redirectTo(badFinal, {"Content-Length: 0"}))});
  ScriptedTlsServer toGood(
      {Step::send(redirectTo(goodFinal, {badFraming, "Content-Length: 0"})), Step::closeNotify()});
  got = fetch(client, toBad.url("/x"));
  EXPECT_EQ(got.outcome.kind, Kind::NoResponse) << got.outcome.error;
  EXPECT_NE(got.outcome.error.find("\"gzip\""), std::string::npos) << got.outcome.error;
  EXPECT_EQ(got.heads, 0);
  got = fetch(client, toGood.url("/x"));
  EXPECT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
  EXPECT_EQ(got.body, "hello");
}

// Over a connection that negotiated HTTP/2, a stream ends its body by itself: no length and no
// close_notify are needed, and a stream cut before its end is a read error.
TEST(HttpsClient, Http2StreamsEndTheirBodiesByThemselves) {
  using testsupport::http2Data;
  const std::string body = testsupport::patternBytes(10000);
  struct Case {
    const char* what;
    std::vector<Step> script;
    Kind kind;
  };
  const Case cases[] = {
      {"stream ended, then the connection cut",
       {Step::send(testsupport::http2Settings() + testsupport::http2Head200() +
                   http2Data(body.substr(0, 4000), false) + http2Data(body.substr(4000), true)),
        Step::pause(200ms)},
       Kind::Complete},
      {"connection cut inside the stream",
       {Step::send(testsupport::http2Settings() + testsupport::http2Head200() +
                   http2Data(body, false)),
        Step::pause(200ms)},
       Kind::ReadError},
  };
  HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server(c.script, 0, ScriptedTlsServer::Protocol::Http2);
    Got got = fetch(client, server.url("/x"));
    EXPECT_EQ(got.outcome.kind, c.kind) << got.outcome.error;
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.head.status, 200);
    EXPECT_EQ(got.head.contentLength, std::nullopt);
    EXPECT_TRUE(got.body == body) << got.body.size();
  }
}

TEST(HttpsClient, SlowTransfersFailAndTimeLimitsBoundTheWholeRequest) {
  // Over 1 s, at least 1 KiB per second.
  HttpsClient client(testsupport::testClientOptions(1s));
  const std::string lengthHead =
      testsupport::responseHead("HTTP/1.1 200 OK", {"Content-Length: 1000"});
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::chrono::milliseconds timeLimit;
    Kind kind;
  };
  const Case cases[] = {
      // A byte every 50 ms is never silent for long, yet far below the floor.
      {"body trickled",
       {Step::send(lengthHead), Step::trickle(std::string(1000, 'x'), 50ms)},
       {},
       Kind::ReadError},
      {"head trickled", {Step::trickle(lengthHead, 50ms)}, {}, Kind::NoResponse},
      // Fast enough for the floor, but the request as a whole takes too long.
      {"time limit in the body",
       {Step::send(lengthHead + std::string(500, 'x')), Step::pause(300ms),
        Step::send(std::string(400, 'x')), Step::pause(5s)},
       1500ms,
       Kind::ReadError},
      {"time limit before the head", {Step::pause(5s)}, 500ms, Kind::NoResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server(c.script);
    Got got = fetch(client, server.url("/slow"), c.timeLimit);
    EXPECT_EQ(got.outcome.kind, c.kind) << got.outcome.error;
    EXPECT_FALSE(got.outcome.error.empty());
  }
}

// TLS records (16 KiB at most) are gathered into pieces of up to 32 KiB. Each case sends its whole
// answer in one step; the first piece's receiver is slow, so everything after it is waiting by the
// time it returns: every later piece is full, but the last, which comes at the end of the body
// whatever its size. The first piece may be a single record, handed over when its time came.
TEST(HttpsClient, GathersRecordsIntoFullPiecesUntilTheEndOfTheBody) {
  const std::string body = testsupport::patternBytes(150000);
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* what;
    std::vector<Step> script;
  };
  const Case cases[] = {
      {"declared length",
       {Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {"Content-Length: 150000"}) + body),
        Step::pause(5s)}},
      {"chunked, in chunks that do not line up with records",
       {Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                   chunk(body.substr(0, 70001)) + chunk(body.substr(70001)) + "0\r\n\r\n"),
        Step::pause(5s)}},
      {"ending with the connection",
       {Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {}) + body), Step::closeNotify()}},
  };
  HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server(c.script);
    std::string received;
    std::vector<size_t> pieces;
    HttpsOutcome outcome = client.get(
        server.url("/x"), [](const HttpsHead&) { return true; },
        [&](const char* data, size_t size) {
          if (pieces.empty()) std::this_thread::sleep_for(300ms);
          received.append(data, size);
          pieces.push_back(size);
          return true;
        });
    ASSERT_EQ(outcome.kind, Kind::Complete) << outcome.error;
    EXPECT_TRUE(received == body) << received.size();
    ASSERT_GE(pieces.size(), 2u);
    size_t rest = body.size() - pieces.front();
    std::vector<size_t> expected(rest / quill::kHttpsPieceSize, quill::kHttpsPieceSize);
    if (rest % quill::kHttpsPieceSize != 0) expected.push_back(rest % quill::kHttpsPieceSize);
    EXPECT_EQ(std::vector<size_t>(pieces.begin() + 1, pieces.end()), expected);
  }
}

// On a slow link what has arrived is handed over within one frame's time, not held until a piece
// is full, the body ends, more bytes come or curl's own timers next wake it: a byte every 100 ms
// arrives as pieces of its own. (A receiver that the machine held up for longer than that may see
// two bytes at once: hence the margin. Handing bytes over only as the next ones arrive would give
// six pieces, once a second two or three.)
TEST(HttpsClient, HandsOverWhatATrickleBringsWithinAFrame) {
  const std::string body = testsupport::patternBytes(12);
  ScriptedTlsServer server(
      {Step::send(testsupport::responseHead("HTTP/1.1 200 OK", {"Content-Length: 12"})),
       Step::trickle(body, 100ms)});
  quill::HttpsOptions options = testsupport::testClientOptions(10s);
  options.minSpeed = 1;
  HttpsClient client(options);
  Got got = fetch(client, server.url("/x"));
  ASSERT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
  EXPECT_EQ(got.body, body);
  EXPECT_GE(got.pieces.size(), 9u);
}

// The rest of a file is asked for with Range and If-Range, redirects included, and the answer's
// validators and range are reported as sent; a plain GET asks for no range.
TEST(HttpsClient, AsksForTheRestOfAFileAndReportsTheValidators) {
  const std::string rest = testsupport::patternBytes(1000);
  ScriptedTlsServer server(
      {Step::send(testsupport::responseHead(
                      "HTTP/1.1 206 Partial Content",
                      {"Content-Range:  bytes 1234-2233/2234 ", "Content-Length: 1000",
                       "ETag: \"abc\"", "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT"}) +
                  rest),
       Step::closeNotify()});
  TestServer front;
  front.route("GET", "/moved", TestServer::redirect(server.url("/x"), 302));
  HttpsClient client(testsupport::testClientOptions());

  for (const std::string& url : {server.url("/x"), front.url("/moved")}) {
    SCOPED_TRACE(url);
    const quill::HttpsRange range{1234, "\"abc\""};
    Got got = fetch(client, url, {}, &range);
    ASSERT_EQ(got.outcome.kind, Kind::Complete) << got.outcome.error;
    EXPECT_EQ(got.head.status, 206);
    EXPECT_EQ(got.head.contentRange, "bytes 1234-2233/2234");
    EXPECT_EQ(got.head.etag, "\"abc\"");
    EXPECT_EQ(got.head.lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(got.head.contentLength, 1000u);
    EXPECT_EQ(got.body, rest);
    const std::string head = server.heads().back();
    EXPECT_EQ(testsupport::requestHeader(head, "Range"), "bytes=1234-");
    EXPECT_EQ(testsupport::requestHeader(head, "If-Range"), "\"abc\"");
  }
  fetch(client, server.url("/x"));
  const std::string head = server.heads().back();
  EXPECT_EQ(testsupport::requestHeader(head, "Range"), std::nullopt);
  EXPECT_EQ(testsupport::requestHeader(head, "If-Range"), std::nullopt);
}

// A failure that another try would meet again (the server's certificate, a refused redirect) is
// told from the network failing (nothing listening, a connection closed without an answer).
TEST(HttpsClient, TellsRefusalsThatAnotherTryWouldMeetAgain) {
  TestServer untrusted(TestServer::Options{0, TestServer::Certificate::Untrusted, "127.0.0.1"});
  TestServer server;
  server.route("GET", "/to-http",
               TestServer::redirect("http://localhost:" + std::to_string(server.port()) + "/x"));
  ScriptedTlsServer silent(std::vector<Step>{});
  int closedPort;
  {
    TestServer gone;
    closedPort = gone.port();
  }
  HttpsClient client(testsupport::testClientOptions());
  struct Case {
    std::string url;
    bool lasting;
  };
  const Case cases[] = {
      {untrusted.url("/x"), true},
      {server.url("/to-http"), true},
      {"https://localhost:" + std::to_string(closedPort) + "/x", false},
      {silent.url("/x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Got got = fetch(client, c.url);
    EXPECT_EQ(got.outcome.kind, Kind::NoResponse) << got.outcome.error;
    EXPECT_EQ(got.outcome.lasting, c.lasting) << got.outcome.error;
  }
}

}  // namespace

namespace {

// Answers "Range: bytes=<from>-<to>" with those bytes of `file` (206), one request per
// connection; the part that begins at cutFrom is cut half-way, without a TLS close.
std::vector<Step> answerPart(const std::string& file, uint64_t cutFrom, const std::string& head) {
  std::optional<std::string> range = testsupport::requestHeader(head, "Range");
  if (!range)
    return {Step::send(
        testsupport::responseHead("HTTP/1.1 416 Range Not Satisfiable", {"Content-Length: 0"}))};
  const std::string spec = range->substr(6);
  const uint64_t from = std::stoull(spec.substr(0, spec.find('-')));
  const uint64_t to = std::stoull(spec.substr(spec.find('-') + 1));
  const std::string body = file.substr(from, to - from + 1);
  const std::string head206 = testsupport::responseHead(
      "HTTP/1.1 206 Partial Content",
      {"Content-Length: " + std::to_string(body.size()), "Connection: close",
       "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
           std::to_string(file.size())});
  if (from == cutFrom) return {Step::send(head206 + body.substr(0, body.size() / 2))};
  return {Step::send(head206 + body), Step::closeNotify()};
}

}  // namespace

// Several parts at once: each part's head and bytes are told under its place in the list, a part
// cut does not stop the others, and a callback that refuses stops every part, those not begun
// too, with no callback after it.
TEST(HttpsClient, GetRangesDeliversEachPartAndStopsOnlyWhenAsked) {
  const std::string file = testsupport::randomBytes(6 * 100000, 3);
  std::vector<quill::HttpsPart> parts;
  for (uint64_t i = 0; i < 6; ++i) parts.push_back({i * 100000, i * 100000 + 99999});
  std::atomic<uint64_t> cutFrom{200000};
  ScriptedTlsServer server(
      [&](const std::string& head) { return answerPart(file, cutFrom, head); });
  HttpsClient client(testsupport::testClientOptions());

  std::vector<std::string> bodies(parts.size());
  std::vector<int> heads(parts.size(), 0);
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      server.url("/f"), parts, "\"v1\"", 3,
      [&](size_t part, const HttpsHead& head) {
        ++heads.at(part);
        EXPECT_EQ(head.status, 206);
        return true;
      },
      [&](size_t part, const char* data, size_t size) {
        EXPECT_EQ(heads.at(part), 1);
        EXPECT_LE(size, quill::kHttpsPieceSize);
        bodies.at(part).append(data, size);
        return true;
      });
  ASSERT_EQ(outcomes.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      EXPECT_EQ(outcomes[i].kind, Kind::ReadError) << outcomes[i].error;
      EXPECT_TRUE(bodies[i] == file.substr(200000, bodies[i].size()));
      EXPECT_LT(bodies[i].size(), 100000u);
      continue;
    }
    EXPECT_EQ(outcomes[i].kind, Kind::Complete) << outcomes[i].error;
    EXPECT_TRUE(bodies[i] == file.substr(i * 100000, 100000));
  }
  for (const std::string& head : server.heads()) {
    EXPECT_EQ(testsupport::requestHeader(head, "If-Range"), "\"v1\"") << head;
  }

  // Part 1 refuses its first piece: nothing is told after that, and every part ends Stopped but
  // those that had come whole before.
  bool refused = false;
  size_t after = 0;
  std::vector<size_t> got(parts.size(), 0);
  std::vector<char> wholeBefore(parts.size(), 0);
  cutFrom = UINT64_MAX;
  outcomes = client.getRanges(
      server.url("/f"), parts, "", 2, [&](size_t, const HttpsHead&) { return true; },
      [&](size_t part, const char*, size_t size) {
        if (refused) ++after;
        if (part == 1) refused = true;
        got.at(part) += size;
        if (!refused && got[part] == 100000) wholeBefore[part] = 1;
        return part != 1;
      });
  EXPECT_TRUE(refused);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(outcomes[1].kind, Kind::Stopped);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(outcomes[i].kind, wholeBefore[i] ? Kind::Complete : Kind::Stopped) << i;
  }
}

// Parts that neither touch nor overlap are asked for several in one request when there are more of
// them than requests in flight, and the answer is split back into them. A server that answers such
// a request otherwise (the whole file, one range, parts out of order, a body that ends before its
// last part, a cut) never has a byte handed over for a part that it does not place there: what it
// did deliver as asked is kept, the rest is asked for one range at a time, and only a cut is a
// part's failure.
TEST(HttpsClient, GetRangesAsksForSeveralPartsAtOnceAndTrustsOnlyTheAnswerAsked) {
  const std::string file = testsupport::randomBytes(12 * 10000, 5);
  std::vector<quill::HttpsPart> parts;
  for (uint64_t i = 0; i < 12; ++i) parts.push_back({i * 10000 + 100, i * 10000 + 2099});
  enum class Mode { Honest, Whole, OneRange, FirstOnly, OutOfOrder, EndsEarly, Cut, Busy, Refused };
  std::atomic<Mode> mode{Mode::Honest};
  std::atomic<int> several{0};
  auto respond = [&](const std::string& head) -> std::vector<Step> {
    const std::string spec = testsupport::requestHeader(head, "Range").value_or("").substr(6);
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    for (size_t at = 0; at < spec.size();) {
      size_t comma = spec.find(',', at);
      if (comma == std::string::npos) comma = spec.size();
      const std::string one = spec.substr(at, comma - at);
      asked.emplace_back(std::stoull(one.substr(0, one.find('-'))),
                         std::stoull(one.substr(one.find('-') + 1)));
      at = comma + 1;
    }
    auto send = [](const std::string& status, const std::vector<std::string>& fields,
                   const std::string& body, bool whole = true) {
      std::vector<std::string> f = fields;
      f.push_back("Content-Length: " + std::to_string(body.size()));
      f.push_back("Connection: close");
      std::vector<Step> steps{Step::send(testsupport::responseHead(status, f) +
                                         (whole ? body : body.substr(0, body.size() / 2)))};
      if (whole) steps.push_back(Step::closeNotify());
      return steps;
    };
    const std::string length = "/" + std::to_string(file.size());
    if (asked.size() == 1) {
      auto [from, to] = asked[0];
      return send(
          "HTTP/1.1 206 Partial Content",
          {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + length},
          file.substr(from, to - from + 1));
    }
    ++several;
    const std::string multipart =
        "Content-Type: multipart/byteranges; boundary=00000000000000000007";
    switch (mode.load()) {
      case Mode::Honest:
        return send("HTTP/1.1 206 Partial Content", {multipart},
                    testsupport::byterangesBody(file, asked));
      case Mode::Whole:
        return send("HTTP/1.1 200 OK", {}, file);
      case Mode::OneRange:
        return send("HTTP/1.1 206 Partial Content",
                    {"Content-Range: bytes " + std::to_string(asked[0].first) + "-" +
                     std::to_string(asked.back().second) + length},
                    file.substr(asked[0].first, asked.back().second - asked[0].first + 1));
      case Mode::FirstOnly:
        return send("HTTP/1.1 206 Partial Content",
                    {"Content-Range: bytes " + std::to_string(asked[0].first) + "-" +
                     std::to_string(asked[0].second) + length},
                    file.substr(asked[0].first, asked[0].second - asked[0].first + 1));
      case Mode::OutOfOrder:
        std::swap(asked[1], asked[2]);
        return send("HTTP/1.1 206 Partial Content", {multipart},
                    testsupport::byterangesBody(file, asked));
      case Mode::EndsEarly:
        asked.pop_back();
        return send("HTTP/1.1 206 Partial Content", {multipart},
                    testsupport::byterangesBody(file, asked));
      case Mode::Cut:
        return send("HTTP/1.1 206 Partial Content", {multipart},
                    testsupport::byterangesBody(file, asked), false);
      case Mode::Busy:
        return send("HTTP/1.1 503 Service Unavailable", {}, "busy");
      case Mode::Refused:
        // As Varnish answers a request for several ranges.
        return send("HTTP/1.1 416 Range Not Satisfiable",
                    {"Content-Range: bytes */" + length.substr(1)}, "");
    }
    return {};
  };
  ScriptedTlsServer server(respond);
  struct Case {
    const char* name;
    Mode mode;
  };
  const Case cases[] = {{"honest", Mode::Honest},
                        {"the whole file", Mode::Whole},
                        {"one range", Mode::OneRange},
                        {"the first range alone", Mode::FirstOnly},
                        {"out of order", Mode::OutOfOrder},
                        {"ends early", Mode::EndsEarly},
                        {"cut", Mode::Cut},
                        {"busy", Mode::Busy},
                        {"refused (416)", Mode::Refused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    several = 0;
    const size_t headsBefore = server.heads().size();
    HttpsClient client(testsupport::testClientOptions());
    // A busy server's refusal says nothing of what it serves: the next call asks for several
    // parts at once again.
    for (int call = 0; call < (c.mode == Mode::Busy ? 2 : 1); ++call) {
      const int severalBefore = several;
      std::vector<std::string> bodies(parts.size());
      std::vector<int> heads(parts.size(), 0);
      std::vector<HttpsOutcome> outcomes = client.getRanges(
          server.url("/f"), parts, "\"v1\"", 2,
          [&](size_t part, const HttpsHead& head) {
            ++heads.at(part);
            EXPECT_EQ(head.status, 206);
            EXPECT_EQ(head.contentRange, "bytes " + std::to_string(parts[part].from) + "-" +
                                             std::to_string(parts[part].to) + "/120000");
            EXPECT_EQ(head.contentLength, 2000u);
            bodies.at(part).clear();
            return true;
          },
          [&](size_t part, const char* data, size_t size) {
            EXPECT_GE(heads.at(part), 1);
            bodies.at(part).append(data, size);
            return true;
          });
      size_t cut = 0;
      for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string want = file.substr(parts[i].from, 2000);
        if (outcomes[i].kind == Kind::ReadError && c.mode == Mode::Cut) {
          ++cut;
          EXPECT_TRUE(want.compare(0, bodies[i].size(), bodies[i]) == 0);
          continue;
        }
        EXPECT_EQ(outcomes[i].kind, Kind::Complete) << outcomes[i].error;
        EXPECT_EQ(heads[i], 1);
        EXPECT_TRUE(bodies[i] == want);
      }
      const std::vector<std::string> asked = server.heads();
      for (size_t i = headsBefore; i < asked.size(); ++i) {
        EXPECT_EQ(testsupport::requestHeader(asked[i], "If-Range"), "\"v1\"") << asked[i];
      }
      if (c.mode == Mode::Busy) {
        EXPECT_GT(several, severalBefore);
      } else if (c.mode == Mode::Honest) {
        // 12 parts, 2 in flight, up to 6 in a request: the first request for several goes beside
        // single ones until it is answered, then the others ask for several too.
        EXPECT_GE(several, 1);
        EXPECT_LT(asked.size() - headsBefore, parts.size());
      } else if (c.mode == Mode::Cut) {
        EXPECT_GT(cut, 0u);
      } else if (c.mode == Mode::FirstOnly) {
        // The first range's answer is the first part's: no part is asked for twice.
        EXPECT_EQ(several, 1);
        EXPECT_EQ(asked.size() - headsBefore, parts.size());
      } else {
        // The first request for several goes alone until it is answered; an answer that looked
        // right at its head may let the other request in flight ask for several too.
        const bool refusal =
            c.mode == Mode::Whole || c.mode == Mode::OneRange || c.mode == Mode::Refused;
        EXPECT_LE(several, refusal ? 1 : 2);
        EXPECT_GT(asked.size() - headsBefore, 2u);
      }
      // A server that showed it gives no several ranges at once gets single ones for the rest of
      // the run, and the chunk path's estimate counts so; a busy one is asked for several again.
      EXPECT_EQ(client.rangesPerRequest() == 1,
                c.mode != Mode::Honest && c.mode != Mode::Busy && c.mode != Mode::Cut)
          << client.rangesPerRequest();
    }
  }
}

namespace {

// Parts of `file`, 1000 bytes each, with a gap of 1000 between them.
std::vector<quill::HttpsPart> spacedParts(size_t count) {
  std::vector<quill::HttpsPart> parts;
  for (uint64_t i = 0; i < count; ++i) parts.push_back({i * 2000, i * 2000 + 999});
  return parts;
}

}  // namespace

// A server that takes connections and never finishes TLS: once a request has failed to reach it,
// no other is begun (they would each wait out the connect time-out, one after another); every part
// fails as that request did, at once.
TEST(HttpsClient, GetRangesBeginsNothingOnceTheServerCouldNotBeReached) {
  testsupport::ReservedPort port;
  testsupport::StallServer server(port.number());
  quill::HttpsOptions options = testsupport::testClientOptions();
  options.connectTimeout = 300ms;
  HttpsClient client(options);
  const std::vector<quill::HttpsPart> parts = spacedParts(40);
  int told = 0;
  const auto began = std::chrono::steady_clock::now();
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      port.origin() + "/f", parts, "\"v1\"", 8,
      [&](size_t, const HttpsHead&) { return ++told, true; },
      [&](size_t, const char*, size_t) { return ++told, true; });
  // Only to catch a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(told, 0);
  // One connection, and at most one more: curl may start a waiting request's own connection in
  // the very call in which the first failed, before the client ends that request.
  EXPECT_GE(server.connections(), 1);
  EXPECT_LE(server.connections(), 2);
  ASSERT_EQ(outcomes.size(), parts.size());
  for (const HttpsOutcome& o : outcomes) {
    EXPECT_EQ(o.kind, Kind::NoResponse);
    EXPECT_EQ(o.error, outcomes[0].error);
    EXPECT_FALSE(o.lasting);
  }
  EXPECT_NE(outcomes[0].error.find("GET " + port.origin() + "/f: "), std::string::npos)
      << outcomes[0].error;
}

// An answer for several ranges ends at its closing delimiter, whatever length it declared: the
// client ends the transfer there (closing the connection) instead of waiting for bytes that would
// carry nothing, and every part is whole.
TEST(HttpsClient, AnAnswerForSeveralRangesEndsAtItsClosingDelimiter) {
  const std::string file = testsupport::randomBytes(6000, 9);
  const std::vector<quill::HttpsPart> parts = spacedParts(3);
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  for (const quill::HttpsPart& p : parts) asked.emplace_back(p.from, p.to);
  const std::string body = testsupport::byterangesBody(file, asked);
  ScriptedTlsServer server(std::vector<Step>{
      Step::send(testsupport::responseHead(
                     "HTTP/1.1 206 Partial Content",
                     {"Content-Type: multipart/byteranges; boundary=00000000000000000007",
                      "Content-Length: " + std::to_string(body.size() + 1000)}) +
                 body),
      // Long past a fast test: a client still waiting here has not ended the transfer.
      Step::awaitClose(20s)});
  HttpsClient client(testsupport::testClientOptions(60s));
  std::vector<std::string> bodies(parts.size());
  std::vector<HttpsOutcome> outcomes = client.getRanges(
      server.url("/f"), parts, "\"v1\"", 1, [&](size_t, const HttpsHead&) { return true; },
      [&](size_t part, const char* data, size_t size) {
        bodies.at(part).append(data, size);
        return true;
      });
  EXPECT_EQ(server.requests(), 1);
  // The server sees the close shortly after.
  for (int i = 0; i < 100 && server.clientsGone() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.clientsGone(), 1);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].kind, Kind::Complete) << outcomes[i].error;
    EXPECT_TRUE(bodies[i] == file.substr(parts[i].from, 1000));
  }
}

// The parts are checked where they are asked for: a list that could not be read back as asked
// (a part that ends before it begins, ends at the last byte 64 bits count, or does not begin after
// the one before) is refused whole, before any request, as another try would be.
TEST(HttpsClient, GetRangesRefusesPartsThatAreNotAscendingAndApart) {
  const std::string file = testsupport::randomBytes(6000, 4);
  ScriptedTlsServer server(
      [&](const std::string& head) { return answerPart(file, UINT64_MAX, head); });
  HttpsClient client(testsupport::testClientOptions());
  constexpr uint64_t kLast = UINT64_MAX;
  struct Case {
    const char* what;
    std::vector<quill::HttpsPart> parts;
  };
  const Case cases[] = {
      {"ends before it begins", {{0, 99}, {500, 400}}},
      {"descending", {{1000, 1999}, {0, 99}}},
      {"overlapping", {{0, 999}, {999, 1999}}},
      {"the same part twice", {{0, 99}, {0, 99}}},
      {"up to the last byte 64 bits count", {{0, 99}, {kLast - 10, kLast}}},
      {"the whole of 64 bits", {{0, kLast}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int told = 0;
    std::vector<HttpsOutcome> outcomes = client.getRanges(
        server.url("/f"), c.parts, "", 2, [&](size_t, const HttpsHead&) { return ++told, true; },
        [&](size_t, const char*, size_t) { return ++told, true; });
    EXPECT_EQ(told, 0);
    ASSERT_EQ(outcomes.size(), c.parts.size());
    for (const HttpsOutcome& o : outcomes) {
      EXPECT_EQ(o.kind, Kind::NoResponse);
      EXPECT_TRUE(o.lasting);
      EXPECT_EQ(o.error.rfind("GET " + server.url("/f") + ": part ", 0), 0u) << o.error;
    }
  }
  EXPECT_EQ(server.requests(), 0);
  // Parts that touch are apart enough: each is its own.
  std::vector<HttpsOutcome> touching = client.getRanges(
      server.url("/f"), {{0, 99}, {100, 199}}, "", 2, [](size_t, const HttpsHead&) { return true; },
      [](size_t, const char*, size_t) { return true; });
  for (const HttpsOutcome& o : touching) EXPECT_EQ(o.kind, Kind::Complete) << o.error;
}
