// Content-defined chunking: the same cuts whatever pieces the bytes come in and on every system,
// the size bounds held, and an edit early in a file changing only the chunks around it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chunk_stream.h"
#include "formats/chunk_index.h"
#include "formats/chunking.h"
#include "formats/signature.h"
#include "hex.h"
#include "known_answers.h"

namespace {

using namespace quill;
using testsupport::chunkStream;

std::vector<Chunk> chunksOf(const std::string& data, const ChunkParams& params, size_t piece = 0) {
  ChunkScanner scanner(params);
  std::vector<Chunk> out;
  if (piece == 0) piece = std::max<size_t>(data.size(), 1);
  for (size_t at = 0; at < data.size(); at += piece) {
    scanner.update(data.data() + at, std::min(piece, data.size() - at), out);
  }
  scanner.finish(out);
  return out;
}

// The chunks of a fixed 4 MiB stream with the release parameters, as an index: its SHA-256 is the
// same here and under Windows (tests/windows/chunking_win_test.cpp checks the same figures), so
// an index made on the build machine finds the chunks an updater scans on a player's.
TEST(Chunking, KnownAnswerForAFixedStream) {
  std::string data = chunkStream(testsupport::kChunkedStreamSize, testsupport::kChunkedStreamSeed);
  ChunkIndexBuilder builder(kDefaultChunkParams);
  builder.update(data.data(), data.size());
  ChunkIndex index = builder.finish(Sha256Digest{});
  std::string bytes = encodeChunkIndex(index);
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  EXPECT_EQ(index.chunks.size(), testsupport::kChunkedStreamChunks);
  EXPECT_EQ(testsupport::hex(sha.finish().value), testsupport::kChunkedStreamIndexSha256);
  EXPECT_EQ(chunkHash("", 0), testsupport::kChunkHashOfNothing);
  EXPECT_EQ(chunkHash("abc", 3), testsupport::kChunkHashOfAbc);
  EXPECT_EQ(kGear[0], testsupport::kGearFirst);
  EXPECT_EQ(kGear[255], testsupport::kGearLast);
}

// Fed whole, byte by byte or in pieces that straddle the cuts in different ways, a stream gives
// the same chunks, each hashed as if whole.
TEST(Chunking, PiecesChangeNothing) {
  const ChunkParams params{256, 1024, 4096, 2};
  std::string data = chunkStream(300 * 1024 + 5, 2);
  std::vector<Chunk> whole = chunksOf(data, params);
  ASSERT_GT(whole.size(), 100u);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, size_t{4096}, size_t{65539}}) {
    EXPECT_EQ(chunksOf(data, params, piece), whole) << "pieces of " << piece;
  }
  for (const Chunk& c : whole) {
    EXPECT_EQ(c.hash, chunkHash(data.data() + c.offset, c.length)) << c.offset;
  }
  ChunkHasher hasher;
  hasher.update(data.data(), 10);
  hasher.update(data.data() + 10, 990);
  EXPECT_EQ(hasher.finish(), chunkHash(data.data(), 1000));
  EXPECT_EQ(hasher.finish(), chunkHash("", 0));
}

// Every chunk but the last is longer than minSize and none longer than maxSize; the chunks follow
// each other and cover the stream. Bytes that never give a cut (a run of zeros) are cut at
// maxSize.
TEST(Chunking, SizesStayWithinBounds) {
  struct Case {
    std::string name;
    ChunkParams params;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"random, release parameters", kDefaultChunkParams, chunkStream(3 * 1024 * 1024 + 1, 3)},
      {"random, small chunks", ChunkParams{64, 1024, 2048, 3}, chunkStream(200 * 1024, 4)},
      {"random, no normalization", ChunkParams{512, 4096, 65536, 0}, chunkStream(1 << 20, 5)},
      {"zeros", kDefaultChunkParams, std::string(1024 * 1024 + 10, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks = chunksOf(c.data, c.params);
    uint64_t at = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, at);
      EXPECT_LE(chunks[i].length, c.params.maxSize);
      if (i + 1 < chunks.size()) {
        EXPECT_GT(chunks[i].length, c.params.minSize);
      }
      at += chunks[i].length;
    }
    EXPECT_EQ(at, c.data.size());
    if (c.name == "zeros") {
      ASSERT_EQ(chunks.size(), 9u);
      EXPECT_EQ(chunks[0].length, c.params.maxSize);
      EXPECT_EQ(chunks.back().length, c.data.size() % c.params.maxSize);
    }
  }
  // With the release parameters the sizes gather around the average.
  std::vector<Chunk> chunks = chunksOf(cases[0].data, kDefaultChunkParams);
  double mean = static_cast<double>(cases[0].data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(mean, kDefaultChunkParams.avgSize * 0.8);
  EXPECT_LT(mean, kDefaultChunkParams.avgSize * 1.5);
}

TEST(Chunking, EmptyAndTinyStreams) {
  const ChunkParams params = kDefaultChunkParams;
  EXPECT_TRUE(chunksOf("", params).empty());
  for (size_t size : {size_t{1}, size_t{params.minSize}, size_t{params.minSize + 1}}) {
    std::string data = chunkStream(size, 6);
    std::vector<Chunk> chunks = chunksOf(data, params);
    ASSERT_EQ(chunks.size(), 1u) << size;
    EXPECT_EQ(chunks[0], (Chunk{0, static_cast<uint32_t>(size), chunkHash(data.data(), size)}));
  }
}

