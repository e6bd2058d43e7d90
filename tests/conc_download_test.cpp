// Downloads post their record to a receiving thread that stands in for the main loop.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "download.h"
#include "progress_recorder.h"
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

}  // namespace
