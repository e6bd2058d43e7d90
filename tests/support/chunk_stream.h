#pragma once
// Reproducible bytes for the chunking tests, the same on every system (SplitMix64, little-endian
// bytes of each word), so that Linux and Windows chunk exactly the same stream.

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string chunkStream(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

}  // namespace testsupport
