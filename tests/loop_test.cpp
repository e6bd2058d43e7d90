/*
 * Drives the loop's two handlers, onProgress and onVersions, directly on a LoopState, without a
 * window or real tasks. Each test sets the state by hand, calls one handler and compares step,
 * busy and what was stored; RecordingTasks lists the tasks a handler starts.
 */
#include <gtest/gtest.h>

#include "app/loop.h"
#include "app/state.h"
#include "recording_tasks.h"

namespace {

using quill::LoopState;
using quill::RespQuillmereVersions;
using quill::VerifUpdate;

std::shared_ptr<VerifUpdate> progress(bool ended) {
  auto r = std::make_shared<VerifUpdate>();
  r->ended = ended;
  r->received_size = 5;
  return r;
}

TEST(LoopState, ProgressRecords) {
  struct Case {
    int64_t step;
    bool busy;
    bool ended;
    // A completion adds one, so 6 gives 7, except that -1 goes to 100 and not to 0.
    int64_t wantStep;
    bool wantBusy;
  } cases[] = {
      {3, true, false, 3, true},     // progress only: lastProgress changes, nothing else
      {3, true, true, 4, false},     // completion moves one step on
      {-1, true, true, 100, false},  // completion of the pause after a failed request
      {0, true, true, 1, false},    {6, true, true, 7, false},
  };
  for (const Case& c : cases) {
    LoopState state;
    state.step = c.step;
    state.busy = c.busy;
    auto record = progress(c.ended);
    quill::onProgress(state, record);
    EXPECT_EQ(state.step, c.wantStep) << "from step " << c.step;
    EXPECT_EQ(state.busy, c.wantBusy) << "from step " << c.step;
    // Compares shared pointers, so the state must hold this very record, not an equal copy.
    EXPECT_EQ(state.lastProgress, record) << "the record is kept whether or not it ends a step";
  }
}

TEST(LoopState, VersionRecordMovesToStepOne) {
  testsupport::RecordingTasks tasks;
  LoopState state;
  // Set beforehand so that the check below proves the handler clears it.
  state.busy = true;
  RespQuillmereVersions remote{"1", "2", "3", "4", "5", "6"};
  quill::onVersions(state, remote, tasks);
  EXPECT_EQ(state.step, 1);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.remoteVersions, remote);
  EXPECT_TRUE(tasks.calls.empty());
}

TEST(LoopState, NoVersionsShowsFailureAndPauses) {
  testsupport::RecordingTasks tasks;
  LoopState state;
  state.busy = true;
  // This text is global: another value first shows that the handler wrote the failure message.
  quill::statusText = "verifing update";
  quill::onVersions(state, std::nullopt, tasks);
  EXPECT_EQ(state.step, -1);
  EXPECT_TRUE(state.busy) << "the pause that follows is the step's task";
  EXPECT_EQ(state.remoteVersions, RespQuillmereVersions{});
  EXPECT_EQ(quill::statusText, "failed to join server");
  EXPECT_EQ(tasks.calls, std::vector<std::string>{"delay"});
}

}  // namespace
