/*
 * Checks how the version client asks a server for the current component versions and what it makes
 * of the answer. Three levels are covered: the task that reports through versionsChan and the log,
 * the blocking call that returns a value or an error, and the parser alone. The first two run
 * against local TLS servers, while the parser takes its text directly from a table. A success
 * gives a record, possibly an empty one, and a failure gives no record and an error text, so the
 * tables hold an optional record to tell the two apart. The channel is shared by the whole
 * process, which is why a task run has to take its message before the next run starts.
 */
#include "update/version_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "app/state.h"
#include "log_capture.h"
#include "scripted_tls_server.h"
#include "test_server.h"

namespace {

using quill::RespQuillmereVersions;
using testsupport::TestServer;

// The other fields keep their defaults, so comparing whole records also catches a value that
// landed in the wrong field.
RespQuillmereVersions onlyUpdater(std::string v) {
  RespQuillmereVersions r;
  r.Updater = std::move(v);
  return r;
}

// Runs the version task as the sequencer does and takes its one message as the loop does.
struct TaskRun {
  // Empty means that the task reported a failure. It does not mean that no message came: receive()
  // has returned by then.
  std::optional<RespQuillmereVersions> posted;
  std::string log;
};
TaskRun runTask(quill::HttpsClient& client, const std::string& origin) {
  // Set up before the thread starts, so that a line logged early by the task is captured too.
  testsupport::LogCapture capture;
  std::thread task([&] { quill::getRespVersionsFrom(client, origin); });
  TaskRun run;
  // Received before the join: if the send waits for a receiver, joining first would hang. A task
  // that ended without posting would leave this call waiting, so failures have to post an empty
  // message as well.
  run.posted = quill::versionsChan.receive();
  task.join();
  // Read after the join, when the task can log nothing more.
  run.log = capture.lines();
  return run;
}

TEST(VersionClient, RequestIsTheCompactBodyPostedAsJson) {
  // The spelling is fixed to the byte: no spaces, and Os before G. The text is 32 characters long,
  // the same number that Content-Length has to carry in the request below.
  auto body = quill::marshalRequestVersions(quill::RequestVersions{});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value, R"({"Os":"windows","G":"quillmere"})");
  EXPECT_EQ(body.value.size(), 32u);

