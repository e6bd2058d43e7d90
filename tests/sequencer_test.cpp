#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/sequencer.h"
#include "app/state.h"
#include "formats/chunk_index.h"
#include "log_capture.h"
#include "proc_support.h"
#include "recording_tasks.h"
#include "update/update_jobs.h"

namespace {

using quill::RespQuillmereVersions;
using testsupport::RecordingTasks;

const RespQuillmereVersions kSame{"1.0.0", "2.0", "3.0", "4.0", "5.0", "6.0"};

RespQuillmereVersions with(RespQuillmereVersions v, std::string RespQuillmereVersions::*field,
                           std::string text) {
  v.*field = std::move(text);
  return v;
}

struct Outcome {
  int64_t step;
  bool busy;
  std::string status;
  std::vector<std::string> calls;
  bool running;
  std::vector<std::string> announced;  // the version given to each job
};

Outcome decide(int64_t step, bool busy, const RespQuillmereVersions& local,
               const RespQuillmereVersions& remote, bool restartedCopy = false) {
  RecordingTasks tasks;
  tasks.restartedCopy = restartedCopy;
  quill::statusText = "verifing update";
  quill::running = true;
  RespQuillmereVersions localCopy = local;
  quill::gestion(step, busy, localCopy, remote, tasks);
  Outcome o{step, busy, quill::statusText, tasks.calls, quill::running.load(), tasks.announced};
  quill::running = true;
  return o;
}

TEST(Gestion, ComponentStepsStartTheRightTask) {
  using R = RespQuillmereVersions;
  struct Case {
    int64_t step;
    std::string R::*field;
    std::string status;
    std::string job;
  } cases[] = {
      {1, &R::Updater, "updating updater, this will be restart", "job:updater"},
      {2, &R::Binasset_4k, "updating assets", "job:binasset_4k"},
      {3, &R::Binasset_high, "updating assets", "job:binasset_high"},
      {4, &R::Binasset_low, "updating assets", "job:binasset_low"},
      {5, &R::Binaudio, "updating audio", "job:binaudio"},
      {6, &R::Application, "updating application", "job:application"},
  };
  for (const Case& c : cases) {
    // The step's own field differs: its job starts.
    auto differ = decide(c.step, false, kSame, with(kSame, c.field, "9.9"));
    EXPECT_EQ(differ.step, c.step);
    EXPECT_TRUE(differ.busy);
    EXPECT_EQ(differ.status, c.status);
    EXPECT_EQ(differ.calls, std::vector<std::string>{c.job});
    // The job learns the version that the server announced, to check what it downloads.
    EXPECT_EQ(differ.announced, std::vector<std::string>{"9.9"});
    EXPECT_TRUE(differ.running);

    // Only other fields differ: a pause, and the status line stays (but at the last step).
    for (const Case& other : cases) {
      if (other.step == c.step) continue;
      auto equal = decide(c.step, false, kSame, with(kSame, other.field, "9.9"));
      EXPECT_TRUE(equal.busy);
      EXPECT_EQ(equal.calls, std::vector<std::string>{"delay"}) << "step " << c.step;
      EXPECT_EQ(equal.status, c.step == 6 ? "application will be start" : "verifing update");
    }
  }
}

// A job is told of chunk indexes when the answer announces those of the format this program
// reads, and only then; and of the release number the answer gives, whatever it is (the job
// judges it), and of the SHA-256 the answer gives its own component's file.
TEST(Gestion, AJobIsToldOfChunkIndexesOfItsFormatOnly) {
  for (uint32_t announced : {0u, quill::kChunkIndexVersion, quill::kChunkIndexVersion + 1}) {
    RecordingTasks tasks;
    RespQuillmereVersions local = kSame;
    RespQuillmereVersions remote = with(kSame, &RespQuillmereVersions::Binaudio, "9.9");
    remote.chunks = announced;
    remote.release = 40 + announced;
    remote.sha256 = {"u", "a", "ba", "ba4", "bah", "bal"};
    int64_t step = 5;
    bool busy = false;
    quill::gestion(step, busy, local, remote, tasks);
    EXPECT_EQ(tasks.calls, std::vector<std::string>{"job:binaudio"});
    EXPECT_EQ(tasks.chunkIndexes, std::vector<bool>{announced == quill::kChunkIndexVersion});
    EXPECT_EQ(tasks.releases, std::vector<uint64_t>{40 + announced});
    EXPECT_EQ(tasks.digests, std::vector<std::string>{"ba"});
  }
  quill::running = true;
}

TEST(Gestion, VersionTextsCompareByteForByte) {
  struct Case {
    std::string local;
    std::string remote;
    bool differs;
  } cases[] =
      {
          {"", "", false},        {"1.2", "", true},      {"", "1.2", true},
          {"1.2", "1.2 ", true},  {"1.2", "1.2\n", true}, {"1.2", "1.2\r", true},
          {"1.3", "1.2", true},  // newer locally still differs
          {"Beta", "beta", true}, {"1.2", "1.2", false},
      };
  for (const Case& c : cases) {
    auto o = decide(5, false, with(kSame, &RespQuillmereVersions::Binaudio, c.local),
                    with(kSame, &RespQuillmereVersions::Binaudio, c.remote));
    EXPECT_EQ(o.calls, std::vector<std::string>{c.differs ? "job:binaudio" : "delay"})
        << "'" << c.local << "' vs '" << c.remote << "'";
  }
}

TEST(Gestion, BusyTakesNoDecision) {
  for (int64_t step : {0, 1, 3, 6, 7, -1, 100}) {
    auto o = decide(step, true, kSame, with(kSame, &RespQuillmereVersions::Updater, "x"));
    EXPECT_EQ(o.step, step);
    EXPECT_TRUE(o.busy);
    EXPECT_TRUE(o.calls.empty()) << step;
    EXPECT_TRUE(o.running);
  }
}

TEST(Gestion, FinalStepsStartTheGameAndEndTheRun) {
  for (int64_t step : {7, 100, 8, -3}) {
    auto o = decide(step, false, kSame, kSame);
    EXPECT_EQ(o.calls, std::vector<std::string>{"game"}) << step;
    EXPECT_FALSE(o.running) << step;
    EXPECT_EQ(o.step, step);
    EXPECT_FALSE(o.busy) << "busy is not touched";
  }
}

TEST(Gestion, StepZeroProbesLogsAndAsksTheServer) {
  testsupport::LogCapture capture;

  RecordingTasks tasks;
  tasks.probed = {"1.0.0", "", "a b", "", "", ""};
  int64_t step = 0;
  bool busy = false;
  RespQuillmereVersions local;
  quill::gestion(step, busy, local, RespQuillmereVersions{}, tasks);

  EXPECT_EQ(step, 0);
  EXPECT_TRUE(busy);
  EXPECT_EQ(local, tasks.probed);
  EXPECT_EQ(tasks.calls, (std::vector<std::string>{"getVersions", "respVersions"}));

  std::string log = capture.text();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} VERSIONS \n \{1\.0\.0  a b   \}\n)")))
      << log;
}

