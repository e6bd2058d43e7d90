#pragma once
// SDL brought up as the program's start-up does, for the tests that draw: video and fonts, a
// 1000 x 700 window, its renderer blending, the canvas and the fonts from font/ in the build
// folder (the tests' working folder).

#include <SDL.h>

#include <string>

namespace testsupport {

class SdlWindow {
 public:
  SdlWindow() = default;
  ~SdlWindow() { close(); }
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;

  // Empty when all is up; otherwise what failed (what did come up is closed again).
  std::string open();
  // Closes what open() brought up; nothing when it is not up.
  void close();

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;

 private:
  bool up_ = false;
  bool fonts_ = false;
};

}  // namespace testsupport
