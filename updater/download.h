#pragma once
// The progress record, and downloading one component with progress.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "https_client.h"
#include "result.h"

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

// Takes the body as it arrives, one piece of at most kHttpsPieceSize bytes at a time. The body is
// never held whole, so a component of any size costs the same memory. Returns false to end the
// transfer at once (the piece could not be kept, so reading on would be wasted).
using BodySink = std::function<bool(const char* data, size_t size)>;

// GETs url through the shared client and hands the body to sink. On a 200 answer, total_size
// becomes the declared length (-1 when none), received_size 0 and ended false; after each piece
// received_size grows and the record is offered on progressChan (the post never waits for the
// loop, which holds the newest record it was offered).
// Returns the number of body bytes, or: the client's error unchanged, "server returned: " and the
// status text for another status (record untouched, nothing posted), the read error unchanged, or
// "download stopped" when the sink ended it.
Result<uint64_t> downLoadExec(const std::string& url, const std::shared_ptr<VerifUpdate>& record,
                              const BodySink& sink);
// The same through a given client.
Result<uint64_t> downLoadExec(HttpsClient& client, const std::string& url,
                              const std::shared_ptr<VerifUpdate>& record, const BodySink& sink);

}  // namespace quill
