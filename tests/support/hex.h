#pragma once
// Bytes as lowercase hexadecimal text and back, for the Linux tests and the Windows tests alike
// (header only: the Windows test programs include it without the rest of tests/support).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

inline std::string hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  return hex(bytes.data(), bytes.size());
}

inline std::string hex(const std::string& bytes) {
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The first N bytes that text spells (two digits a byte); bytes past its end stay zero.
template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& text) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace testsupport
