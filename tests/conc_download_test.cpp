// Downloads offer their record to a receiving thread that stands in for the main loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/loop.h"
#include "app/state.h"
#include "progress_recorder.h"
#include "ranged_server.h"
#include "scripted_tls_server.h"
#include "test_server.h"
#include "update/download.h"

namespace {

using namespace std::chrono_literals;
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

TEST(Download, GoodAnswersPostOnlyTheirOwnRecord) {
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
    bool posts;
  };
  const Case cases[] = {
      {"/declared", 100000, payload, true},
      {"/chunked", -1, payload, true},
      {"/moved", 100000, payload, true},
      {"/empty", 0, "", false},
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
    // Posts that the loop had no time to take are folded into the next.
    EXPECT_EQ(d.posts.empty(), !c.posts);
    double last = 0;
    for (const auto& post : d.posts) {
      EXPECT_EQ(post.record, record);
      EXPECT_FALSE(post.ended);
      EXPECT_EQ(post.total, c.total);
      // Read when taken; the download may already have counted its next pieces by then.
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
      // The record keeps the size of the last piece counted; the loop may have taken it earlier.
      EXPECT_EQ(record->received_size, static_cast<double>(d.body.size()));
      EXPECT_LE(d.posts.back().received, record->received_size);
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
       part({range, "Transfer-Encoding: chunked", "ETag: \"v1\""},
            "fa0\r\n" + rest + "\r\n0\r\n\r\n"),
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
      // A server that ignores If-Range may be serving another build under the same name.
      {"a part that names no validator", part({range, "Content-Length: 4000"}, rest),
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
       {Step::send(responseHead("HTTP/1.1 206 Partial Content",
                                {range, "Content-Length: 4000", "ETag: \"v1\""}) +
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
      got = quill::downLoadExec(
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

// Takes items from the loop's channels as the main loop does, until the future is ready.
template <typename T>
void takeUntil(std::future<T>& done) {
  quill::Ticker ticker(quill::loopHub(), 10ms);
  while (done.wait_for(0s) != std::future_status::ready) {
    (void)quill::select(quill::progressChan, quill::versionsChan, ticker);
  }
}

// The whole body arrives while the loop takes nothing (as when it is busy drawing a long frame);
// the loop then gets the record once, at its final size, and the job's completion after it.
TEST(Download, TheTransferNeverWaitsForTheLoopAndItsCompletionComesAfterIt) {
  TestServer server;
  constexpr uint64_t kSize = 8 << 20;  // hundreds of pieces
  server.route("GET", "/big", TestServer::replyPattern(kSize));
  quill::HttpsClient client(testsupport::testClientOptions());
  auto record = std::make_shared<quill::VerifUpdate>();

  auto download = std::async(std::launch::async, [&] {
    return quill::downLoadExec(client, server.url("/big"), record,
                               [](const char*, size_t) { return true; });
  });
  // The bound only catches a transfer that waits for the loop; then the loop frees it.
  if (download.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the download waited for the loop";
    takeUntil(download);
  }
  quill::Result<uint64_t> result = download.get();
  ASSERT_TRUE(result.ok()) << *result.error;
  EXPECT_EQ(result.value, kSize);

  // The job's completion, sent while the download's record still waits to be taken.
  auto completion = quill::makeCompletionRecord();
  std::thread job([&] { quill::progressChan.send(completion); });
  {
    std::unique_lock<std::mutex> lock(quill::loopHub().mutex);
    quill::loopHub().changed.wait(lock, [] { return quill::progressChan.sendersLocked() == 1; });
  }
  quill::LoopState state;
  state.step = 4;
  state.busy = true;
  quill::Ticker ticker(quill::loopHub(), 16ms);
  std::vector<std::shared_ptr<quill::VerifUpdate>> received;
  while (received.empty() || !received.back()->ended) {
    auto item = quill::select(quill::progressChan, quill::versionsChan, ticker);
    if (item.index() != 0) continue;
    received.push_back(std::get<0>(item));
    quill::onProgress(state, received.back());
  }
  job.join();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], record);
  EXPECT_EQ(received[1], completion);
  EXPECT_EQ(record->received_size, static_cast<double>(kSize));
  EXPECT_EQ(state.step, 5);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.lastProgress, completion);
  std::lock_guard<std::mutex> lock(quill::loopHub().mutex);
  EXPECT_FALSE(quill::progressChan.readyLocked());
}

// A loop whose frames are slower than its tick draws the bars from the record it holds: they move
// during the download and reach its end. The server sends each part of the body only once the
// previous part has been drawn, so every intermediate state must reach the screen.
TEST(Download, TheBarsMoveWithSlowFramesAndReachTheEnd) {
  constexpr size_t kPart = 50000;
  constexpr size_t kParts = 4;
  const std::string payload = testsupport::patternBytes(kPart * kParts);
  std::mutex mutex;
  std::condition_variable drawnMore;
  double drawnMax = 0;
  auto waitUntilDrawn = [&](double bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded only to catch a hang; a part never drawn fails below.
    return drawnMore.wait_for(lock, 30s, [&] { return drawnMax >= bytes; });
  };
  TestServer server;
  server.route("GET", "/paced", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(payload.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               waitUntilDrawn(static_cast<double>(offset));
                               size_t n = std::min(kPart, payload.size() - offset);
                               return sink.write(payload.data() + offset, n);
                             });
  });
  quill::HttpsClient client(testsupport::testClientOptions());

  quill::LoopState state;
  state.step = 2;
  state.busy = true;
  std::vector<std::shared_ptr<quill::VerifUpdate>> received;
  std::vector<double> drawn;
  std::thread loop([&] {
    quill::Ticker ticker(quill::loopHub(), 16ms);
    for (;;) {
      auto item = quill::select(quill::progressChan, quill::versionsChan, ticker);
      if (item.index() == 0) {
        received.push_back(std::get<0>(item));
        quill::onProgress(state, received.back());
        if (received.back()->ended) return;
      } else if (item.index() == 2 && state.lastProgress) {
        // A frame: the bar loads the record's size, and drawing takes longer than a tick.
        double bytes = state.lastProgress->received_size.load();
        drawn.push_back(bytes);
        {
          std::lock_guard<std::mutex> lock(mutex);
          drawnMax = std::max(drawnMax, bytes);
        }
        drawnMore.notify_all();
        std::this_thread::sleep_for(30ms);
      }
    }
  });

  auto record = std::make_shared<quill::VerifUpdate>();
  std::string body;
  quill::Result<uint64_t> result =
      quill::downLoadExec(client, server.url("/paced"), record, [&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
  // The job writes and pauses while the bars show the end, then completes.
  EXPECT_TRUE(waitUntilDrawn(static_cast<double>(payload.size())));
  auto completion = quill::makeCompletionRecord();
  quill::progressChan.send(completion);
  loop.join();

  ASSERT_TRUE(result.ok()) << *result.error;
  EXPECT_TRUE(body == payload);
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end())) << "the bar went back";
  for (size_t k = 1; k <= kParts; ++k) {
    double bytes = static_cast<double>(k * kPart);
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), bytes), drawn.end()) << bytes << " never drawn";
  }
  EXPECT_EQ(drawn.back(), static_cast<double>(payload.size()));
  ASSERT_GE(received.size(), 2u);
  for (size_t i = 0; i + 1 < received.size(); ++i) EXPECT_EQ(received[i], record);
  EXPECT_EQ(received.back(), completion);
  EXPECT_EQ(state.step, 3);
  EXPECT_FALSE(state.busy);
}

}  // namespace
