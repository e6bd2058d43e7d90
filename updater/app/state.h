#pragma once
// Program-wide state: each item exists once for the whole process.

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "formats/components.h"
#include "update/download.h"
#include "app/font_set.h"

namespace quill {

inline constexpr const char* kUpdaterVersion = "1.0.0";

// Cleared by a quit request, by the sequencer's final step, and by the restart (from a task).
extern std::atomic<bool> running;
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

// A download offers its record (never waiting); completions are sent (waiting until taken).
using ProgressChannel = Channel<std::shared_ptr<VerifUpdate>>;
// A version record, or none when the request failed.
using VersionsChannel = Channel<std::optional<RespQuillmereVersions>>;

// The hub shared by the two channels and the loop's tick. These live for the whole process and are
// never destroyed, so a task still posting while the process ends finds them intact.
Hub& loopHub();
extern ProgressChannel& progressChan;
extern VersionsChannel& versionsChan;

// Never assigned; only the game's launch line reads them.
extern const std::string addrBindata;
extern const std::string addrController;

}  // namespace quill
