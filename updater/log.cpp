/*
 * Formats messages and writes each as a timestamped line to one descriptor, standard error until
 * setLogFd changes it. formatWith fills a template from ready-made strings, writeLogLine writes
 * under a mutex so that lines from several threads do not mix, and writeFatalLine does the same
 * and then ends the process.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quill {
namespace {

// Never destroyed: background tasks may still log while the process ends.
std::mutex& logMutex() {
  static auto* m = new std::mutex;
  return *m;
}
int logFd = STDERR_FILENO;

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line: the log has nowhere to report its own failure.
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative, pass the test for < 0x20
    // and be escaped.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void setLogFd(int fd) {
  logFd = fd;
}

namespace detail {

std::string formatWith(std::string_view fmt, const std::string* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '%' && i + 1 < fmt.size()) {
      char verb = fmt[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 'v' || verb == 's' || verb == 'd') {
        // A verb with no argument left stays visible: "%d" gives "%!d(MISSING)".
        out += next < count ? args[next] : std::string("%!") + verb + "(MISSING)";
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

void writeLogLine(std::string message) {
  std::string line = timestamp();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(logFd, line);
}

void writeFatalLine(std::string message) {
  writeLogLine(std::move(message));
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace quill
