#pragma once
// The progress record, and downloading one component with progress.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_rules.h"
#include "net/https_client.h"
#include "update/progress.h"

namespace quill {

// Takes the body as it arrives, one piece of at most kHttpsPieceSize bytes at a time. The body is
// never held whole, so a component of any size costs the same memory. Returns false to end the
// transfer at once (the piece could not be kept, so reading on would be wasted).
using BodySink = std::function<bool(const char* data, size_t size)>;

// Where a download of a file goes on from: the bytes of it already held, and what ties them to the
// server's file (its validator, sent as If-Range, and its complete length).
struct ResumeFrom {
  uint64_t offset = 0;
  std::string validator;
  uint64_t completeLength = 0;
};

// What an accepted answer's head says about its body, before the first piece.
struct DownloadStart {
  // Where the body's first byte lies in the file: 0 (the whole file), or the offset resumed from.
  uint64_t offset = 0;
  // The whole file's length, when known.
  std::optional<uint64_t> completeLength;
  // What a later request may send as If-Range to go on with this same file; empty when the answer
  // gives none that may serve (see rangeValidator).
  std::string validator;
};
// Returns false to end the transfer at once (the file could not be prepared).
using StartSink = std::function<bool(const DownloadStart& start)>;

struct DownloadOutcome {
  enum class Kind {
    Complete,
    NoResponse,    // no answer: the client's error (lasting: another try would meet it again)
    Refused,       // a status that is no answer to the request
    RangeRefused,  // a ranged request answered with a part that does not continue the file (or 416)
    ReadError,     // the body was cut
    Stopped,       // the start or the sink ended it
  };
  Kind kind = Kind::Complete;
  std::string error;
  bool lasting = false;
  // Body bytes that this answer delivered.
  uint64_t received = 0;
};

// GETs url through client: the whole file, or with resume the rest of it from resume->offset
// (Range and If-Range). Accepted answers: 200 (the whole file: offset 0, even to a ranged request),
// and to a ranged request a 206 whose Content-Range starts exactly at the offset, ends at the end
// of the file and gives the same complete length (with a Content-Length, if any, that agrees, and
// the validator sent, named again). On an accepted head, total_size becomes the complete length
// (-1 when unknown), received_size the offset and ended false, then onStart is told; after each
// piece that sink took, received_size grows and the record is offered on progressChan.
// This is the download of every update job (update_jobs.h), resumed or not.
DownloadOutcome downLoadExec(HttpsClient& client, const std::string& url,
                             const std::optional<ResumeFrom>& resume,
                             const std::shared_ptr<VerifUpdate>& record, const StartSink& onStart,
                             const BodySink& sink);

// The same, whole and from its first byte: GETs url through client and hands the body to sink.
// On a 200 answer, total_size
// becomes the declared length (-1 when none), received_size 0 and ended false; after each piece
// received_size grows and the record is offered on progressChan (the post never waits for the
// loop, which holds the newest record it was offered).
// Returns the number of body bytes, or: the client's error unchanged, "server returned: " and the
// status text for another status (record untouched, nothing posted), the read error unchanged, or
// "download stopped" when the sink ended it.
Result<uint64_t> downLoadExec(HttpsClient& client, const std::string& url,
                              const std::shared_ptr<VerifUpdate>& record, const BodySink& sink);

}  // namespace quill
