#pragma once
// The rules of HTTP headers that every transfer reads: validators, dates and byte ranges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/https_client.h"

namespace quill {

// Whether a validator can go back to the server as it came, in an If-Range header of its own:
// 1 to 256 bytes of printable ASCII (no line break that would start another header).
bool validatorSendable(std::string_view validator);

// An HTTP date (the preferred form "Sun, 06 Nov 1994 08:49:37 GMT", or the two obsolete ones) in
// seconds since 1970; none for anything else.
std::optional<int64_t> parseHttpDate(std::string_view text);

// The validator of an answer that an If-Range may carry: its ETag when strong, else its
// Last-Modified when the answer's Date is at least one second later (an earlier date may name two
// versions of a file changed within that second); empty when it has neither, or one that could not
// be sent back as it came (see validatorSendable).
std::string rangeValidator(const HttpsHead& head);

// A part sent in answer to an If-Range naming validator must be of that version: it must name that
// very validator (the same ETag for an ETag, the same Last-Modified for a date). Else what it names
// instead ("ETag \"b\", not \"a\"", "no ETag, not \"a\""); none when it names the same, or when no
// validator was sent. This is the one rule for every part of a file, whole download or chunks.
std::optional<std::string> anotherVersion(const HttpsHead& head, const std::string& validator);

// A Content-Range of "bytes first-last/complete".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t complete = 0;
};
// Reads a Content-Range value; none unless it is exactly that form with first <= last < complete.
std::optional<ContentRange> parseContentRange(std::string_view text);

// Whether an answer carries exactly the bytes [from, end) of a file of `length` bytes: a 206 whose
// Content-Range says so, with a Content-Length, if it gives one, that agrees. The one rule for
// every part asked for, whole download resumed or chunks; its version is anotherVersion's.
bool isPartOf(const HttpsHead& head, uint64_t from, uint64_t end, uint64_t length);

}  // namespace quill
