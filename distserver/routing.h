#pragma once
// Where every request to quillmere-dist is answered or refused, in one place.
//
// Only these exist, compared byte for byte on the request line as sent, before any decoding, so
// no encoded, dotted or otherwise unusual spelling reaches the disk; file names are fixed
// (release.h), so no path from a request is ever opened:
//   POST /versions                                    the version record
//   GET or HEAD /distribution-windows/quillmere/FILE  a release file: <name>.exe, <name>.exe.sig
//                                                     or <name>.exe.chunks
//   GET or HEAD /distribution-windows/quillmere/sha256/HEX[.chunks]
//                                                     a component's file (or its chunk index) at
//                                                     its content's address: HEX, 64 digits from
//                                                     0-9a-f, is the file's SHA-256
//
// Every other answer, and where it is decided:
//   reading the head or the body (refusalForReadError):
//     431 a head over 8 KiB; 413 a body over 4 KiB, chunked or not; 400 a request that breaks
//     HTTP/1.1 (a bad line or field, two different lengths, a length with chunked, a bad chunk);
//     a head or body not complete in time is logged as 408 and the connection closed unanswered
//   the head once read (refusalForHead):
//     431 more than 50 header fields; 400 a transfer coding other than chunked
//   the target (routeOf): 404 for everything but the resources above
//   the record: 400 any other body than {"Os":"windows","G":"quillmere"}; 500 versions.json
//     missing or against the release rules
//   a file: 404 missing or a symbolic link; 500 not a regular file or unreadable; and by its
//     conditions (conditional_get.h): 412 a precondition false, 304 not modified, 206 one range,
//     416 a range wholly past the end
// A refusal that closes the connection reads what the client still sends for a moment and drops
// it, so that it gets the answer rather than a reset.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilldist {

inline constexpr const char* kVersionsTarget = "/versions";
inline constexpr const char* kDownloadPrefix = "/distribution-windows/quillmere/";

// Limits on what a request may send.
inline constexpr size_t kMaxHeadBytes = 8 * 1024;  // request line and header fields together
inline constexpr size_t kMaxHeaderFields = 50;
inline constexpr size_t kMaxRequestBody = 4096;  // the one real body is 32 bytes

// An answer that serves nothing. `close` ends the connection after it: what the client still
// sends could not be read in step.
struct Refusal {
  int status;
  const char* body;
  bool close;
};
inline constexpr Refusal kNotFound{404, "not found\n", false};
inline constexpr Refusal kNotTheVersionsRequest{
    400, "expected the body {\"Os\":\"windows\",\"G\":\"quillmere\"}\n", false};
inline constexpr Refusal kReleaseUnavailable{500, "release unavailable\n", false};
inline constexpr Refusal kPreconditionFailed{412, "precondition failed\n", false};
inline constexpr Refusal kRangeNotSatisfiable{416, "range not satisfiable\n", false};

// A head or body that could not be read: refused with an answer, timed out (logged as 408, closed
// unanswered), or the client went away.
struct ReadFailure {
  enum Kind { Refused, TimedOut, ClientGone } kind;
  Refusal refusal{0, "", true};
};
ReadFailure refusalForReadError(const boost::system::error_code& ec);

// What the head alone refuses, once read.
std::optional<Refusal> refusalForHead(size_t fieldCount, bool hasTransferEncoding,
                                      std::string_view transferEncoding);

enum class Route { None, Versions, File, Content };
struct Target {
  Route route = Route::None;
  std::string file;    // for Route::File: the release file's name; for Route::Content, the digest
  bool index = false;  // for Route::Content: the chunk index of the file with that digest
};

// Which resource a request names, from its method and raw request target (its path, or the
// absolute form "https://host/path" of the same path).
Target routeOf(std::string_view method, std::string_view target);

// Whether a /versions request body is the JSON object {"Os":"windows","G":"quillmere"}. The body
// is parsed, so member order and whitespace do not matter; any other member, value or type does.
bool isVersionsRequest(std::string_view body);

}  // namespace quilldist
