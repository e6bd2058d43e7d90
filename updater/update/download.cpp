/*
 * Runs one HTTPS GET and folds the answer's head, the caller's callbacks and the transport's
 * result into one DownloadOutcome. The head callback comes first: it settles where the body lies
 * in the file and resets the record, or ends the transfer before the sink gets a byte. The data
 * callback then feeds the sink and moves the progress on. Both work on locals of the call by
 * reference, so the client may use them only until its get or getRange returns.
 */
#include "update/download.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include "base/log.h"

namespace quill {

DownloadOutcome downLoadExec(HttpsClient& client, const std::string& url,
                             const std::optional<ResumeFrom>& resume,
                             const std::shared_ptr<VerifUpdate>& record, const StartSink& onStart,
                             const BodySink& sink) {
  // Set only by refuse. The client reports a false from either callback as Stopped, so this is
  // what tells a refused answer from a stop by onStart or sink.
  std::optional<DownloadOutcome> refused;
  uint64_t offset = 0;
  uint64_t received = 0;
  auto refuse = [&](DownloadOutcome::Kind kind, std::string why) {
    refused = DownloadOutcome{kind, std::move(why), false, 0};
    return false;
  };
  auto onHead = [&](const HttpsHead& head) {
    DownloadStart start;
    // A 206 counts only when a range was asked for; without resume it ends as Refused below.
    if (resume && head.status == 206) {
      const uint64_t complete = resume->completeLength;
      // With 600 of 1000 bytes held, the part has to be bytes 600-999/1000.
      if (!isPartOf(head, resume->offset, complete, complete)) {
        return refuse(DownloadOutcome::Kind::RangeRefused,
                      "GET " + url + ": the server's part of the file (Content-Range: " +
                          head.contentRange + ") does not continue it from byte " +
                          std::to_string(resume->offset) + " of " + std::to_string(complete));
      }
      // A matching range is not enough: another version of the same length would pass it, and the
      // file would join two versions.
      if (std::optional<std::string> other = anotherVersion(head, resume->validator)) {
        return refuse(DownloadOutcome::Kind::RangeRefused,
                      "GET " + url +
                          ": the server's part of the file belongs to another version (" + *other +
                          ")");
      }
      start.offset = resume->offset;
      start.completeLength = complete;
      start.validator = resume->validator;
    } else if (head.status == 200) {
      // The offset stays 0 here even with resume, which tells onStart that the body starts the
      // file over.
      start.completeLength = head.contentLength;
      start.validator = rangeValidator(head);
    } else {
      // A start past the end (416) says that the part held cannot be continued.
      return refuse(resume && head.status == 416 ? DownloadOutcome::Kind::RangeRefused
                                                 : DownloadOutcome::Kind::Refused,
                    format("server returned: %v", head.statusText));
    }
    // Asked before the record changes, so a false leaves the progress as it was.
    if (onStart && !onStart(start)) return false;
    offset = start.offset;
    record->total_size = start.completeLength ? static_cast<double>(*start.completeLength) : -1.0;
    record->received_size = static_cast<double>(offset);
    record->ended = false;
    return true;
  };
  auto onData = [&](const char* data, size_t size) {
    if (!sink(data, size)) return false;
    // Counted after the sink, so a piece it turned down is left out. Resumed at 600, a first piece
    // of 100 gives received 100 and received_size 700.
    received += size;
    record->received_size = static_cast<double>(offset + received);
    // Never waits for the loop: a transfer tied to the frames would go at their pace. The loop
    // draws the record's sizes afresh on every tick, so it only needs to hold the record.
    progressChan.offer(record);
    return true;
  };
  HttpsOutcome outcome =
      resume ? client.getRange(url, HttpsRange{resume->offset, resume->validator}, onHead, onData)
             : client.get(url, onHead, onData);
  switch (outcome.kind) {
    case HttpsOutcome::Kind::Complete:
      return {DownloadOutcome::Kind::Complete, {}, false, received};
    case HttpsOutcome::Kind::Stopped:
      if (refused) return *refused;
      return {DownloadOutcome::Kind::Stopped, "download stopped", false, received};
    case HttpsOutcome::Kind::NoResponse:
      return {DownloadOutcome::Kind::NoResponse, outcome.error, outcome.lasting, 0};
    case HttpsOutcome::Kind::ReadError:
      break;
  }
  return {DownloadOutcome::Kind::ReadError, outcome.error, false, received};
}

Result<uint64_t> downLoadExec(HttpsClient& client, const std::string& url,
                              const std::shared_ptr<VerifUpdate>& record, const BodySink& sink) {
  // No resume, so RangeRefused cannot come back, and the empty onStart is skipped.
  DownloadOutcome outcome = downLoadExec(client, url, std::nullopt, record, {}, sink);
  if (outcome.kind == DownloadOutcome::Kind::Complete) {
    return Result<uint64_t>::success(outcome.received);
  }
  return Result<uint64_t>::failure(outcome.error);
}

}  // namespace quill
