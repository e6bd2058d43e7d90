// Chunking under Windows: the same cuts and chunk hashes as on the build machine (the figures of
// tests/chunking_test.cpp), so that an index made there finds the chunks an updater scans here,
// and the index read back the same way.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../support/chunk_stream.h"
#include "../support/hex.h"
#include "../support/known_answers.h"
#include "check.h"
#include "formats/chunk_index.h"
#include "formats/chunking.h"
#include "formats/signature.h"

namespace {

using namespace quill;

void knownAnswers() {
  std::string data =
      testsupport::chunkStream(testsupport::kChunkedStreamSize, testsupport::kChunkedStreamSeed);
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
  CHECK_EQ(index.chunks.size(), testsupport::kChunkedStreamChunks);
  CHECK_EQ(testsupport::hex(digest.value), std::string(testsupport::kChunkedStreamIndexSha256));
  CHECK(chunkHash("", 0) == testsupport::kChunkHashOfNothing);
  CHECK(chunkHash("abc", 3) == testsupport::kChunkHashOfAbc);
  CHECK(kGear[0] == testsupport::kGearFirst);
  CHECK(kGear[255] == testsupport::kGearLast);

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
