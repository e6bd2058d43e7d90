#pragma once
// Unsigned numbers in big-endian byte order, as the program's own file formats (the chunk index,
// a kept partial's record) write them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill {

// Appends the low `size` bytes of value, the most significant first.
inline void putBigEndian(std::string& out, uint64_t value, int size) {
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// The number in the `size` bytes of bytes from `at` on (which the caller has checked are there).
inline uint64_t getBigEndian(std::string_view bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace quill