// An insertion, a removal or an overwrite early in a stream: the chunks before it stay as they
// were, and of those after it only the ones next to it differ; the rest are the old chunks, moved
// by the change in length.
TEST(Chunking, EditsChangeOnlyTheChunksAroundThem) {
  const ChunkParams params{512, 4096, 16384, 2};
  const std::string old = chunkStream(2 * 1024 * 1024, 7);
  struct Case {
    std::string name;
    size_t at;
    size_t removed;
    std::string inserted;
  };
  const std::vector<Case> cases = {
      {"insertion", 20000, 0, chunkStream(1000, 8)},
      {"removal", 20000, 5000, ""},
      {"overwrite", 20000, 4096, chunkStream(4096, 9)},
      {"insertion at the start", 0, 0, "x"},
  };
  std::vector<Chunk> before = chunksOf(old, params);
  std::set<std::pair<ChunkHash, uint32_t>> known;
  for (const Chunk& c : before) known.insert({c.hash, c.length});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = old.substr(0, c.at) + c.inserted + old.substr(c.at + c.removed);
    std::vector<Chunk> after = chunksOf(edited, params);
    int64_t shift = static_cast<int64_t>(c.inserted.size()) - static_cast<int64_t>(c.removed);
    size_t changed = 0;
    for (const Chunk& a : after) {
      if (a.offset + a.length <= c.at) {
        EXPECT_TRUE(std::find(before.begin(), before.end(), a) != before.end()) << a.offset;
      } else if (known.count({a.hash, a.length}) == 0) {
        ++changed;
        // Only the chunks next to the edit are new: the one it begins in, those its new bytes
        // fill, and one or two after it, until a cut falls where it fell before.
        EXPECT_GE(a.offset + params.maxSize, c.at) << a.offset;
        EXPECT_LT(a.offset, c.at + c.inserted.size() + 2 * params.maxSize) << a.offset;
      } else {
        // An old chunk, at its old place moved by the change in length.
        auto same = std::find_if(before.begin(), before.end(), [&](const Chunk& b) {
          return b.hash == a.hash && b.length == a.length;
        });
        EXPECT_EQ(static_cast<int64_t>(a.offset), static_cast<int64_t>(same->offset) + shift);
      }
    }
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 3 + c.inserted.size() / params.minSize);
  }
}

TEST(Chunking, ParametersOutOfRangeAreRefused) {
  struct Case {
    ChunkParams params;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {kDefaultChunkParams, ""},
      {{64, 1024, 1025, 3}, ""},
      {{2 * 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024, 0}, ""},
      {{8192, 30000, 131072, 2}, "the average chunk size 30000 is not a power of two"},
      {{256, 512, 4096, 2}, "the average chunk size 512 is not a power of two from 1 KiB"},
      {{8192, 8 * 1024 * 1024, 16 * 1024 * 1024, 2}, "the average chunk size 8388608"},
      {{63, 1024, 4096, 2}, "the smallest chunk size 63 is not from 64"},
      {{32768, 32768, 131072, 2}, "the smallest chunk size 32768 is not from 64 to below"},
      {{8192, 32768, 32768, 2}, "the largest chunk size 32768 is not above the average"},
      {{8192, 32768, 16 * 1024 * 1024 + 1, 2}, "the largest chunk size 16777217"},
      {{8192, 32768, 131072, 4}, "the normalization level 4 is above 3"},
  };
  for (const Case& c : cases) {
    Result<Unit> ok = checkChunkParams(c.params);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(ok.ok()) << ok.error.value_or("");
    } else {
      ASSERT_FALSE(ok.ok()) << c.error;
      EXPECT_EQ(ok.error->rfind(c.error, 0), 0u) << *ok.error;
    }
  }
}

// A scan reads its stream in blocks through the caller's function, whatever amount each read
// gives, and stops at the first error.
TEST(Chunking, ScanReadsThroughTheCallersFunction) {
  const std::string data = chunkStream(3 * 1024 * 1024 + 100, 10);
  std::vector<Chunk> expected = chunksOf(data, kDefaultChunkParams);
  size_t at = 0;
  size_t reads = 0;
  std::vector<Chunk> seen;
  // Short reads of varying length, as a pipe or a network file may give.
  Result<uint64_t> scanned = scanChunks(
      kDefaultChunkParams,
      [&](uint8_t* out, size_t size) {
        EXPECT_EQ(size, kChunkScanBlockSize);
        size_t n = std::min({size, data.size() - at, size_t{100000} + 7 * reads++});
        std::copy_n(data.data() + at, n, out);
        at += n;
        return Result<size_t>::success(n);
      },
      [&](const Chunk& c) { seen.push_back(c); });
  ASSERT_TRUE(scanned.ok()) << scanned.error.value_or("");
  EXPECT_EQ(scanned.value, data.size());
  EXPECT_EQ(seen, expected);

  int calls = 0;
  Result<uint64_t> failed = scanChunks(
      kDefaultChunkParams,
      [&](uint8_t*, size_t size) {
        return ++calls == 1 ? Result<size_t>::success(size)
                            : Result<size_t>::failure("read binasset_4k.exe: I/O error");
      },
      [](const Chunk&) {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.error, "read binasset_4k.exe: I/O error");
  EXPECT_EQ(calls, 2);

  Result<uint64_t> refused = scanChunks(
      ChunkParams{}, [](uint8_t*, size_t) { return Result<size_t>::success(0); },
      [](const Chunk&) {});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
