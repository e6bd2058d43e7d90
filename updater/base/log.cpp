#include "base/log.h"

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
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// The length of the well-formed UTF-8 character that starts at text[i], or 0 when none does.
size_t utf8Length(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong form
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = i + 2; k < i + length; ++k) {
    if (at(k) < 0x80 || at(k) > 0xbf) return 0;
  }
  return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        appendEscaped(out, byte);
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    size_t length = utf8Length(text, i);
    if (length == 0) {
      // A byte that is no part of a UTF-8 character: from 0x80 to 0x9F a terminal that reads
      // single bytes takes it as a C1 control (0x9B starts an escape sequence, as ESC [ does).
      if (byte <= 0x9f) {
        appendEscaped(out, byte);
      } else {
        out += text[i];
      }
      ++i;
    } else if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, which a UTF-8 terminal obeys (U+009B as ESC [).
      appendEscaped(out, byte);
      appendEscaped(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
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
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace quill
