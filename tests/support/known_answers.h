#pragma once
// Figures that the Linux tests and the Windows tests check alike (header only: the Windows test
// programs include it without the rest of tests/support), so that what is computed on the build
// machine and on a player's is held to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// SHA-256's published answers: the FIPS 180-2 examples and the empty message.
struct Sha256Answer {
  std::string input;
  const char* digest;
};
inline std::vector<Sha256Answer> sha256Answers() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// The chunks of a fixed stream (chunkStream(kChunkedStreamSize, kChunkedStreamSeed),
// chunk_stream.h) with the release parameters: how many, and the SHA-256 of their index. An index
// made on the build machine finds the chunks an updater scans on a player's only while both agree
// on these.
inline constexpr size_t kChunkedStreamSize = 4 * 1024 * 1024;
inline constexpr uint64_t kChunkedStreamSeed = 1;
inline constexpr size_t kChunkedStreamChunks = 111;
inline constexpr const char* kChunkedStreamIndexSha256 =
    "4e6c8564172c5546e8f88f9134eec55843b7982a18320860e21fc6edbbd09baf";
// The chunk hash: xxHash's published answer for the empty input, and one of ours; the first and
// the last of the gear table.
inline constexpr uint64_t kChunkHashOfNothing = 0x2d06800538d394c2u;
inline constexpr uint64_t kChunkHashOfAbc = 0x78af5f94892f3950u;
inline constexpr uint64_t kGearFirst = 0x715fa94e4c4710d4u;
inline constexpr uint64_t kGearLast = 0x0cc288df87ed9258u;

}  // namespace testsupport
