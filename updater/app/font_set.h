#pragma once
// The font set: one TrueType font opened at every point size from 2 to 399, and the current font
// chosen from the window width.

#include <SDL_ttf.h>

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace quill {

inline constexpr const char* kFontName = "Uroob-Regular_modified";
inline constexpr int kFirstFontSize = 2;
inline constexpr int kEndFontSize = 400;  // one past the last size

// Opens "font/" + name + ".ttf" (relative to the working folder) at the point size; logs and
// returns null on failure.
TTF_Font* loadFont(const std::string& name, int64_t size);

struct Style {
  // Taken exclusively while measuring and rendering with `font`.
  std::shared_mutex lock;
  // The current font: one of the entries of `fonts`, not owned separately. May be null.
  TTF_Font* font = nullptr;
  // Point size to font; an entry whose opening failed is kept with a null handle.
  std::map<int64_t, TTF_Font*> fonts;
  // Nominal text height in pixels: window width / 45.
  double fontSize = 0;

  void loadFont();
  void selectFont(int64_t windowWidth);
  void closeFonts();
};

}  // namespace quill
