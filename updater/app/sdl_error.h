#pragma once
// Error texts of SDL calls.

#include <SDL.h>

#include <string>

namespace quill {

inline constexpr const char* kUnknownSdlError =
    "Unknown error (probably using old version of SDL2 and the function called is not supported?)";

// The error of an SDL call that reported failure by a negative status: SDL's text, or a fixed
// text when SDL left none.
inline std::string sdlStatusError() {
  const char* text = SDL_GetError();
  return (text == nullptr || *text == '\0') ? std::string(kUnknownSdlError) : std::string(text);
}

// The error of an SDL call that reported failure by a null object or a non-zero result: only
// when SDL left a text.
inline bool sdlHasError() {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0';
}

}  // namespace quill
