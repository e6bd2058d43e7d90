// Update jobs under ThreadSanitizer: a job runs on its own thread and posts to a receiving thread
// that stands in for the main loop, which reads the download's record while the job writes it.
// What the jobs do is shown in update_jobs_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "job_run.h"
#include "proc_support.h"
#include "ranged_server.h"
#include "test_server.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/update_jobs.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport::jobs;
using quill::Component;
namespace fs = std::filesystem;

TEST(UpdateJobs, GoodDownloadReplacesTheFileThenOneCompletion) {
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  writeFile(dir / "binaudio.exe", kOldContent, 0600);
  const std::string payload = testsupport::patternBytes(100000);
  TestServer server;
  server.route("GET", kBinaudioPath, TestServer::reply(200, payload));
  quill::HttpsClient client(testsupport::testClientOptions());

  JobRun run = runJob([&] {
    quill::runUpdateJobFrom(Component::Binaudio, "2.0", client, server.origin(), std::nullopt);
  });

  EXPECT_EQ(run.log, "");
  EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == payload);
  EXPECT_EQ(modeOf(dir / "binaudio.exe"), 0700u);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"binaudio.exe"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, kBinaudioPath);

  expectOneCompletionAfterThePause(run);
  EXPECT_GE(run.posts.size(), 2u);  // the download's record, then the completion
  auto record = downloadRecord(run);
  ASSERT_NE(record, nullptr);
  for (size_t i = 0; i + 1 < run.posts.size(); ++i) EXPECT_EQ(run.posts[i].record, record);
  EXPECT_EQ(record->total_size, 100000);
  EXPECT_EQ(record->received_size, 100000);
  EXPECT_EQ(record->writed_size, 100000);
}

// A transfer cut after its first byte goes on from what is written, in the same run, up to three
// times; only the last failure is logged. Without a validator, or cut before its first byte, it
// does not.
TEST(ResumableJobs, ACutTransferGoesOnFromWhatIsWrittenInTheSameRun) {
  using Plan = testsupport::RangedServer::Plan;
  using testsupport::RangedServer;
  const std::string body = testsupport::patternBytes(2 * kBlock + 12345);
  const uint64_t size = body.size();
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  auto at = [&](int percent) { return size * percent / 100; };
  auto starts = [&](std::vector<int> percents) {
    std::vector<std::string> s{"-"};
    for (int p : percents) s.push_back(std::to_string(at(p)));
    return s;
  };
  struct Case {
    const char* what;
    testsupport::ServedFile file;
    std::vector<Plan> plans;
    bool silentAfterCut;  // later requests get no answer at all
    bool installed;
    std::vector<std::string> ranges;
    std::string ifRange;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"cut once",
       {body, "\"v1\""},
       {RangedServer::cutAt(at(40))},
       false,
       true,
       starts({40}),
       "\"v1\"",
       kOnlyTheComponent},
      {"cut once, a weak ETag: the date serves",
       {body, "W/\"v1\"", date},
       {RangedServer::cutAt(at(40))},
       false,
       true,
       starts({40}),
       date,
       kOnlyTheComponent},
      // Stalled early: the client averages its speed over a few seconds, and a long burst before
      // the stall would hold the average above the floor for that long.
      {"stalled under the speed floor",
       {body, "\"v1\""},
       {RangedServer::stallAt(1000)},
       false,
       true,
       {"-", "1000"},
       "\"v1\"",
       kOnlyTheComponent},
      {"cut three times",
       {body, "\"v1\""},
       {RangedServer::cutAt(at(20)), RangedServer::cutAt(at(40)), RangedServer::cutAt(at(60))},
       false,
       true,
       starts({20, 40, 60}),
       "\"v1\"",
       kOnlyTheComponent},
      {"cut four times",
       {body, "\"v1\""},
       {RangedServer::cutAt(at(20)), RangedServer::cutAt(at(40)), RangedServer::cutAt(at(60)),
        RangedServer::cutAt(at(80))},
       false,
       false,
       starts({20, 40, 60}),
       "\"v1\"",
       kComponentAndPartial},
      {"the server gone after the cut",
       {body, "\"v1\""},
       {RangedServer::cutAt(at(40))},
       true,
       false,
       starts({40, 40, 40}),
       "\"v1\"",
       kComponentAndPartial},
      // The file may change again within the second of its date: not a validator.
      {"a date of the answer's own second",
       {body, "W/\"v1\"", date, date},
       {RangedServer::cutAt(at(40))},
       false,
       false,
       {"-"},
       "",
       kOnlyTheComponent},
      {"no validator",
       {body},
       {RangedServer::cutAt(at(40))},
       false,
       false,
       {"-"},
       "",
       kOnlyTheComponent},
      {"cut before the first byte",
       {body, "\"v1\""},
       {RangedServer::cutAt(0)},
       false,
       false,
       {"-"},
       "",
       kOnlyTheComponent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScratchDir dir;
    writeFile(dir / "binaudio.exe", kOldContent, 0700);
    RangedServer server(c.file);
    server.plan(c.plans);
    if (c.silentAfterCut) {
      server.lie([&](const testsupport::ServedFile&, const std::string& head) {
        // Taken, then closed without a word.
        std::optional<std::vector<testsupport::Step>> nothing;
        if (testsupport::rangeStart(head)) nothing.emplace();
        return nothing;
      });
    }

    Replaced r = replaceFrom(dir, server.url(kBinaudioPath));

    EXPECT_EQ(r.replaced, c.installed);
    EXPECT_EQ(rangesAsked(server), c.ranges);
    for (size_t i = 1; i < server.heads().size(); ++i) {
      EXPECT_EQ(testsupport::requestHeader(server.heads()[i], "If-Range"), c.ifRange);
    }
    EXPECT_EQ(folderNames(dir.path()), c.left);
    // The bar never goes back: each try starts from what is already there.
    for (size_t i = 1; i < r.run.posts.size(); ++i) {
      EXPECT_GE(r.run.posts[i].received, r.run.posts[i - 1].received);
      EXPECT_EQ(r.run.posts[i].total, static_cast<double>(size));
    }
    if (c.installed) {
      EXPECT_EQ(r.run.log, "");
      EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == body);
      // Every byte fetched once.
      EXPECT_EQ(server.bodyBytesSent(), size);
      auto record = downloadRecord(r.run);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->received_size, static_cast<double>(size));
      EXPECT_EQ(record->writed_size, static_cast<double>(size));
    } else {
      EXPECT_EQ(r.run.log.rfind("<T>failed to download update of application, error: GET ", 0), 0u)
          << r.run.log;
      EXPECT_EQ(std::count(r.run.log.begin(), r.run.log.end(), '\n'), 1) << r.run.log;
      EXPECT_TRUE(testsupport::readFile(dir / "binaudio.exe") == kOldContent);
    }
  }
}

}  // namespace