  TestServer server;
  server.route("POST", "/versions", TestServer::reply(200, R"({"U":"2.0"})", "application/json"));
  quill::HttpsClient client(testsupport::testClientOptions());
  auto latest = quill::getLatestVersionFrom(client, server.origin());
  ASSERT_TRUE(latest.ok()) << *latest.error;
  auto seen = server.requests();
  // Stops the test unless exactly one request came, which also rules out a repeated one and makes
  // seen[0] valid.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/versions");
  EXPECT_EQ(seen[0].body, R"({"Os":"windows","G":"quillmere"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), "32");
}

// Drives the whole task, from the HTTP exchange to the log. A status other than 200 fails here
// even when the body is a good record, as the status 500 case shows, and a literal null is a
// success with an empty record.
TEST(VersionClient, AnswersGiveOneMessageAndFailuresOneLogLine) {
  TestServer server;
  TestServer untrusted(TestServer::Options{0, TestServer::Certificate::Untrusted});
  // The answer is a valid one on purpose: a client that accepted this certificate would post a
  // record, and the case below would fail.
  untrusted.route("POST", "/versions", TestServer::reply(200, R"({"U":"2.0"})"));
  int closedPort;
  {
    // The server lives only until the closing brace. Its port number is kept for the case that
    // needs an address where nothing answers.
    TestServer gone;
    closedPort = gone.port();
  }
  quill::HttpsClient client(testsupport::testClientOptions());

  // Filled by position, so the order of the struct's first six fields matters: updater, A, Ba,
  // Ba4, BaH, BaL, as in the "all six" answer below.
  RespQuillmereVersions all{"u1", "a1", "ba1", "ba4", "bah", "bal"};
  // Keys match in full but without regard to case: bA4 goes to Binasset_4k and BA to Binaudio,
  // although one key begins with the other.
  RespQuillmereVersions caseBlind;
  caseBlind.Binasset_4k = "4k";
  caseBlind.Binaudio = "au";

  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<RespQuillmereVersions> record;  // none: the request fails
    std::string error;  // exact error text, or its beginning when it ends in "..."
  };
  // Byte positions in the errors count from 1: the object {"U":"2.0"} takes 11 bytes and the space
  // is the 12th, so the stray x is reported at byte 13. When two spellings of a key occur, the
  // later one wins. In the case with escapes, the first key decodes to "ba" plus a line feed,
  // which is no known key, so its 5 is ignored; the error then names BA as the server spelled it,
  // not as Ba.
  const Case cases[] = {
      {"only the updater", 200, R"({"U":"2.0"})", onlyUpdater("2.0"), ""},
      {"all six", 200, R"({"U":"u1","A":"a1","Ba":"ba1","Ba4":"ba4","BaH":"bah","BaL":"bal"})", all,
       ""},
      {"an unknown key", 200, R"({"U":"2.0","Other":"x"})", onlyUpdater("2.0"), ""},
      {"an unknown key with an object", 200, R"({"X":{"U":"no","A":[1,{"B":null}]},"U":"2.0"})",
       onlyUpdater("2.0"), ""},
      {"keys differing in case", 200, R"({"bA4":"4k","BA":"au"})", caseBlind, ""},
      {"u then U", 200, R"({"u":"first","U":"second"})", onlyUpdater("second"), ""},
      {"U then u", 200, R"({"U":"first","u":"second"})", onlyUpdater("second"), ""},
      {"a number for a known key", 200, R"({"U":"2.0","A":3})", std::nullopt,
       R"(cannot decode a number as the version of "A", which must be a string or null)"},
      {"an empty body", 200, "", std::nullopt,
       "invalid JSON at byte 1: unexpected end of input; expected a value"},
      {"literal null", 200, "null", RespQuillmereVersions{}, ""},
      {"an array", 200, R"(["2.0"])", std::nullopt,
       "cannot decode an array as the version record, which must be an object or null"},
      {"trailing garbage", 200, R"({"U":"2.0"} x)", std::nullopt,
       "invalid JSON at byte 13: unexpected 'x'; expected end of input"},
      // The server's text reaches the log escaped, on one line.
      {"a control character in a rejected key", 200, "{\"\x1b[2K\":1, \"U\x07\":2}", std::nullopt,
       "invalid JSON at byte 3: unexpected byte 0x1b; expected a character of a "
       "string (control characters are escaped)"},
      {"a known key in escapes", 200, R"({"\u0062a\u000a":5, "BA":[]})", std::nullopt,
       R"(cannot decode an array as the version of "BA", which must be a string or null)"},
      {"a version ending in a line break", 200, R"({"U":"2.0\n"})", onlyUpdater("2.0\n"), ""},
      {"status 204", 204, "", std::nullopt, "failed to get verison, resp status incorrect, 204"},
      {"status 500", 500, R"({"U":"2.0"})", std::nullopt,
       "failed to get verison, resp status incorrect, 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is given a new answer for each case, while the client is kept, so a failed
    // request must leave it usable for the next one.
    server.route("POST", "/versions", TestServer::reply(c.status, c.body, "application/json"));
    TaskRun run = runTask(client, server.origin());
    EXPECT_EQ(run.posted, c.record);
    // Compared in full, including the two spaces after "error:" and the closing line break. A
    // success must log nothing at all.
    EXPECT_EQ(run.log, c.record ? "" : "<T>Failed to get latest, error:  " + c.error + "\n");
  }

  struct Unreached {
    const char* what;
    std::string origin;
    // Only the beginning is fixed, up to the colon after the URL. The reason that follows comes
    // from the connection attempt and is not spelled out here.
    std::string errorStart;
  };
  const Unreached unreached[] = {
      {"server unreachable", "https://localhost:" + std::to_string(closedPort),
       "<T>Failed to get latest, error:  failed to get version. POST https://localhost:" +
           std::to_string(closedPort) + "/versions: "},
      {"certificate from an unknown CA", untrusted.origin(),
       "<T>Failed to get latest, error:  failed to get version. POST " + untrusted.origin() +
           "/versions: "},
  };
  for (const Unreached& u : unreached) {
    SCOPED_TRACE(u.what);
    TaskRun run = runTask(client, u.origin);
    EXPECT_EQ(run.posted, std::nullopt);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(run.log.rfind(u.errorStart, 0), 0u) << run.log;
    // The 1 stands for the final line break: anything longer has at least one character of actual
    // reason after the prefix.
    EXPECT_GT(run.log.size(), u.errorStart.size() + 1);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1);
  }
  // The connection must be given up before the request is sent: a refusal after the answer would
  // be too late, as the server would already have the body.
  EXPECT_TRUE(untrusted.requests().empty());
}

