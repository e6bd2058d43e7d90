// Downloads post their record to a receiving thread that stands in for the main loop.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "download.h"
#include "progress_recorder.h"
#include "ranged_server.h"
#include "scripted_tls_server.h"
#include "test_server.h"

namespace {

using testsupport::TestServer;

struct Download {
  quill::Result<uint64_t> result;
  std::string body;
  std::vector<testsupport::SeenPost> posts;
};

Download download(quill::HttpsClient& client, const std::string& url,
                  const std::shared_ptr<quill::VerifUpdate>& record) {
  Download d;
  testsupport::ProgressRecorder recorder;
  d.result = quill::downLoadExec(client, url, record, [&](const char* data, size_t size) {
    d.body.append(data, size);
    return true;
  });
  d.posts = recorder.finish();
  return d;
}

TEST(Download, GoodAnswersPostTheSameRecordAfterEveryPiece) {
  TestServer server;
  const std::string payload = testsupport::patternBytes(100000);
  server.route("GET", "/declared", TestServer::reply(200, payload));
  server.route("GET", "/chunked", TestServer::replyChunked(payload, 7000));
  server.route("GET", "/empty", TestServer::reply(200, ""));
  server.route("GET", "/moved", TestServer::redirect(server.url("/declared"), 301));
  quill::HttpsClient client(testsupport::testClientOptions());

  struct Case {
    std::string path;
    double total;
    std::string body;
    size_t minPosts;
  };
  const Case cases[] = {
      {"/declared", 100000, payload, 4},
      {"/chunked", -1, payload, 4},
      {"/moved", 100000, payload, 4},
      {"/empty", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto record = std::make_shared<quill::VerifUpdate>();
    record->writed_size = 5;  // not the download's to change
    Download d = download(client, server.url(c.path), record);
    ASSERT_TRUE(d.result.ok()) << *d.result.error;
    EXPECT_EQ(d.result.value, c.body.size());
    EXPECT_TRUE(d.body == c.body);
    EXPECT_EQ(record->total_size, c.total);
    EXPECT_EQ(record->received_size, static_cast<double>(c.body.size()));
    EXPECT_EQ(record->writed_size, 5);
    EXPECT_FALSE(record->ended);
    EXPECT_GE(d.posts.size(), c.minPosts);
    if (c.minPosts == 0) {
      EXPECT_TRUE(d.posts.empty());
    }
    double last = 0;
    for (const auto& post : d.posts) {
      EXPECT_EQ(post.record, record);
      EXPECT_FALSE(post.ended);
      EXPECT_EQ(post.total, c.total);
      // Read when taken; the download may already have counted its next piece by then.
      EXPECT_GE(post.received, last);
      EXPECT_GT(post.received, 0);
      last = post.received;
    }
  }
}

TEST(Download, FailuresReturnTheErrorAndLeaveTheRecordAsLastPosted) {
  TestServer server;
  const std::string payload = testsupport::patternBytes(100000);
  server.route("GET", "/missing", TestServer::reply(404, "no such file"));
  server.route("GET", "/cut", TestServer::replyCut(payload, 50000));
  server.route("GET", "/to-http",
               TestServer::redirect("http://localhost:" + std::to_string(server.port()) + "/cut"));
  quill::HttpsClient client(testsupport::testClientOptions());

  // The client's own error for the same address, which the download passes on unchanged.
  auto clientError = [&](const std::string& url) {
    return client
        .get(
            url, [](const quill::HttpsHead&) { return true; },
            [](const char*, size_t) { return true; })
        .error;
  };

  struct Case {
    std::string path;
    std::optional<std::string> error;  // none: the client's error
    bool posts;
  };
  const Case cases[] = {
      {"/missing", "server returned: 404 Not Found", false},
      {"/to-http", std::nullopt, false},
      {"/cut", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = server.url(c.path);
    auto record = std::make_shared<quill::VerifUpdate>();
    record->total_size = 7;
    record->received_size = 8;
    Download d = download(client, url, record);
    ASSERT_FALSE(d.result.ok());
    EXPECT_EQ(*d.result.error, c.error ? *c.error : clientError(url));
    if (!c.posts) {
      EXPECT_TRUE(d.posts.empty());
      EXPECT_EQ(record->total_size, 7);
      EXPECT_EQ(record->received_size, 8);
      EXPECT_EQ(d.body, "");
    } else {
      ASSERT_FALSE(d.posts.empty());
      EXPECT_EQ(record->total_size, 100000);
      EXPECT_EQ(record->received_size, d.posts.back().received);
      EXPECT_EQ(record->received_size, static_cast<double>(d.body.size()));
      EXPECT_LT(d.body.size(), payload.size());
    }
  }
}

// A request for the rest of a file from byte 1000 of 5000 takes only an answer that continues the
// file there: the rest itself (206), or the whole file again (200); anything else is refused before
// a byte of it is taken.
TEST(Download, ARangedRequestTakesOnlyThePartThatContinuesTheFile) {
  using Kind = quill::DownloadOutcome::Kind;
  using testsupport::responseHead;
  using testsupport::Step;
  const std::string file = testsupport::patternBytes(5000);
  const std::string rest = file.substr(1000);
  auto part = [&](std::vector<std::string> headers, const std::string& body) {
    return std::vector<Step>{
        Step::send(responseHead("HTTP/1.1 206 Partial Content", headers) + body),
        Step::closeNotify()};
  };
  const std::string range = "Content-Range: bytes 1000-4999/5000";
  struct Case {
    const char* what;
    std::vector<Step> answer;
    Kind kind;
    uint64_t offset = 0;  // where the body went in the file, for an accepted answer
    std::string body;     // what the sink took
    std::string error;    // the start of the error
    bool resume = true;
  };
  const std::string refusal = "GET ";
  const Case cases[] = {
      {"the rest", part({range, "Content-Length: 4000", "ETag: \"v1\""}, rest), Kind::Complete,
       1000, rest, ""},
      {"the rest, chunked",
       part({range, "Transfer-Encoding: chunked"}, "fa0\r\n" + rest + "\r\n0\r\n\r\n"),
       Kind::Complete, 1000, rest, ""},
      {"the whole file again (a new version)",
       {Step::send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 5000", "ETag: \"v2\""}) +
                   file),
        Step::closeNotify()},
       Kind::Complete,
       0,
       file,
       ""},
      {"a part that starts elsewhere",
       part({"Content-Range: bytes 2000-4999/5000", "Content-Length: 3000"}, file.substr(2000)),
       Kind::RangeRefused, 0, "", refusal},
      {"a part of a file of another length",
       part({"Content-Range: bytes 1000-5999/6000", "Content-Length: 5000"},
            testsupport::patternBytes(6000).substr(1000)),
       Kind::RangeRefused, 0, "", refusal},
      {"a part that stops short of the end",
       part({"Content-Range: bytes 1000-2999/5000", "Content-Length: 2000"}, rest.substr(0, 2000)),
       Kind::RangeRefused, 0, "", refusal},
      {"a part without its range", part({"Content-Length: 4000"}, rest), Kind::RangeRefused, 0, "",
       refusal},
      {"a part of another version", part({range, "Content-Length: 4000", "ETag: \"v2\""}, rest),
       Kind::RangeRefused, 0, "", refusal},
      {"a part whose length disagrees with its range",
       part({range, "Content-Length: 3000"}, rest.substr(0, 3000)), Kind::RangeRefused, 0, "",
       refusal},
      {"a start past the end",
       {Step::send(responseHead("HTTP/1.1 416 Range Not Satisfiable", {"Content-Length: 0"}))},
       Kind::RangeRefused,
       0,
       "",
       "server returned: 416 Range Not Satisfiable"},
      {"not found",
       {Step::send(responseHead("HTTP/1.1 404 Not Found", {"Content-Length: 0"}))},
       Kind::Refused,
       0,
       "",
       "server returned: 404 Not Found"},
      {"the rest, cut",
       {Step::send(responseHead("HTTP/1.1 206 Partial Content", {range, "Content-Length: 4000"}) +
                   rest.substr(0, 2000))},
       Kind::ReadError,
       1000,
       rest.substr(0, 2000),
       refusal},
      {"a part that a plain request did not ask for", part({range, "Content-Length: 4000"}, rest),
       Kind::Refused, 0, "", "server returned: 206 Partial Content", false},
  };
  quill::HttpsClient client(testsupport::testClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScriptedTlsServer server(c.answer);
    auto record = std::make_shared<quill::VerifUpdate>();
    record->total_size = 7;
    record->received_size = 8;
    std::optional<quill::ResumeFrom> resume;
    if (c.resume) resume = quill::ResumeFrom{1000, "\"v1\"", 5000};
    std::optional<quill::DownloadStart> started;
    std::string body;
    std::vector<testsupport::SeenPost> posts;
    quill::DownloadOutcome got;
    {
      testsupport::ProgressRecorder recorder;
      got = quill::fetchFile(
          client, server.url("/x"), resume, record,
          [&](const quill::DownloadStart& start) {
            started = start;
            return true;
          },
          [&](const char* data, size_t size) {
            body.append(data, size);
            return true;
          });
      posts = recorder.finish();
    }
    EXPECT_EQ(got.kind, c.kind) << got.error;
    EXPECT_EQ(got.error.rfind(c.error, 0), 0u) << got.error;
    EXPECT_TRUE(body == c.body) << body.size();
    const bool accepted = c.kind == Kind::Complete || c.kind == Kind::ReadError;
    ASSERT_EQ(started.has_value(), accepted);
    if (accepted) {
      EXPECT_EQ(started->offset, c.offset);
      EXPECT_EQ(started->completeLength, 5000u);
      EXPECT_EQ(started->validator, c.offset > 0 ? "\"v1\"" : "\"v2\"");
      // The bar starts from what is already there, and the total is the whole file's length.
      EXPECT_EQ(record->total_size, 5000);
      EXPECT_EQ(record->received_size, static_cast<double>(c.offset + body.size()));
      ASSERT_FALSE(posts.empty());
      EXPECT_GT(posts.front().received, static_cast<double>(c.offset));
    } else {
      EXPECT_TRUE(posts.empty());
      EXPECT_EQ(record->total_size, 7);
      EXPECT_EQ(record->received_size, 8);
    }
    ASSERT_EQ(server.heads().size(), 1u);
    const std::string head = server.heads()[0];
    EXPECT_EQ(testsupport::requestHeader(head, "Range"),
              c.resume ? std::optional<std::string>("bytes=1000-") : std::nullopt);
    EXPECT_EQ(testsupport::requestHeader(head, "If-Range"),
              c.resume ? std::optional<std::string>("\"v1\"") : std::nullopt);
  }
}

}  // namespace
