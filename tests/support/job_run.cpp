#include "job_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "config.h"
#include "log_capture.h"
#include "net/https_client.h"
#include "test_server.h"
#include "update/update_jobs.h"

namespace testsupport::jobs {

JobRun runJob(std::function<void()> job) {
  JobRun run;
  testsupport::LogCapture capture;
  {
    testsupport::ProgressRecorder recorder;
    run.start = std::chrono::steady_clock::now();
    std::thread task(job);
    task.join();
    run.posts = recorder.finish();
  }
  run.log = capture.lines();
  for (size_t at; (at = run.log.find(kNoReleaseState)) != std::string::npos;) {
    run.log.erase(at, kNoReleaseState.size());
    run.stateLog += kNoReleaseState;
  }
  return run;
}

std::shared_ptr<quill::VerifUpdate> downloadRecord(const JobRun& run) {
  for (const auto& post : run.posts) {
    if (!post.ended) return post.record;
  }
  return nullptr;
}

void expectOneCompletionAfterThePause(const JobRun& run) {
  ASSERT_FALSE(run.posts.empty());
  EXPECT_EQ(std::count_if(run.posts.begin(), run.posts.end(), [](auto& p) { return p.ended; }), 1);
  const auto& last = run.posts.back();
  EXPECT_TRUE(last.ended);
  EXPECT_EQ(last.total, 0);
  EXPECT_EQ(last.received, 0);
  EXPECT_GE(last.at - run.start, quill::config::pause(std::chrono::milliseconds(1500)));
}

Replaced replaceIn(const std::filesystem::path& folder, const std::string& url,
                   const std::vector<std::chrono::milliseconds>& waits, const std::string& version,
                   std::chrono::seconds stallTimeout) {
  testsupport::WorkingFolder cwd(folder);
  quill::HttpsClient client(testsupport::testClientOptions(stallTimeout));
  quill::ReplacementRules rules;
  rules.announcedVersion = version;
  rules.resumeWaits = waits;
  Replaced r;
  r.run = runJob([&] { r.replaced = quill::replaceFile(client, "./binaudio.exe", url, rules); });
  return r;
}

Replaced replaceFrom(const testsupport::ScratchDir& dir, const std::string& url,
                     const std::vector<std::chrono::milliseconds>& waits,
                     const std::string& version) {
  return replaceIn(dir.path(), url, waits, version);
}

std::vector<std::string> rangesAsked(const testsupport::RangedServer& server) {
  std::vector<std::string> starts;
  for (const std::string& head : server.heads()) {
    std::optional<uint64_t> from = testsupport::rangeStart(head);
    starts.push_back(from ? std::to_string(*from) : "-");
  }
  return starts;
}

}  // namespace testsupport::jobs
