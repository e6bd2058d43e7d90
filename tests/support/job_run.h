#pragma once
// One update job run as the program runs it: on a thread of its own, while a second thread takes
// its posts as the main loop would. Shared by the job tests (update_jobs_test) and by the
// concurrency tests that run a job under ThreadSanitizer (conc_update_jobs_test).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc_support.h"
#include "progress_recorder.h"
#include "ranged_server.h"
#include "test_server.h"
#include "update/download.h"
#include "update/partial.h"

namespace testsupport::jobs {

// What every job test uses, with `using namespace testsupport::jobs`.
using testsupport::folderNames;
using testsupport::modeOf;
using testsupport::TestServer;
using testsupport::writeFile;

inline const std::string kBinaudioPath = "/distribution-windows/quillmere/binaudio.exe";
inline const std::string kOldContent = "old version\n";
// What a folder holds after a job that leaves only the component.
inline const std::vector<std::string> kOnlyTheComponent = {"binaudio.exe"};

struct JobRun {
  std::vector<testsupport::SeenPost> posts;
  // The log, but for the line that a signed job writes when it finds no release state, which is
  // in stateLog.
  std::string log;
  std::string stateLog;
  std::chrono::steady_clock::time_point start;
};

// The line that a signed job writes when it finds no release state.
inline const std::string kNoReleaseState =
    "<T>release state quillmere-release.txt: no such file; taken as no release installed\n";

// Runs a job on its own thread while a second thread takes its posts.
JobRun runJob(std::function<void()> job);

// The download's record (the one posted before the completion), or null.
std::shared_ptr<quill::VerifUpdate> downloadRecord(const JobRun& run);

// Exactly one completion, the last post, after the pause (shortened in the tests: the whole run
// WholeRun.DifferingComponentsAreFetchedInOrderAndReplaced shows the real one).
void expectOneCompletionAfterThePause(const JobRun& run);

// Resumption. The waits between tries are made short here; the production ones are 1, 2 and 4 s.
inline const std::vector<std::chrono::milliseconds> kShortWaits = {
    std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
inline const std::vector<std::string> kComponentAndPartial = {
    "binaudio.exe", "binaudio.exe.partial", "binaudio.exe.partial.meta"};
inline const uint64_t kBlock = quill::kPartialBlock;

struct Replaced {
  bool replaced = false;
  JobRun run;
};

// One run of replaceFile for binaudio in folder, as the job makes it, announcing version. The
// client gives up on a transfer stalled for stallTimeout: short for the tests of silent servers; a
// test whose server never stalls takes a long one, as a busy machine can hold a sanitized run's
// transfer for more than a second.
Replaced replaceIn(const std::filesystem::path& folder, const std::string& url,
                   const std::vector<std::chrono::milliseconds>& waits = kShortWaits,
                   const std::string& version = "2.0",
                   std::chrono::seconds stallTimeout = std::chrono::seconds(1));

Replaced replaceFrom(const testsupport::ScratchDir& dir, const std::string& url,
                     const std::vector<std::chrono::milliseconds>& waits = kShortWaits,
                     const std::string& version = "2.0");

// Where each request asked its file to start ("-" for a request of the whole file).
std::vector<std::string> rangesAsked(const testsupport::RangedServer& server);

}  // namespace testsupport::jobs
