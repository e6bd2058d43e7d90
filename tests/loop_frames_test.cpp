// The loop's ticks against a real SDL window on an X server of the test's own: a frame is drawn
// and presented when what the window shows would change or the window asks for one, and a tick
// with nothing new draws nothing.

#include <SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <functional>
#include <memory>

#include "app/loop.h"
#include "app/render.h"
#include "app/state.h"
#include "private_display.h"
#include "recording_tasks.h"
#include "sdl_window.h"

namespace {

using quill::LoopState;

// Presenting to a real window and polling its events leave blocks that SDL and the OpenGL driver
// keep for the life of the process; the sanitizer builds' leak checker loses their stacks inside
// those libraries (so tests/lsan.supp cannot name them) and reports them at exit. What a tick
// allocates is not looked at here: the loop's own part of it holds nothing beyond the tick.
#if defined(__SANITIZE_ADDRESS__)
using LeakCheckOff = __lsan::ScopedDisabler;
#else
struct LeakCheckOff {};
#endif
using quill::VerifUpdate;

// Brings up SDL as start-up does, once for all tests. Only this program's window is on the display,
// so every window event comes from what the test does.
class Window : public testing::Environment {
 public:
  void SetUp() override {
    display = std::make_unique<testsupport::PrivateDisplay>();
    ASSERT_EQ(setenv("DISPLAY", display->name().c_str(), 1), 0);
    ASSERT_EQ(sdl.open(), "");
  }
  void TearDown() override {
    sdl.close();
    display.reset();
  }
  std::unique_ptr<testsupport::PrivateDisplay> display;
  testsupport::SdlWindow sdl;
};
Window* window = static_cast<Window*>(testing::AddGlobalTestEnvironment(new Window));

class Ticks : public testing::Test {
 protected:
  Ticks() {
    quill::statusText = "verifing update";
    quill::style.selectFont(1000);
    state.busy = true;  // the sequencer takes no decision: only the drawing is looked at
  }
  // Frames presented over `n` ticks, 16 ms apart as the loop's are.
  uint64_t framesOver(int n) {
    uint64_t before = quill::framesPresented();
    for (int i = 0; i < n; ++i) {
      [[maybe_unused]] LeakCheckOff off;
      quill::onTick(state, tasks);
      SDL_Delay(16);
    }
    return quill::framesPresented() - before;
  }
  // Ticks until the window's own events (the first map and expose) have been served: ten ticks
  // in a row without a frame.
  void settle() {
    for (int i = 0; i < 300; ++i) {
      if (framesOver(10) == 0) return;
    }
    FAIL() << "frames went on being drawn with nothing new";
  }
  testsupport::RecordingTasks tasks;
  LoopState state;
};

TEST_F(Ticks, IdleTicksDrawNothingAfterTheFirstFrame) {
  EXPECT_GE(framesOver(1), 1u) << "the first tick shows the window's first frame";
  settle();
  EXPECT_EQ(framesOver(40), 0u) << "ticks with nothing new";
  EXPECT_TRUE(tasks.calls.empty());
}

TEST_F(Ticks, EachChangeOnScreenDrawsExactlyOnce) {
  auto record = std::make_shared<VerifUpdate>();
  record->total_size = 1000;
  struct Case {
    const char* what;
    std::function<void()> change;
    uint64_t frames;
  } cases[] = {
      {"the status line", [] { quill::statusText = "updating assets"; }, 1},
      {"a record whose bars are empty, as before", [&] { state.lastProgress = record; }, 0},
      // The download adds to the shared record's sizes after posting it.
      {"bytes received", [&] { record->received_size = 500; }, 1},
      {"bytes written", [&] { record->writed_size = 250; }, 1},
      {"bytes that move no fill by a pixel", [&] { record->received_size = 500.5; }, 0},
      {"a completion record", [&] { state.lastProgress = std::make_shared<VerifUpdate>(); }, 1},
      {"the font", [] { quill::style.selectFont(1400); }, 1},
      {"the same status text again", [] { quill::statusText = "updating assets"; }, 0},
  };
  settle();
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(framesOver(8), c.frames) << c.what;
  }
}

TEST_F(Ticks, TheWindowAsksForAFrame) {
  settle();
  // Unmapped and mapped again: the X server exposes the whole window.
  SDL_HideWindow(window->sdl.window);
  SDL_ShowWindow(window->sdl.window);
  uint64_t frames = 0;
  for (int i = 0; i < 300 && frames == 0; ++i) frames = framesOver(1);
  EXPECT_GE(frames, 1u) << "no frame after the window was shown again";
  settle();

  // Events that need a window manager to happen, put in SDL's queue as SDL puts them.
  struct Case {
    Uint32 type;
    Uint8 windowEvent;
    uint64_t frames;
  } cases[] = {
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_EXPOSED, 1},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_RESTORED, 1},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_RESIZED, 1},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_SIZE_CHANGED, 1},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_MAXIMIZED, 1},
      {SDL_RENDER_TARGETS_RESET, 0, 1},
      {SDL_RENDER_DEVICE_RESET, 0, 1},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_MOVED, 0},
      {SDL_WINDOWEVENT, SDL_WINDOWEVENT_FOCUS_GAINED, 0},
      {SDL_KEYDOWN, 0, 0},
      {SDL_MOUSEMOTION, 0, 0},
  };
  for (const Case& c : cases) {
    SDL_Event event{};
    event.type = c.type;
    if (c.type == SDL_WINDOWEVENT) {
      event.window.windowID = SDL_GetWindowID(window->sdl.window);
      event.window.event = c.windowEvent;
    }
    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    EXPECT_EQ(framesOver(5), c.frames) << "event " << c.type << "/" << int(c.windowEvent);
  }
}

}  // namespace
