// Preloaded (LD_PRELOAD) into a program to time its start-up: each SDL call of start-up is wrapped
// and its start and end noted on the monotonic clock. When the first frame has been presented, the
// times are written, relative to the launch time that the runner gives, and the process ends at
// once: what follows the first frame is not measured.
//
// QUILLMERE_PROBE_T0   monotonic nanoseconds at launch (taken by the runner just before spawning)
// QUILLMERE_PROBE_OUT  file to write "event nanoseconds" lines to
// Without them the wrappers only pass the calls on.
//
// QUILLMERE_PROBE_FRAME_MS  (alone, without the two above) makes every presented frame take that
// many milliseconds longer: the program runs on, on a machine whose frames are that slow.

#include <SDL.h>
#include <SDL_ttf.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int64_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

enum Event {
  Loaded,
  InitBegin,
  InitEnd,
  BoundsBegin,
  BoundsEnd,
  TtfInitBegin,
  TtfInitEnd,
  WindowBegin,
  WindowEnd,
  RendererBegin,
  RendererEnd,
  FontsBegin,
  FontsEnd,
  ClearBegin,
  PresentEnd,
  EventCount
};
const char* const kNames[EventCount] = {
    "loaded",       "init_begin",  "init_end",     "bounds_begin", "bounds_end",
    "ttf_begin",    "ttf_end",     "window_begin", "window_end",   "renderer_begin",
    "renderer_end", "fonts_begin", "fonts_end",    "clear_begin",  "present_end"};

int64_t times[EventCount];
bool enabled = false;
int64_t launch = 0;
long frameDelayMs = 0;

// The first occurrence counts, but for FontsEnd, which is the end of the last font opened.
void note(Event e) {
  if (e == FontsEnd || times[e] == 0) times[e] = now();
}

__attribute__((constructor)) void onLoad() {
  const char* t0 = std::getenv("QUILLMERE_PROBE_T0");
  enabled = t0 != nullptr && std::getenv("QUILLMERE_PROBE_OUT") != nullptr;
  if (const char* delay = std::getenv("QUILLMERE_PROBE_FRAME_MS")) {
    frameDelayMs = std::strtol(delay, nullptr, 10);
  }
  if (enabled) {
    launch = std::strtoll(t0, nullptr, 10);
    note(Loaded);
  }
}

void report() {
  if (std::FILE* f = std::fopen(std::getenv("QUILLMERE_PROBE_OUT"), "w")) {
    for (int e = 0; e < EventCount; ++e) {
      if (times[e] != 0) std::fprintf(f, "%s %lld\n", kNames[e], (long long)(times[e] - launch));
    }
    std::fclose(f);
  }
  _exit(0);
}

template <typename F>
F next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "startup_probe: %s not found\n", name);
    _exit(99);
  }
  return reinterpret_cast<F>(f);
}

// Runs the wrapped call between two events.
template <typename F, typename... A>
auto timed(Event begin, Event end, F f, A... args) {
  if (enabled) note(begin);
  auto result = f(args...);
  if (enabled) note(end);
  return result;
}

}  // namespace

extern "C" {

int SDL_Init(Uint32 flags) {
  static auto f = next<int (*)(Uint32)>("SDL_Init");
  return timed(InitBegin, InitEnd, f, flags);
}

int SDL_GetDisplayBounds(int index, SDL_Rect* rect) {
  static auto f = next<int (*)(int, SDL_Rect*)>("SDL_GetDisplayBounds");
  return timed(BoundsBegin, BoundsEnd, f, index, rect);
}

int TTF_Init(void) {
  static auto f = next<int (*)()>("TTF_Init");
  return timed(TtfInitBegin, TtfInitEnd, f);
}

SDL_Window* SDL_CreateWindow(const char* title, int x, int y, int w, int h, Uint32 flags) {
  static auto f =
      next<SDL_Window* (*)(const char*, int, int, int, int, Uint32)>("SDL_CreateWindow");
  return timed(WindowBegin, WindowEnd, f, title, x, y, w, h, flags);
}

SDL_Renderer* SDL_CreateRenderer(SDL_Window* window, int index, Uint32 flags) {
  static auto f = next<SDL_Renderer* (*)(SDL_Window*, int, Uint32)>("SDL_CreateRenderer");
  return timed(RendererBegin, RendererEnd, f, window, index, flags);
}

TTF_Font* TTF_OpenFont(const char* file, int size) {
  static auto f = next<TTF_Font* (*)(const char*, int)>("TTF_OpenFont");
  return timed(FontsBegin, FontsEnd, f, file, size);
}

TTF_Font* TTF_OpenFontRW(SDL_RWops* src, int freesrc, int size) {
  static auto f = next<TTF_Font* (*)(SDL_RWops*, int, int)>("TTF_OpenFontRW");
  return timed(FontsBegin, FontsEnd, f, src, freesrc, size);
}

int SDL_RenderClear(SDL_Renderer* renderer) {
  static auto f = next<int (*)(SDL_Renderer*)>("SDL_RenderClear");
  return timed(ClearBegin, ClearBegin, f, renderer);
}

void SDL_RenderPresent(SDL_Renderer* renderer) {
  static auto f = next<void (*)(SDL_Renderer*)>("SDL_RenderPresent");
  f(renderer);
  if (enabled) {
    note(PresentEnd);
    report();
  }
  if (frameDelayMs > 0) {
    timespec pause{frameDelayMs / 1000, (frameDelayMs % 1000) * 1'000'000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
}

}  // extern "C"
