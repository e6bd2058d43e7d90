#pragma once
// What the update engine reports to whoever shows it: progress records, the completion of each
// step, the version answer, and the end of the run. The engine knows no window: the application's
// loop takes these from the channels.

#include <atomic>
#include <memory>
#include <optional>

#include "base/channel.h"
#include "formats/components.h"

namespace quill {

// Progress of one download (filled by the download, posted after every piece), or the completion of
// a step (only `ended` set). The sizes count bytes; the drawing loads them while the downloading
// task stores them, hence atomic. `ended` is fixed before the first post.
struct VerifUpdate {
  std::atomic<double> total_size{0};
  std::atomic<double> received_size{0};
  std::atomic<double> writed_size{0};
  // Atomic like the sizes: a resumed transfer sets it again on a record the loop may be reading.
  std::atomic<bool> ended{false};
};

std::shared_ptr<VerifUpdate> makeCompletionRecord();

// Cleared by a quit request, by the sequencer's final step, and by the restart (from a task).
extern std::atomic<bool> running;
// A download offers its record (never waiting); completions are sent (waiting until taken).
using ProgressChannel = Channel<std::shared_ptr<VerifUpdate>>;
// A version record, or none when the request failed.
using VersionsChannel = Channel<std::optional<RespQuillmereVersions>>;

// The hub shared by the two channels and the loop's tick. These live for the whole process and are
// never destroyed, so a task still posting while the process ends finds them intact.
Hub& loopHub();
extern ProgressChannel& progressChan;
extern VersionsChannel& versionsChan;

}  // namespace quill
