#pragma once
// The main loop: progress records, the version answer and the 16 ms tick, one at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/render.h"
#include "base/channel.h"
#include "formats/components.h"
#include "update/progress.h"

namespace quill {

class Tasks;

// Belongs to the loop; main thread only.
struct LoopState {
  int64_t step = 0;
  bool busy = false;
  RespQuillmereVersions localVersions;
  RespQuillmereVersions remoteVersions;
  std::shared_ptr<VerifUpdate> lastProgress;
  // What the window shows; none before the first frame.
  std::optional<Frame> shown;
};

// A progress record arrived.
void onProgress(LoopState& state, std::shared_ptr<VerifUpdate> record);
// The version answer arrived: a record, or none after a failed request.
void onVersions(LoopState& state, std::optional<RespQuillmereVersions> record, Tasks& tasks);

// Polls the window's events; a quit request clears `running`. Returns whether the window has lost
// what it showed (exposed, resized, restored, shown, or the renderer's textures were reset).
bool handleEvents();

// One tick: the window's events, a frame when what it would show differs from what it shows or
// the window asks for one, then the sequencer's decision.
void onTick(LoopState& state, Tasks& tasks);

// Runs until `running` is false, taking items from progressChan and versionsChan and ticks.
void runLoop(Ticker& ticker, Tasks& tasks);

}  // namespace quill
