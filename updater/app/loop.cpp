#include "app/loop.h"

#include <SDL.h>

#include "app/sequencer.h"
#include "app/state.h"

namespace quill {

void onProgress(LoopState& state, std::shared_ptr<VerifUpdate> record) {
  bool ended = record->ended;
  state.lastProgress = std::move(record);
  if (ended) {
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

namespace {

bool asksForFrame(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_RESTORED:
          return true;
        default:
          return false;
      }
    // Direct3D loses its textures and device with a display mode change or a locked session.
    case SDL_RENDER_TARGETS_RESET:
    case SDL_RENDER_DEVICE_RESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool handleEvents() {
  bool frameNeeded = false;
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    if (event.type == SDL_QUIT) {
      running = false;
      return frameNeeded;
    }
    frameNeeded = asksForFrame(event) || frameNeeded;
  }
  return frameNeeded;
}

void onTick(LoopState& state, Tasks& tasks) {
  // A frame that nothing changed costs as much as any other: the whole window rasterised and
  // presented, 62.5 times a second, where most ticks of a run are pauses.
  bool windowAsks = handleEvents();
  Frame now = frameOf(state.lastProgress.get());
  if (windowAsks || !state.shown || *state.shown != now) {
    draw(now);
    state.shown = std::move(now);
  }
  gestion(state.step, state.busy, state.localVersions, state.remoteVersions, tasks);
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
        onTick(state, tasks);
        break;
    }
  }
}

}  // namespace quill
