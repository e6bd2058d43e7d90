#pragma once
// Drawing: centred text and the progress screen.

#include <string>

#include "download.h"

namespace quill {

// Double to a signed 32-bit integer by truncation toward zero; out of range or not a number gives
// the smallest 32-bit integer.
int trunc32(double v);

// One line of text with the current font, centred horizontally in the box, placed vertically by
// the font set's nominal height. Failures are logged.
void renderTextCentered(const std::string& text, double x, double y, double w, double h);

// One whole frame: background, the two progress bars from the record (null before the first), the
// status line; then presents it.
void render(const VerifUpdate* record);

}  // namespace quill
