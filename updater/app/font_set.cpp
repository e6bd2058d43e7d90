#include "app/font_set.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"

namespace quill {

namespace {

std::string fontPath(const std::string& name) {
  return "font/" + name + ".ttf";
}

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, n);
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

// Font files that a set read once for all its sizes. A font opened from memory reads its glyphs
// from these bytes for as long as it is open, so they are kept until the set's closeFonts.
std::map<const Style*, std::vector<std::unique_ptr<const std::string>>>& fontFiles() {
  static std::map<const Style*, std::vector<std::unique_ptr<const std::string>>> files;
  return files;
}

// Like loadFont, from the file's bytes already in memory.
TTF_Font* loadFontFrom(const std::string& bytes, const std::string& name, int64_t size) {
  SDL_RWops* source = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (source == nullptr) return loadFont(name, size);
  // The font closes the source when it is closed, or at once when it cannot be opened.
  TTF_Font* font = TTF_OpenFontRW(source, 1, static_cast<int>(size));
  if (font == nullptr) {
    logln("Impossible de charger la police, error:", TTF_GetError());
  }
  return font;
}

}  // namespace

TTF_Font* loadFont(const std::string& name, int64_t size) {
  std::string path = fontPath(name);
  TTF_Font* font = TTF_OpenFont(path.c_str(), static_cast<int>(size));
  if (font == nullptr) {
    logln("Impossible de charger la police, error:", TTF_GetError());
  }
  return font;
}

void Style::loadFont() {
  fonts = {};
  // Reading the file once and opening every size from memory halves the time of this loop, the
  // largest part of start-up. A file that cannot be read (or that memory cannot hold as one
  // source) is opened size by size as before, so every failure still logs the library's own text.
  const std::string* bytes = nullptr;
  if (auto read = readWholeFile(fontPath(kFontName));
      read && !read->empty() && read->size() <= static_cast<size_t>(INT_MAX)) {
    auto& kept = fontFiles()[this];
    kept.push_back(std::make_unique<const std::string>(std::move(*read)));
    bytes = kept.back().get();
  }
  for (int64_t size = kFirstFontSize; size < kEndFontSize; ++size) {
    TTF_Font* font =
        bytes != nullptr ? loadFontFrom(*bytes, kFontName, size) : quill::loadFont(kFontName, size);
    if (font == nullptr) {
      logln(std::string("Impossible de charger la police ") + kFontName);
    }
    fonts[size] = font;
  }
}

void Style::selectFont(int64_t windowWidth) {
  fontSize = static_cast<double>(windowWidth) / 45.0;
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
  fontFiles().erase(this);
}

}  // namespace quill
