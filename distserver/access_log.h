#pragma once
// quillmere-dist's log on standard error: one line per request, and lines about the server itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilldist {

// One line on standard error: "YYYY/MM/DD HH:MM:SS " + message. Lines from several threads never
// interleave.
void logLine(std::string_view message);

// Printable form of request bytes for the log: spaces, control bytes and bytes outside ASCII become
// %XX, so a request can neither break a log line nor shift its fields.
std::string escapeForLog(std::string_view s);

// What the log says of one request, filled in as it is served.
struct RequestRecord {
  bool open = false;  // begun and not yet logged
  std::chrono::steady_clock::time_point start;
  std::string method = "-";  // as sent
  std::string target = "-";  // as sent
  int status = 0;
  uint64_t bytes = 0;     // body bytes sent
  bool streamed = false;  // a file download, whose completeness the log reports
};

// "ADDRESS METHOD TARGET STATUS BYTES DURATIONms", then " incomplete" for a download cut off
// (complete false), then the note. Every field is escaped.
std::string requestLogLine(std::string_view address, const RequestRecord& request, bool complete,
                           std::string_view note);

}  // namespace quilldist
