#pragma once
// The body pattern of the Windows tests' loopback server (tests/windows/native), for that server
// and the Windows test programs that check what it sent (header only).

#include <cstddef>
#include <string>

namespace testsupport {

inline char letterPatternByte(size_t i) {
  return static_cast<char>('a' + (i * 7 + i / 251) % 26);
}

inline std::string letterPatternBytes(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = letterPatternByte(i);
  return body;
}

}  // namespace testsupport