// The limit is 65536 bytes, and it has to take effect while the body is still coming: neither
// server script ends its body, so a client that first read everything would not get to the check.
TEST(VersionClient, AnswersLongerThan64KiBAreRefusedAsTheyArrive) {
  const std::string lengthHead =
      testsupport::responseHead("HTTP/1.1 200 OK", {"Content-Length: 100000000"});
  const std::string chunkedHead =
      testsupport::responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"});
  struct Case {
    const char* what;
    std::vector<testsupport::Step> script;
    std::string error;
  };
  // The declared length is refused by its number, which the error repeats. In the chunked case the
  // one chunk claims 0x7fffffff bytes, about 2 GiB, so the limit is passed in the middle of a
  // chunk; that error is compared up to the bracket, because the count after it depends on how the
  // data arrived.
  const Case cases[] = {
      {"declared too long",
       {testsupport::Step::send(lengthHead), testsupport::Step::endless()},
       "failed to get verison, failed to read body. the answer is longer than 65536 bytes "
       "(100000000)"},
      // No length declared: counted as it comes, and the server's endless body is left unread.
      {"chunked without end",
       {testsupport::Step::send(chunkedHead + "7fffffff\r\n"), testsupport::Step::endless()},
       "failed to get verison, failed to read body. the answer is longer than 65536 bytes ("},
  };
  quill::HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScriptedTlsServer server(c.script);
    auto latest =
        quill::getLatestVersionFrom(client, "https://localhost:" + std::to_string(server.port()));
    ASSERT_FALSE(latest.ok());
    EXPECT_EQ(latest.error->rfind(c.error, 0), 0u) << *latest.error;
    // What the server managed to push into the connection's buffers before the client left.
    EXPECT_LT(server.endlessBytesSent(), 64u << 20);
  }
}

TEST(VersionClient, CutAnswerIsAReadError) {
  TestServer server;
  server.route("POST", "/versions", TestServer::replyCut(R"({"U":"2.0","A":"1.0"})", 5));
  quill::HttpsClient client(testsupport::testClientOptions());
  auto latest = quill::getLatestVersionFrom(client, server.origin());
  ASSERT_FALSE(latest.ok());
  // The error must be about reading, not about JSON: a cut answer is recognised before its text is
  // parsed.
  EXPECT_EQ(latest.error->rfind("failed to get verison, failed to read body. POST ", 0), 0u)
      << *latest.error;
}