TEST(Gestion, AllProbesFailedShowsFiveSpacesInTheLog) {
  EXPECT_EQ(quill::toText(RespQuillmereVersions{}), "{     }");
}

TEST(Gestion, ARestartedCopyDoesNotReplaceItselfAgain) {
  auto remote = with(kSame, &RespQuillmereVersions::Updater, "2.0.0");
  auto fresh = decide(1, false, kSame, remote, /*restartedCopy=*/false);
  EXPECT_EQ(fresh.calls, std::vector<std::string>{"job:updater"});
  auto restarted = decide(1, false, kSame, remote, /*restartedCopy=*/true);
  EXPECT_EQ(restarted.calls, std::vector<std::string>{"delay"});
  EXPECT_EQ(restarted.status, "verifing update");
  // Other components are still updated by a restarted copy.
  auto audio = decide(5, false, kSame, with(kSame, &RespQuillmereVersions::Binaudio, "x"), true);
  EXPECT_EQ(audio.calls, std::vector<std::string>{"job:binaudio"});
}

// What an earlier run kept of a component's new file is dropped once the server announces the
// version installed (no job would ever take it); a differing component's job decides for itself.
TEST(Gestion, AnEqualComponentDropsWhatAnEarlierRunKeptOfItsNewFile) {
  namespace fs = std::filesystem;
  testsupport::ScratchDir dir;
  testsupport::WorkingFolder cwd(dir.path());
  for (const char* name : {"binasset_4k", "binasset_high"}) {
    std::ofstream(dir / (std::string(name) + ".exe.partial")) << "bytes";
    std::ofstream(dir / (std::string(name) + ".exe.partial.meta")) << "record";
    std::ofstream(dir / (std::string(name) + ".exe.chunked")) << "built";
  }
  decide(2, false, kSame, kSame);
  EXPECT_FALSE(fs::exists(dir / "binasset_4k.exe.partial"));
  EXPECT_FALSE(fs::exists(dir / "binasset_4k.exe.partial.meta"));
  EXPECT_FALSE(fs::exists(dir / "binasset_4k.exe.chunked"));
  decide(3, false, kSame, with(kSame, &RespQuillmereVersions::Binasset_high, "3.1"));
  EXPECT_TRUE(fs::exists(dir / "binasset_high.exe.partial"));
  EXPECT_TRUE(fs::exists(dir / "binasset_high.exe.partial.meta"));
  EXPECT_TRUE(fs::exists(dir / "binasset_high.exe.chunked"));
}

}  // namespace

// The program starts each component's job by its own name; each is the same job for its component.
TEST(UpdateJobs, EachComponentIsUpdatedByItsNamedJob) {
  const std::pair<quill::Component, quill::UpdateJob> table[] = {
      {quill::Component::Updater, quill::updateUpdater},
      {quill::Component::Binasset4k, quill::updateBinasset4k},
      {quill::Component::BinassetHigh, quill::updateBinassetHigh},
      {quill::Component::BinassetLow, quill::updateBinassetLow},
      {quill::Component::Binaudio, quill::updateBinaudio},
      {quill::Component::Application, quill::updateApplication},
  };
  for (const auto& [component, job] : table) {
    SCOPED_TRACE(quill::componentInfo(component).name);
    EXPECT_EQ(quill::updateJobOf(component), job);
  }
}
