/*
 * Opens one font handle per size and picks the one that suits the window's width. Style::loadFont
 * fills the table that selectFont looks up, and closeFonts ends the use of every handle in it.
 */
#include "font_set.h"

#include "log.h"

namespace quill {

TTF_Font* loadFont(const std::string& name, int64_t size) {
  std::string path = "font/" + name + ".ttf";
  TTF_Font* font = TTF_OpenFont(path.c_str(), static_cast<int>(size));
  if (font == nullptr) {
    logln("Impossible de charger la police, error:", TTF_GetError());
  }
  return font;
}

void Style::loadFont() {
  fonts = {};
  for (int64_t size = kFirstFontSize; size < kEndFontSize; ++size) {
    TTF_Font* font = quill::loadFont(kFontName, size);
    if (font == nullptr) {
      logln(std::string("Impossible de charger la police ") + kFontName);
    }
    // A size that failed is stored as null, so selectFont can yield null for it.
    fonts[size] = font;
  }
}

void Style::selectFont(int64_t windowWidth) {
  fontSize = static_cast<double>(windowWidth) / 45.0;
  // The fraction is cut for the lookup only: width 1000 gives fontSize 22.22 and key 22.
  auto key = static_cast<int64_t>(fontSize);
  auto it = fonts.find(key);
  font = it == fonts.end() ? nullptr : it->second;
}

void Style::closeFonts() {
  for (auto& [size, handle] : fonts) {
    if (handle != nullptr) {
      TTF_CloseFont(handle);
      handle = nullptr;
    }
  }
  // The current font was one of them; nothing may draw with it any more.
  font = nullptr;
}

}  // namespace quill
