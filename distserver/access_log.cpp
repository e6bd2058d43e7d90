/*
 * Builds request log lines and writes them to standard error. requestLogLine passes the address,
 * method and target through escapeForLog and appends the note unchanged; logLine puts the local
 * time in front and writes the result.
 */
#include "access_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace quilldist {

void logLine(std::string_view message) {
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  line += '\n';
  // Taken once the line is built, so threads format in parallel, and held over the whole loop, so
  // a line that needs several writes stays in one piece.
  std::lock_guard<std::mutex> lock(mutex);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the line silently; logging never reports an error to its
    // caller.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string escapeForLog(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // '%' itself passes, so a target sent as "/a%20b" is logged as sent.
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string requestLogLine(std::string_view address, const RequestRecord& request, bool complete,
                           std::string_view note) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  request.start)
                .count();
  std::string line = escapeForLog(address) + " " + escapeForLog(request.method) + " " +
                     escapeForLog(request.target) + " " + std::to_string(request.status) + " " +
                     std::to_string(request.bytes) + " " + std::to_string(ms) + "ms";
  if (request.streamed && !complete && request.method != "HEAD") line += " incomplete";
  line += note;
  return line;
}

}  // namespace quilldist
