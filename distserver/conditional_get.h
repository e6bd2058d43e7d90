#pragma once
// What a GET or HEAD of a release file gets, when the request carries conditions: the file's
// validators (ETag, Last-Modified), the conditional header fields (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since) and a single byte range (Range, If-Range), evaluated in
// HTTP's order of precedence:
//   If-Match false, or else If-Unmodified-Since false          412 Precondition Failed
//   If-None-Match false, or else If-Modified-Since false        304 Not Modified (GET, HEAD)
//   Range on a GET, with no If-Range or one that matches:
//     one satisfiable range                                     206 Partial Content
//     one range wholly past the end                             416 Range Not Satisfiable
//     several ranges, or a field that is not a byte range       200, the whole file
//   anything else                                               200, the whole file
// An If-Range matches with the file's ETag (a strong comparison), or with its Last-Modified date
// exactly when that date is strong: the file has not changed since that second ended.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quilldist {

struct ReleaseFile;

// The validators of a file. The entity tag is strong: it changes whenever the file does (its size,
// its modification time to the nanosecond, or its inode, as when a new file is renamed into
// place), so two files with the same tag are taken to be the same bytes.
struct Validators {
  std::string etag;          // "\"<inode>-<size>-<seconds>.<nanoseconds>\"", in hexadecimal
  std::string lastModified;  // the modification time as an HTTP date
  time_t modified = 0;       // that time, in whole seconds
};
Validators validatorsOf(const ReleaseFile& file);

// The conditional header fields of a request, each the values of all its lines joined by ", ",
// or none when the request has no such field.
struct Conditions {
  std::optional<std::string> ifMatch;
  std::optional<std::string> ifNoneMatch;
  std::optional<std::string> ifModifiedSince;
  std::optional<std::string> ifUnmodifiedSince;
  std::optional<std::string> range;
  std::optional<std::string> ifRange;
  int rangeLines = 0;  // several Range lines make no single range
};

struct Selection {
  enum Kind { Whole, Part, NotModified, PreconditionFailed, NotSatisfiable } kind = Whole;
  uint64_t first = 0;  // for Part: the first and last bytes sent, inclusive
  uint64_t last = 0;
};

// What a GET (isGet) or HEAD of a file of `size` bytes with these validators gets, at time `now`.
Selection selectFor(const Conditions& conditions, const Validators& validators, uint64_t size,
                    bool isGet, time_t now);

// An HTTP date: the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"), and, read only, the two
// obsolete ones (RFC 850 and asctime).
std::string httpDate(time_t t);
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace quilldist
