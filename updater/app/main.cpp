// Entry point: the version query, start-up, the main loop and shutdown.

#include <SDL.h>
#include <SDL_ttf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/loop.h"
#include "app/sdl_error.h"
#include "app/sequencer.h"
#include "app/state.h"
#include "base/log.h"
#include "formats/components.h"
#include "net/https_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/launch.h"
#include "update/release_state.h"

namespace {

using namespace quill;

// The end-to-end tests build a later release of the updater from this file with another version
// text.
#ifdef QUILLMERE_UPDATER_VERSION
constexpr const char* kVersionText = QUILLMERE_UPDATER_VERSION;
#else
constexpr const char* kVersionText = kUpdaterVersion;
#endif

// What start-up acquired, released in reverse order at shutdown or on an abort.
class Releases {
 public:
  void add(std::function<void()> release) { releases_.push_back(std::move(release)); }
  void runAll() {
    while (!releases_.empty()) {
      auto release = std::move(releases_.back());
      releases_.pop_back();
      release();
    }
  }

 private:
  std::vector<std::function<void()>> releases_;
};

[[noreturn]] void abortStartup(Releases& releases, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  releases.runAll();
  std::exit(2);
}

int runUpdater() {
  Releases releases;

  // main() is the program's own (no SDL2main): SDL is told so before its first use.
  SDL_SetMainReady();
  SDL_ClearError();
  if (SDL_Init(SDL_INIT_EVERYTHING) != 0 && sdlHasError()) {
    abortStartup(releases, SDL_GetError());
  }
  releases.add(SDL_Quit);

  SDL_Rect bounds;
  SDL_ClearError();
  if (SDL_GetDisplayBounds(0, &bounds) < 0) abortStartup(releases, sdlStatusError());

  windowWidth = 1000;
  windowHeight = 700;

  if (TTF_Init() == -1) fatalf("Impossible d'initialiser SDL_ttf : %v\n", TTF_GetError());
  releases.add(TTF_Quit);

  SDL_ClearError();
  SDL_Window* window = SDL_CreateWindow(
      "Quillmere", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(windowWidth),
      static_cast<int>(windowHeight), SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (window == nullptr) abortStartup(releases, sdlHasError() ? SDL_GetError() : "wnd is nil");
  releases.add([window] { SDL_DestroyWindow(window); });

  SDL_ClearError();
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (renderer == nullptr) {
    abortStartup(releases, sdlHasError() ? SDL_GetError() : "renderer is nil");
  }
  releases.add([renderer] { SDL_DestroyRenderer(renderer); });

  SDL_SetHint("SDL_RENDER_SCALE_QUALITY", "2");
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  canva = new Canva{renderer};

  style.loadFont();
  releases.add([] { style.closeFonts(); });
  style.selectFont(windowWidth);

  Ticker ticker(loopHub(), std::chrono::nanoseconds(16'000'000));
  runLoop(ticker, productionTasks());

  // Fonts, renderer, window, SDL2_ttf, SDL2.
  releases.runAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  useBinaryStandardStreams();
  // A full disk, or a file-size limit, must fail a download, not end the run.
  failWritesBeyondFileSizeLimit();
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(kVersionText, stdout);
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  initLaunchContext(argc, argv);
  // Held until the process ends, after the game has started; the system lets it go then.
  FolderLock gameFolder;
  if (!holdGameFolder(gameFolder)) {
    std::fflush(stderr);
    return 0;
  }
  // Temporary files of component downloads and of the release state that an ended run left in
  // the game folder (the files themselves stay).
  std::vector<std::string> componentFiles;
  for (const ComponentInfo& c : kComponents) componentFiles.push_back(std::string(c.name) + ".exe");
  componentFiles.push_back(kReleaseStateFile);
  removeStaleReplacements(".", componentFiles);
  // A run that ended between installing a file and recording it left its release pending: the
  // record is finished (or dropped) before any update is considered.
  if (builtInReleaseKey()) reconcileReleaseState(releaseStatePath());
  // The HTTPS library's one-time set-up, here on the main thread before any task can race it.
  sharedClient();
  int status = runUpdater();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks may still be running or blocked posting to the loop; they end with the
  // process, without destructors racing with them.
  std::_Exit(status);
}