// Calls the parser without a server. Refused texts need some error message here, but its wording
// is left open.
TEST(VersionClient, DecodingRules) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<RespQuillmereVersions> record;
  };
  RespQuillmereVersions accented = onlyUpdater("v\xc3\xa9 \t\"1\"\\ ");
  auto onlyAudio = [](std::string v) {
    RespQuillmereVersions r;
    r.Binaudio = std::move(v);
    return r;
  };
  // Takes the record by value, so the caller's copy stays as it was. Passing {} gives a record in
  // which nothing but this member is set.
  auto withChunks = [](RespQuillmereVersions r, uint32_t chunks) {
    r.chunks = chunks;
    return r;
  };
  // The largest number accepted below is 9007199254740991, which is 2^53 - 1; one more and the
  // member counts as absent.
  auto withRelease = [](RespQuillmereVersions r, uint64_t release) {
    r.release = release;
    return r;
  };
  // The six digests of the "sha256" member, one per component key, and the record they give.
  const std::string d0(64, '0'), dA(64, 'a'), dF = std::string(63, 'f') + "9";
  // U has to stay the first member and the closing brace the last character, since cases below
  // edit this text by position. The value of U starts at index 5 and takes 66 characters, 64
  // digits and two quotes, which replace(5, 66, "{}") swaps for an object; cutting the last
  // character leaves room for a seventh member.
  auto digests = [&](const std::string& u) {
    return R"({"U":")" + u + R"(","A":")" + dA + R"(","Ba":")" + d0 + R"(","Ba4":")" + dF +
           R"(","BaH":")" + d0 + R"(","BaL":")" + dA + R"("})";
  };
  RespQuillmereVersions addressed;
  // In the order U, A, Ba, Ba4, BaH, BaL, matching digests(d0). Components may share a digest, as
  // U, Ba and BaH do.
  addressed.sha256 = {d0, dA, d0, dF, d0, dA};
  // Over 200000 bytes in 100000 levels: a parser that called itself per level could run out of
  // stack, and the 64 KiB limit on answers must not be applied by the parser.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Two kinds of member behave differently. A wrong type for one of the six version keys refuses
  // the whole answer, while null leaves what was there. A bad chunks, release or sha256 counts as
  // absent and the answer still stands; these names match in exact case and at the top level only.
  // The last occurrence decides even when it is bad: chunks 1 followed by chunks "1" leaves none.
  // Text that is not JSON is refused wherever the error is, so release 043 fails although release
  // "43" is merely dropped.
  const Case cases[] = {
      {"whitespace around the value", " \r\n\t{ \"U\" : \"1\" } \n", onlyUpdater("1")},
      {"null leaves the field", R"({"U":"1","U":null})", onlyUpdater("1")},
      {"null field then a value", R"({"U":null,"u":"2"})", onlyUpdater("2")},
      {"escapes decoded, nothing trimmed", R"({"U":"v\u00e9 \t\"1\"\\ "})", accented},
      {"a near key is no key", R"({"UU":"1","U ":"2","Ba_4":"3"})", RespQuillmereVersions{}},
      {"unknown keys take any value", R"({"x":1,"y":true,"z":null,"w":[[]],"v":{}})",
       RespQuillmereVersions{}},
      {"top-level null with spaces", " null ", RespQuillmereVersions{}},
      // The member that announces chunk indexes: their format version, a plain whole number.
      {"chunk indexes announced", R"({"U":"1","chunks":1})", withChunks(onlyUpdater("1"), 1)},
      {"a later chunks member counts", R"({"chunks":1,"chunks":7})", withChunks({}, 7)},
      {"chunks as another value is none", R"({"chunks":1,"chunks":"1"})", RespQuillmereVersions{}},
      {"chunks not a plain whole number",
       R"({"w":{"chunks":1},"chunks":1.0,"x":0,"Chunks":2,"chunks":1e0})", RespQuillmereVersions{}},
      {"chunks out of range", R"({"chunks":0,"y":1,"chunks":1000000})", RespQuillmereVersions{}},
      {"chunks below zero", R"({"chunks":-1})", RespQuillmereVersions{}},
      {"chunks in a nested object", R"({"x":{"chunks":1}})", RespQuillmereVersions{}},
      // The member that gives a signed release its number, read as strictly.
      {"a release number", R"({"U":"1","chunks":1,"release":43})",
       withRelease(withChunks(onlyUpdater("1"), 1), 43)},
      {"the largest release number", R"({"release":9007199254740991})",
       withRelease({}, 9007199254740991u)},
      {"a later release member counts", R"({"release":43,"release":41})", withRelease({}, 41)},
      {"release not a plain whole number",
       R"({"release":43,"release":43.0,"x":0,"Release":44,"w":{"release":45},"z":1})",
       RespQuillmereVersions{}},
      {"release out of range or signed",
       R"({"release":9007199254740992,"q":{"release":1},"release":0,"release":-43,"b":1})",
       RespQuillmereVersions{}},
      {"release as a string", R"({"release":"43"})", RespQuillmereVersions{}},
      {"release with a leading zero is not JSON", R"({"release":043})", std::nullopt},
      // The member that says where each component's bytes are, read as strictly.
      {"six digests", R"({"sha256":)" + digests(d0) + "}", addressed},
      {"a later sha256 member counts", R"({"sha256":{"U":1},"sha256":)" + digests(d0) + "}",
       addressed},
      {"a later broken sha256 member is none", R"({"sha256":)" + digests(d0) + R"(,"sha256":1})",
       RespQuillmereVersions{}},
      {"a digest in capitals", R"({"sha256":)" + digests(std::string(64, 'A')) + "}",
       RespQuillmereVersions{}},
      {"a digest one digit short", R"({"sha256":)" + digests(std::string(63, '0')) + "}",
       RespQuillmereVersions{}},
      {"a path for a digest", R"({"sha256":)" + digests("../../" + std::string(58, '0')) + "}",
       RespQuillmereVersions{}},
      {"a key missing", R"({"sha256":{"U":")" + d0 + R"("}})", RespQuillmereVersions{}},
      {"a key given twice",
       R"({"sha256":)" + digests(d0).substr(0, digests(d0).size() - 1) + R"(,"U":")" + d0 + "\"}}",
       RespQuillmereVersions{}},
      {"another key beside the six",
       R"({"sha256":)" + digests(d0).substr(0, digests(d0).size() - 1) + R"(,"x":null}})",
       RespQuillmereVersions{}},
      {"a key in other letter case",
       R"({"sha256":)" + digests(d0).replace(digests(d0).find(R"("BaL")"), 5, R"("bal")") + "}",
       RespQuillmereVersions{}},
      {"a digest as an object", R"({"sha256":)" + digests(d0).replace(5, 66, "{}") + "}",
       RespQuillmereVersions{}},
      {"sha256 nested or in other case",
       R"({"x":{"sha256":)" + digests(d0) + R"(},"SHA256":)" + digests(d0) + "}",
       RespQuillmereVersions{}},
      {"true for a known key", R"({"U":true})", std::nullopt},
      {"an object for a known key", R"({"Ba":{}})", std::nullopt},
      {"an array for a case-blind key", R"({"bal":[]})", std::nullopt},
      {"bad value after a good one", R"({"U":"1","U":2})", std::nullopt},
      {"a string at the top", R"("1.0")", std::nullopt},
      {"a number at the top", "3", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"null then garbage", "null,", std::nullopt},
      {"unclosed object", R"({"U":"1")", std::nullopt},
      // A version text is bytes: whatever is not an escape is kept as it came.
      {"bytes that are not UTF-8", "{\"U\":\"1.\xff\xc3(\xed\xa0\x80\"}",
       onlyUpdater("1.\xff\xc3(\xed\xa0\x80")},
      {"a pair of surrogates", R"({"U":"\ud83d\ude00"})", onlyUpdater("\xf0\x9f\x98\x80")},
      // A lone surrogate takes the three bytes of its own value.
      {"a lone high surrogate", R"({"U":"\ud800"})", onlyUpdater("\xed\xa0\x80")},
      {"a lone low surrogate", R"({"U":"a\uDC00b"})",
       onlyUpdater("a\xed\xb0\x80"
                   "b")},
      {"a high surrogate before another escape", R"({"U":"\ud800\u0041\ud800\n"})",
       onlyUpdater("\xed\xa0\x80"
                   "A\xed\xa0\x80\n")},
      {"an escaped NUL and DEL as it is", "{\"U\":\"\\u0000\x7f\"}",
       onlyUpdater(std::string("\0\x7f", 2))},
      {"a key matched after its escapes", R"({"\u0042a":"au"})", onlyAudio("au")},
      // An ignored member is ignored whatever it holds, as long as it is JSON.
      {"a number too large for a double", R"({"x":1e400,"y":-0.5E-999,"U":"1"})", onlyUpdater("1")},
      {"deep nesting in an ignored member", "{\"x\":" + deep + ",\"U\":\"1\"}", onlyUpdater("1")},
      {"a byte-order mark before the value", "\xef\xbb\xbf{\"U\":\"1\"}", std::nullopt},
      {"a raw line feed in a string", "{\"U\":\"1\n\"}", std::nullopt},
      {"an unknown escape", R"({"U":"\x41"})", std::nullopt},
      {"a short unicode escape", R"({"U":"\u12"})", std::nullopt},
      {"a leading zero", R"({"x":01})", std::nullopt},
      {"a bare fraction", R"({"x":.5})", std::nullopt},
      {"a trailing dot", R"({"x":1.})", std::nullopt},
      {"a plus sign", R"({"x":+1})", std::nullopt},
      {"an empty exponent", R"({"x":1e})", std::nullopt},
      {"a trailing comma", R"({"U":"1",})", std::nullopt},
      {"a trailing comma in an array", R"({"x":[1,]})", std::nullopt},
      {"a missing comma", R"({"x":[1 2]})", std::nullopt},
      {"a missing colon", R"({"U" "1"})", std::nullopt},
      {"a single-quoted string", R"({'U':'1'})", std::nullopt},
      {"an unclosed array inside", R"({"x":[{}})", std::nullopt},
      {"a word that is no literal", R"({"x":nul})", std::nullopt},
      {"an unterminated string", "{\"U\":\"1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = quill::parseVersions(c.body);
    // Tests whether a record is expected, not whether it holds anything: an empty record still
    // demands a successful parse.
    if (c.record) {
      ASSERT_TRUE(parsed.ok()) << *parsed.error;
      EXPECT_EQ(parsed.value, *c.record);
    } else {
      // Ends the test if the text was accepted, because the next line reads through parsed.error,
      // which is set on failure.
      ASSERT_FALSE(parsed.ok());
      EXPECT_FALSE(parsed.error->empty());
    }
  }
}

}  // namespace
