#pragma once
// The main loop: progress records, the version answer and the 16 ms tick, one at a time.

#include <cstdint>
#include <memory>
#include <optional>

#include "channel.h"
#include "components.h"
#include "download.h"

namespace quill {

class Tasks;

// Belongs to the loop; main thread only.
struct LoopState {
  int64_t step = 0;
  bool busy = false;
  RespQuillmereVersions localVersions;
  RespQuillmereVersions remoteVersions;
  std::shared_ptr<VerifUpdate> lastProgress;
};

// A progress record arrived.
void onProgress(LoopState& state, std::shared_ptr<VerifUpdate> record);
// The version answer arrived: a record, or none after a failed request.
void onVersions(LoopState& state, std::optional<RespQuillmereVersions> record, Tasks& tasks);

// Polls the window's events; a quit request clears `running`.
void handleEvents();

// Runs until `running` is false, taking items from progressChan and versionsChan and ticks.
void runLoop(Ticker& ticker, Tasks& tasks);

}  // namespace quill
