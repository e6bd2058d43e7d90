#pragma once
// Program-wide state: each item exists once for the whole process.

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/font_set.h"
#include "base/channel.h"
#include "formats/components.h"
#include "update/launch.h"
#include "update/progress.h"

namespace quill {

inline constexpr const char* kUpdaterVersion = "1.0.0";

// The status line; main thread only.
extern std::string statusText;
extern int64_t windowWidth;
extern int64_t windowHeight;
extern const SDL_Color textColor;

struct Canva {
  SDL_Renderer* renderer = nullptr;
};
// Made during start-up; null before.
extern Canva* canva;
extern Style style;

}  // namespace quill
