#pragma once
// The program's log: standard error, every line prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS "). Lines written from several threads never interleave.
//
// The values put into a log line often come from outside (a server's reason phrase or answer, a
// component's version text): their control characters are written escaped ("\x1b"), so that no
// value can break a line, rewrite it on a terminal or fake another one. Only the formats, which are
// the program's own, write line breaks.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quill {

// Plain text of a value, as "%v" prints it.
inline std::string toText(std::string_view s) {
  return std::string(s);
}
inline std::string toText(const std::string& s) {
  return s;
}
inline std::string toText(const char* s) {
  return s ? std::string(s) : std::string();
}
template <typename T>
requires std::is_arithmetic_v<T> std::string toText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return std::string(buf, static_cast<size_t>(n));
  } else {
    return std::to_string(v);
  }
}

// The text with every control character written as "\xHH", byte by byte: the C0 controls (below
// 0x20) but tab, DEL (0x7F), the C1 controls in UTF-8 (U+0080 to U+009F: "\xc2\x9b" for U+009B),
// and the bytes 0x80 to 0x9F that are no part of a UTF-8 character (C1 controls to a terminal that
// reads single bytes). Every other byte, valid UTF-8 or not, is kept.
std::string escapeControls(std::string_view text);

namespace detail {
std::string formatWith(std::string_view fmt, const std::string* args, size_t count);
void writeLogLine(std::string message);
[[noreturn]] void writeFatalLine(std::string message);
}  // namespace detail

// Substitutes each "%v", "%s" or "%d" of fmt with the next argument's plain text; "%%" is a
// percent.
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  const std::string texts[] = {std::string(), toText(args)...};
  return detail::formatWith(fmt, texts + 1, sizeof...(Args));
}

// Values joined by one space.
template <typename... Args>
std::string joinValues(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += toText(args), first = false), ...);
  return out;
}

// One log line from a format, its values escaped; a format that already ends in a line break gets
// no second one.
template <typename... Args>
void logf(std::string_view fmt, const Args&... args) {
  const std::string texts[] = {std::string(), escapeControls(toText(args))...};
  detail::writeLogLine(detail::formatWith(fmt, texts + 1, sizeof...(Args)));
}

// One log line made of the values, escaped, joined by one space.
template <typename... Args>
void logln(const Args&... args) {
  detail::writeLogLine(escapeControls(joinValues(args...)));
}

// Writes one log line from a format, its values escaped, and ends the process with status 1.
template <typename... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) {
  const std::string texts[] = {std::string(), escapeControls(toText(args))...};
  detail::writeFatalLine(detail::formatWith(fmt, texts + 1, sizeof...(Args)));
}

// Where log lines go; standard error unless a test redirects it. Not thread-safe against logging:
// set it before any thread logs.
void setLogFd(int fd);

}  // namespace quill
