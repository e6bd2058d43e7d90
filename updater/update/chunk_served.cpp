#include "update/chunk_served.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/log.h"
#include "net/http_rules.h"
#include "update/replacement.h"

namespace quill {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Result<std::string> fetchChunkIndex(HttpsClient& client, const std::string& url) {
  std::string bytes;
  std::optional<std::string> refused;
  std::optional<uint64_t> declared;
  std::optional<uint64_t> size;
  HttpsOutcome outcome = client.get(
      url,
      [&](const HttpsHead& head) {
        if (head.status != 200) {
          refused = format("server returned: %v", head.statusText);
        } else if (head.contentLength && *head.contentLength > kMaxChunkIndexSize) {
          refused =
              "the chunk index is longer than " + std::to_string(kMaxChunkIndexSize) + " bytes";
        }
        declared = head.contentLength;
        return !refused;
      },
      [&](const char* data, size_t length) {
        const size_t limit = size ? static_cast<size_t>(*size) : kChunkIndexHeaderSize;
        if (bytes.size() + length > limit && size) {
          refused = "the chunk index is longer than the " + std::to_string(*size) +
                    " bytes that its head gives";
          return false;
        }
        const size_t taken = std::min(length, limit - bytes.size());
        bytes.append(data, taken);
        if (size || bytes.size() < kChunkIndexHeaderSize) return true;
        Result<uint64_t> fromHead = chunkIndexSizeFromHead(bytes);
        if (!fromHead.ok()) {
          refused = *fromHead.error;
          return false;
        }
        size = fromHead.value;
        if (declared && *declared != *size) {
          refused = (*declared < *size ? "the chunk index is truncated: " : "the chunk index is ") +
                    std::to_string(*declared) + " bytes long, not the " + std::to_string(*size) +
                    " that its head gives";
          return false;
        }
        bytes.reserve(static_cast<size_t>(*size));
        // The rest of this piece.
        if (taken < length) {
          if (bytes.size() + (length - taken) > *size) {
            refused = "the chunk index is longer than the " + std::to_string(*size) +
                      " bytes that its head gives";
            return false;
          }
          bytes.append(data + taken, length - taken);
        }
        return true;
      });
  return smallFileOutcome(outcome, std::move(bytes), refused);
}

void FirstByteRequest::ask() noexcept {
  asked_ = true;
  const Clock::time_point begun = Clock::now();
  try {
    answer_.outcome = client_.getRange(
        url_, HttpsRange{0, "", 0},
        [&](const HttpsHead& head) {
          answer_.head = head;
          // The byte itself is read, so that the connection stays open for the parts that
          // follow (an answer stopped after its head costs a new connection).
          return head.status == 206;
        },
        [&](const char*, size_t size) {
          answer_.got += size;
          return answer_.got <= 1;
        });
  } catch (const std::exception& e) {
    answer_.outcome = HttpsOutcome{HttpsOutcome::Kind::NoResponse, e.what(), false};
  }
  answer_.seconds = secondsSince(begun);
}

// The server's file must be of the index's length before anything is read or written for it: an
// index of another length, however consistent, would otherwise have the path copy and write a
// file of that length (millions of copies of one held chunk) before the SHA-256 refuses it. The
// first byte is asked for, and the part's validator ties every later part to the same file.
std::optional<std::string> ServedFile::readIndex(ChunkIndex& index,
                                                 const std::optional<Sha256Digest>& address,
                                                 const DigestCheck& signedDigest) {
  const Clock::time_point indexAsked = Clock::now();
  Result<std::string> bytes = fetchChunkIndex(client_, url_ + kChunkIndexSuffix);
  if (!bytes.ok()) return "cannot get its chunk index: " + *bytes.error;
  indexSeconds_ = secondsSince(indexAsked);
  indexBytes_ = bytes.value.size();
  Result<ChunkIndex> decoded = decodeChunkIndex(bytes.value);
  bytes.value = std::string();
  if (!decoded.ok()) return *decoded.error;
  index = std::move(decoded.value);
  // At a content's address, the file's SHA-256 is known before its index: an index of any other
  // file would build one that is not the address's.
  if (address && index.sha256 != *address) {
    return "its chunk index is of another file than its content's address names";
  }
  if (signedDigest) {
    Result<Unit> signedIndex = signedDigest(index.sha256, index.length);
    if (!signedIndex.ok()) {
      return "its chunk index announces a file that the release did not sign (" +
             *signedIndex.error + ")";
    }
  }
  return std::nullopt;
}

// The first byte came over the connection that the index opened: one round trip. The index tells
// the rate only when it is large enough to outlast its handshake and first round trips.
LinkMeasure ServedFile::linkBefore() {
  LinkMeasure link;
  link.roundTrip = std::min(firstByte_.answer().seconds, indexSeconds_);
  if (indexBytes_ >= kMeasurableBytes && indexSeconds_ > 4 * link.roundTrip) {
    link.rate = static_cast<double>(indexBytes_) / (indexSeconds_ - 3 * link.roundTrip);
    link.rateMeasured = true;
  }
  return link;
}

std::optional<ServedFile::Refusal> ServedFile::confirmLength() {
  if (index_.length == 0) return Refusal{"its chunk index describes an empty file"};
  if (trusted_) return std::nullopt;
  const FirstByteRequest::Answer& answer = firstByte_.answer();
  if (answer.head) {
    if (std::optional<std::string> refused = acceptPart(*answer.head, 0, 1)) {
      return Refusal{*refused};
    }
  }
  if (answer.got > 1) return Refusal{"the server sent more of " + url_ + " than its first byte"};
  if (answer.outcome.kind != HttpsOutcome::Kind::Complete) {
    return Refusal{answer.outcome.error.empty() ? "the request for its first byte stopped"
                                                : answer.outcome.error,
                   true};
  }
  if (answer.got != 1) {
    return Refusal{"the server's part of " + url_ + " ended before its first byte"};
  }
  // The server serves a file of the index's length: from here on the index names the file that
  // a whole download must have too, unless a byte of the server's shows it to be another's.
  trusted_ = index_.sha256;
  return std::nullopt;
}

// Whether an answer's head is bytes [from, end) of a file of the index's length and, when a part
// was received before, of the same version of it; else why not.
std::optional<std::string> ServedFile::acceptPart(const HttpsHead& head, uint64_t from,
                                                  uint64_t end) {
  if (head.status == 200) {
    return "the server answered a request for a part of " + url_ + " with the whole file";
  }
  if (head.status != 206) {
    return format("the server returned %v to a request for a part of %v", head.statusText, url_);
  }
  if (!isPartOf(head, from, end, index_.length)) {
    return format("the server's part of %v (Content-Range: %v) is not bytes %v to %v of %v", url_,
                  head.contentRange, from, end - 1, index_.length);
  }
  if (validator_.empty()) {
    validator_ = rangeValidator(head);
  } else if (std::optional<std::string> other = anotherVersion(head, validator_)) {
    return "the server's parts of " + url_ + " belong to different versions (" + *other + ")";
  }
  return std::nullopt;
}

}  // namespace quill
