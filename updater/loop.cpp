/*
 * Drives the program from one thread: each turn takes a progress record, a version answer or a
 * tick. The first two change the LoopState; a tick polls events, draws the last progress and hands
 * the step to gestion with the task starter.
 */
#include "loop.h"

#include <SDL.h>

#include "render.h"
#include "sequencer.h"
#include "state.h"

namespace quill {

void onProgress(LoopState& state, std::shared_ptr<VerifUpdate> record) {
  // Read before the move below, which leaves record null.
  bool ended = record->ended;
  state.lastProgress = std::move(record);
  if (ended) {
    // An ended record moves step 4 to 5, but -1, set after a failed version request, to 100.
    state.step = state.step == -1 ? 100 : state.step + 1;
    state.busy = false;
  }
}

void onVersions(LoopState& state, std::optional<RespQuillmereVersions> record, Tasks& tasks) {
  if (record) {
    state.step += 1;
    state.busy = false;
    state.remoteVersions = std::move(*record);
    return;
  }
  statusText = "failed to join server";
  state.step = -1;
  tasks.startDelayNext();
}

void handleEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    if (event.type == SDL_QUIT) {
      running = false;
      return;
    }
  }
}

void runLoop(Ticker& ticker, Tasks& tasks) {
  LoopState state;
  while (running) {
    auto item = select(progressChan, versionsChan, ticker);
    switch (item.index()) {
      case 0:
        onProgress(state, std::move(std::get<0>(item)));
        break;
      case 1:
        onVersions(state, std::move(std::get<1>(item)), tasks);
        break;
      default:
        handleEvents();
        render(state.lastProgress.get());
        gestion(state.step, state.busy, state.localVersions, state.remoteVersions, tasks);
        break;
    }
  }
}

}  // namespace quill
