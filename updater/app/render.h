#pragma once
// Drawing: centred text and the progress screen.

#include <SDL_ttf.h>

#include <cstdint>
#include <string>

#include "update/progress.h"

namespace quill {

// Double to a signed 32-bit integer by truncation toward zero; out of range or not a number gives
// the smallest 32-bit integer.
int trunc32(double v);

// One line of text with the current font, centred horizontally in the box, placed vertically by
// the font set's nominal height. Failures are logged.
void renderTextCentered(const std::string& text, double x, double y, double w, double h);

// What a frame shows, taken once: frames that compare equal put the same pixels on the screen, so
// the loop draws only when this changes (or the window has lost what it showed).
struct Frame {
  int64_t windowWidth = 0;
  int64_t windowHeight = 0;
  // The bars' fill widths in pixels.
  int32_t fill1 = 0;
  int32_t fill2 = 0;
  std::string status;
  TTF_Font* font = nullptr;
  double fontSize = 0;
  bool operator==(const Frame&) const = default;
};

// The frame for the record (null before the first) and the program-wide state as they are now. The
// record's sizes are loaded once each: the download may be adding to them meanwhile.
Frame frameOf(const VerifUpdate* record);

// Draws one whole frame (background, the two progress bars, the status line) and presents it.
void draw(const Frame& frame);

// draw(frameOf(record)).
void render(const VerifUpdate* record);

// Frames presented since the process started; main thread only.
uint64_t framesPresented();

}  // namespace quill
