#pragma once
// The progress record, and downloading one component with progress.

#include <atomic>
#include <memory>

namespace quill {

// Progress of one download (filled by the download, posted after every piece), or the completion of
// a step (only `ended` set). The sizes count bytes; the drawing loads them while the downloading
// task stores them, hence atomic. `ended` is fixed before the first post.
struct VerifUpdate {
  std::atomic<double> total_size{0};
  std::atomic<double> received_size{0};
  std::atomic<double> writed_size{0};
  bool ended = false;
};

std::shared_ptr<VerifUpdate> makeCompletionRecord();

}  // namespace quill
