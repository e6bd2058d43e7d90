// Chunking under Windows: the same cuts and chunk hashes as on the build machine (the figures of
// tests/chunking_test.cpp), so that an index made there finds the chunks an updater scans here,
// and the index read back the same way.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/chunk_stream.h"
#include "check.h"
#include "formats/chunk_index.h"
#include "formats/chunking.h"
#include "formats/signature.h"

namespace {

using namespace quill;

std::string hex(const Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void knownAnswers() {
  std::string data = testsupport::chunkStream(4 * 1024 * 1024, 1);
  ChunkIndexBuilder builder(kDefaultChunkParams);
  // In uneven pieces: the cuts do not depend on them.
  for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1) {
    builder.update(data.data() + at, std::min(piece, data.size() - at));
  }
  ChunkIndex index = builder.finish(Sha256Digest{});
  std::string bytes = encodeChunkIndex(index);
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  Result<Sha256Digest> digest = sha.finish();
  CHECK(digest.ok());
  CHECK_EQ(index.chunks.size(), size_t{111});
  CHECK_EQ(hex(digest.value),
           std::string("4e6c8564172c5546e8f88f9134eec55843b7982a18320860e21fc6edbbd09baf"));
  CHECK(chunkHash("", 0) == 0x2d06800538d394c2u);
  CHECK(chunkHash("abc", 3) == 0x78af5f94892f3950u);
  CHECK(kGear[0] == 0x715fa94e4c4710d4u);
  CHECK(kGear[255] == 0x0cc288df87ed9258u);

  Result<ChunkIndex> read = decodeChunkIndex(bytes);
  CHECK_MSG(read.ok(), read.error.value_or(""));
  CHECK(read.value == index);
  Result<ChunkIndex> longer = decodeChunkIndex(bytes + "x");
  CHECK_EQ(longer.error.value_or(""), std::string("chunk index: 1 bytes after its last chunk"));
}

}  // namespace

int main() {
  knownAnswers();
  return wintest::finish("chunking_win_test");
}
