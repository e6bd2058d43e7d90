/*
 * Downloads one URL through an HttpsClient and reports progress, either whole or continued from a
 * byte already held. fetchFile hands the client two callbacks: the first judges the response head
 * and sets up the progress record, the second passes each body piece to the sink and then posts
 * the record. The client's outcome is mapped to a DownloadOutcome at the end. The downLoadExec
 * pair is the plain form, with no resume, and folds that outcome into a Result.
 */
#include "download.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "log.h"
#include "state.h"

namespace quill {

std::shared_ptr<VerifUpdate> makeCompletionRecord() {
  auto record = std::make_shared<VerifUpdate>();
  record->ended = true;
  return record;
}

namespace {

// A validator goes back to the server in a header of its own: only what can be sent as it came.
bool sendable(std::string_view v) {
  // The range 0x20 to 0x7e leaves out CR and LF, which would end the header line early, and also
  // every byte outside ASCII.
  return !v.empty() && v.size() <= 256 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The size test keeps a lone quote from counting as both the opening and the closing one. W/"abc"
// fails on its first character, and "a"b" on its inner quote.
bool isStrongEtag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
         etag.substr(1, etag.size() - 2).find('"') == std::string_view::npos;
}

// Succeeds only when the whole text is one decimal number that fits 64 bits. from_chars alone
// would accept "12x" and stop at the x; a number too large comes back as an error in ec.
bool readNumber(std::string_view text, uint64_t& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string rangeValidator(const HttpsHead& head) {
  // A weak ETag (W/"...") may not serve for If-Range: it does not promise the same bytes.
  if (isStrongEtag(head.etag) && sendable(head.etag)) return head.etag;
  if (sendable(head.lastModified)) return head.lastModified;
  // Empty means that this answer named no version that could be sent back when continuing it.
  return {};
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (text.size() < unit.size() ||
      !std::equal(unit.begin(), unit.end(), text.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  text.remove_prefix(unit.size());
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  ContentRange range;
  if (!readNumber(text.substr(0, dash), range.first) ||
      !readNumber(text.substr(dash + 1, slash - dash - 1), range.last) ||
      !readNumber(text.substr(slash + 1), range.complete) || range.first > range.last ||
      range.last >= range.complete) {
    return std::nullopt;
  }
  return range;
}

DownloadOutcome fetchFile(HttpsClient& client, const std::string& url,
                          const std::optional<ResumeFrom>& resume,
                          const std::shared_ptr<VerifUpdate>& record, const StartSink& onStart,
                          const BodySink& sink) {
  // A callback can only answer true or false, so the reason for a refusal waits here until the
  // client returns Stopped.
  std::optional<DownloadOutcome> refused;
  uint64_t offset = 0;
  uint64_t received = 0;
  auto refuse = [&](DownloadOutcome::Kind kind, std::string why) {
    refused = DownloadOutcome{kind, std::move(why), false, 0};
    return false;
  };
  auto onHead = [&](const HttpsHead& head) {
    DownloadStart start;
    if (resume && head.status == 206) {
      std::optional<ContentRange> range = parseContentRange(head.contentRange);
      const uint64_t complete = resume->completeLength;
      // The part must run from the held offset to the very end of the file. Resuming at 600 of
      // 1000 needs 600-999/1000 and, where a Content-Length is given, 400.
      if (!range || range->first != resume->offset || range->complete != complete ||
          range->last + 1 != complete ||
          (head.contentLength && *head.contentLength != complete - resume->offset)) {
        return refuse(DownloadOutcome::Kind::RangeRefused,
                      "GET " + url + ": the server's part of the file (Content-Range: " +
                          head.contentRange + ") does not continue it from byte " +
                          std::to_string(resume->offset) + " of " + std::to_string(complete));
      }
      // A part that names its file's version must name the one that it continues.
      const bool byEtag = isStrongEtag(resume->validator);
      const std::string& named = byEtag ? head.etag : head.lastModified;
      if (!named.empty() && named != resume->validator) {
        return refuse(
            DownloadOutcome::Kind::RangeRefused,
            "GET " + url + ": the server's part of the file belongs to another version (" +
                (byEtag ? "ETag " : "Last-Modified ") + named + ", not " + resume->validator + ")");
      }
      start.offset = resume->offset;
      start.completeLength = complete;
      start.validator = resume->validator;
    } else if (head.status == 200) {
      // A 200 may also answer a resume request. The body is then the whole file, so start.offset
      // keeps its default, and the caller learns from onStart that the held part is not being
      // continued.
      start.completeLength = head.contentLength;
      start.validator = rangeValidator(head);
    } else {
      // A start past the end (416) says that the part held cannot be continued.
      return refuse(resume && head.status == 416 ? DownloadOutcome::Kind::RangeRefused
                                                 : DownloadOutcome::Kind::Refused,
                    format("server returned: %v", head.statusText));
    }
    // Asked before the record is touched, so a refused start leaves the old progress in place.
    if (onStart && !onStart(start)) return false;
    offset = start.offset;
    record->total_size = start.completeLength ? static_cast<double>(*start.completeLength) : -1.0;
    record->received_size = static_cast<double>(offset);
    record->ended = false;
    return true;
  };
  auto onData = [&](const char* data, size_t size) {
    if (!sink(data, size)) return false;
    received += size;
    // Progress counts the bytes held before as well: resumed at 600, a first piece of 100 bytes
    // shows 700. The outcome's received counts just the 100.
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
      // Stopped has two origins: a head refused above, which has its own kind and text, or onStart
      // or the sink returning false.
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
  // Without a resume point or a start callback, only status 200 gets as far as the sink.
  DownloadOutcome outcome = fetchFile(client, url, std::nullopt, record, {}, sink);
  if (outcome.kind == DownloadOutcome::Kind::Complete) {
    return Result<uint64_t>::success(outcome.received);
  }
  return Result<uint64_t>::failure(outcome.error);
}

Result<uint64_t> downLoadExec(const std::string& url, const std::shared_ptr<VerifUpdate>& record,
                              const BodySink& sink) {
  return downLoadExec(sharedClient(), url, record, sink);
}

}  // namespace quill
