// The chunk index: its bytes round trip, the reader refuses every index that is not whole and
// consistent with a text saying why, and the finder's plan rebuilds a new file exactly from the
// chunks of an old one plus the ranges it fetches.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "chunk_stream.h"
#include "formats/chunk_index.h"
#include "formats/chunking.h"
#include "formats/signature.h"

namespace {

using namespace quill;
using testsupport::chunkStream;

Sha256Digest sha256(const std::string& data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish().value;
}

ChunkIndex indexOf(const std::string& data, const ChunkParams& params = kDefaultChunkParams) {
  ChunkIndexBuilder builder(params);
  // In two pieces, as a file read in blocks.
  builder.update(data.data(), data.size() / 3);
  builder.update(data.data() + data.size() / 3, data.size() - data.size() / 3);
  return builder.finish(sha256(data));
}

void putNumber(std::string& bytes, size_t at, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i, value >>= 8) bytes[at + i] = static_cast<char>(value & 0xff);
}

TEST(ChunkIndex, RoundTrip) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{500000}}) {
    SCOPED_TRACE(size);
    std::string data = chunkStream(size, 11);
    ChunkIndex index = indexOf(data);
    EXPECT_EQ(index.length, size);
    EXPECT_EQ(index.sha256, sha256(data));
    EXPECT_EQ(index.params, kDefaultChunkParams);
    std::string bytes = encodeChunkIndex(index);
    EXPECT_EQ(bytes.size(), kChunkIndexHeaderSize + index.chunks.size() * kChunkRecordSize);
    EXPECT_EQ(bytes.substr(0, 20), std::string("quillmere-chunks\0\0\0\x01", 20));
    Result<ChunkIndex> read = decodeChunkIndex(bytes);
    ASSERT_TRUE(read.ok()) << read.error.value_or("");
    EXPECT_EQ(read.value, index);
  }
}

// Each case spoils one thing of a valid index of a 200 KiB file (7 chunks).
TEST(ChunkIndex, RefusesWhatIsNotAWholeConsistentIndex) {
  const std::string data = chunkStream(200 * 1024, 12);
  const ChunkIndex index = indexOf(data);
  const std::string good = encodeChunkIndex(index);
  const size_t n = index.chunks.size();
  ASSERT_GE(n, 3u);
  const size_t paramsAt = 16 + 4 + 8 + 32;
  const size_t countAt = paramsAt + 16;
  const size_t firstChunk = kChunkIndexHeaderSize;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  auto spoil = [&](std::string name, auto change, std::string error) {
    std::string bytes = good;
    change(bytes);
    cases.push_back({std::move(name), std::move(bytes), std::move(error)});
  };
  spoil(
      "empty", [](std::string& b) { b.clear(); },
      "chunk index: not an index (it does not begin with \"quillmere-chunks\" and its version)");
  spoil(
      "another file", [](std::string& b) { b[0] = 'Q'; },
      "chunk index: not an index (it does not begin with \"quillmere-chunks\" and its version)");
  spoil(
      "another version", [](std::string& b) { putNumber(b, 16, 2, 4); },
      "chunk index: format version 2, this program reads version 1");
  spoil(
      "a later version with another layout",
      [](std::string& b) {
        putNumber(b, 16, 7, 4);
        b.resize(30);
      },
      "chunk index: format version 7, this program reads version 1");
  spoil(
      "header cut", [](std::string& b) { b.resize(60); },
      "chunk index: truncated: 60 bytes, shorter than its 84-byte header");
  spoil(
      "last chunk cut", [](std::string& b) { b.resize(b.size() - 5); },
      "chunk index: truncated: " + std::to_string(n) + " chunks announced, " +
          std::to_string(n * 12 - 5) + " bytes of chunks present");
  spoil(
      "count beyond the bytes", [](std::string& b) { putNumber(b, countAt, uint64_t{1} << 62, 8); },
      "chunk index: truncated: 4611686018427387904 chunks announced, " + std::to_string(n * 12) +
          " bytes of chunks present");
  spoil(
      "trailing bytes", [](std::string& b) { b += "xyz"; },
      "chunk index: 3 bytes after its last chunk");
  spoil(
      "one chunk fewer announced", [&](std::string& b) { putNumber(b, countAt, n - 1, 8); },
      "chunk index: 12 bytes after its last chunk");
  spoil(
      "length above the chunks", [&](std::string& b) { putNumber(b, 20, data.size() + 1, 8); },
      "chunk index: its chunks add up to 204800 bytes, not the file's 204801");
  // Refused before its chunks are read: a few bytes of header must not cost millions of entries.
  spoil(
      "more chunks than the length allows", [&](std::string& b) { putNumber(b, 20, 1000, 8); },
      "chunk index: " + std::to_string(n) +
          " chunks cannot make a file of 1000 bytes with those parameters");
  spoil(
      "fewer chunks than the length needs",
      [&](std::string& b) { putNumber(b, 20, uint64_t{n} * 131072 + 1, 8); },
      "chunk index: " + std::to_string(n) + " chunks cannot make a file of " +
          std::to_string(uint64_t{n} * 131072 + 1) + " bytes with those parameters");
  spoil(
      "chunks above the length",
      [&](std::string& b) {
        putNumber(b, firstChunk + (n - 1) * 12, index.chunks.back().length + 1, 4);
      },
      "chunk index: its chunks add up to 204801 bytes, not the file's 204800");
  spoil(
      "a chunk above the largest size",
      [&](std::string& b) { putNumber(b, firstChunk, kDefaultChunkParams.maxSize + 1, 4); },
      "chunk index: chunk 0 is 131073 bytes long, not from 8192 to 131072");
  spoil(
      "a chunk below the smallest size before the last",
      [&](std::string& b) { putNumber(b, firstChunk + 12, 100, 4); },
      "chunk index: chunk 1 is 100 bytes long, not from 8192 to 131072");
  spoil(
      "an empty last chunk", [&](std::string& b) { putNumber(b, firstChunk + (n - 1) * 12, 0, 4); },
      "chunk index: chunk " + std::to_string(n - 1) + " is 0 bytes long, not from 1 to 131072");
  spoil(
      "an empty file with a chunk",
      [&](std::string& b) {
        putNumber(b, 20, 0, 8);
        putNumber(b, countAt, 1, 8);
        b.resize(firstChunk + 12);
      },
      "chunk index: its chunks add up to " + std::to_string(index.chunks[0].length) +
          " bytes, not the file's 0");
  spoil(
      "average not a power of two", [&](std::string& b) { putNumber(b, paramsAt + 4, 30000, 4); },
      "chunk index: the average chunk size 30000 is not a power of two from 1 KiB to 4 MiB");
  spoil(
      "smallest size zero", [&](std::string& b) { putNumber(b, paramsAt, 0, 4); },
      "chunk index: the smallest chunk size 0 is not from 64 to below the average 32768");
  spoil(
      "largest size above 16 MiB", [&](std::string& b) { putNumber(b, paramsAt + 8, 1u << 30, 4); },
      "chunk index: the largest chunk size 1073741824 is not above the average 32768 and at most "
      "16 MiB");
  spoil(
      "normalization out of range", [&](std::string& b) { putNumber(b, paramsAt + 12, 9, 4); },
      "chunk index: the normalization level 9 is above 3");
  spoil(
      "above the bound", [&](std::string& b) { b.resize(kMaxChunkIndexSize + 1); },
      "chunk index: 67108865 bytes, more than the 64 MiB an index may have");

  for (const Case& c : cases) {
    Result<ChunkIndex> read = decodeChunkIndex(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(*read.error, c.error) << c.name;
  }
  // Untouched, it reads.
  EXPECT_TRUE(decodeChunkIndex(good).ok());
}

// An edited copy of a file planned from the old one: copying the local pieces from the old file
// and the fetched ones from the new gives the new file byte for byte; only the chunks around the
// edits are fetched, and consecutive ones are merged into one range.
TEST(ChunkFinder, PlanRebuildsTheNewFileFromOldChunksAndFetchedRanges) {
  const ChunkParams params{1024, 4096, 16384, 2};
  const std::string old = chunkStream(3 * 1024 * 1024, 13);
  std::string edited = old;
  edited.replace(100000, 4096, chunkStream(4096, 14));  // overwrite
  edited.insert(1500000, chunkStream(64 * 1024, 15));   // insertion
  edited.erase(2500000, 32 * 1024);                     // removal
  edited += old.substr(0, 200000);                      // chunks the file already has
  ChunkIndex index = indexOf(edited, params);

  ChunkFinder finder(index);
  size_t supplied = 0;
  auto scanned = scanChunks(
      params,
      [&, at = size_t{0}](uint8_t* out, size_t size) mutable {
        size_t n = std::min(size, old.size() - at);
        std::copy_n(old.data() + at, n, out);
        at += n;
        return Result<size_t>::success(n);
      },
      [&](const Chunk& c) { supplied += finder.offer(3, c); });
  ASSERT_TRUE(scanned.ok());
  AssemblyPlan plan = finder.plan();

  std::string built;
  uint64_t offset = 0;
  size_t chunk = 0;
  size_t fetches = 0;
  for (const AssemblyPiece& p : plan.pieces) {
    EXPECT_EQ(p.offset, offset);
    EXPECT_EQ(p.firstChunk, chunk);
    uint64_t sum = 0;
    for (size_t i = p.firstChunk; i < p.firstChunk + p.chunkCount; ++i) {
      sum += index.chunks[i].length;
    }
    EXPECT_EQ(p.length, sum);
    if (p.local) {
      EXPECT_EQ(p.source, 3u);
      built += old.substr(p.sourceOffset, p.length);
    } else {
      ++fetches;
      built += edited.substr(p.offset, p.length);
    }
    offset += p.length;
    chunk += p.chunkCount;
  }
  EXPECT_EQ(chunk, index.chunks.size());
  EXPECT_TRUE(built == edited);
  EXPECT_EQ(plan.localBytes + plan.fetchBytes, edited.size());
  EXPECT_EQ(plan.fetchRanges, fetches);
  // Five ranges: the three edits, the seam where the copy of the start begins, and the last
  // chunk, which the end of the file cuts where the old file had no cut. Each is the edit and a
  // few chunks around it.
  EXPECT_EQ(plan.fetchRanges, 5u);
  EXPECT_GE(plan.fetchBytes, 4096u + 64 * 1024);
  EXPECT_LE(plan.fetchBytes, 4096u + 64 * 1024 + 10 * params.maxSize);
  // The start of the old file supplies its own place and the copy at the end.
  bool copyOfTheStartFound = false;
  size_t localChunks = 0;
  for (const AssemblyPiece& p : plan.pieces) {
    if (p.local) localChunks += p.chunkCount;
    copyOfTheStartFound |= p.local && p.offset > old.size() && p.sourceOffset < 200000;
  }
  EXPECT_TRUE(copyOfTheStartFound);
  EXPECT_EQ(supplied, localChunks);
}

// A chunk offered again, or by another file, does not move a chunk already found; a chunk of
// another length with the same hash is not taken for it.
TEST(ChunkFinder, FirstCopyFoundIsKeptAndLengthsMustMatch) {
  const std::string data = chunkStream(100 * 1024, 16);
  const ChunkParams params{1024, 4096, 16384, 2};
  ChunkIndex index = indexOf(data, params);
  ASSERT_GE(index.chunks.size(), 4u);
  ChunkFinder finder(index);
  const ChunkEntry& second = index.chunks[1];
  uint64_t secondOffset = index.chunks[0].length;
  EXPECT_EQ(finder.offer(1, Chunk{secondOffset + 10, second.length + 1, second.hash}), 0u);
  EXPECT_EQ(finder.offer(1, Chunk{500, second.length, second.hash}), 1u);
  EXPECT_EQ(finder.offer(2, Chunk{secondOffset, second.length, second.hash}), 0u);
  AssemblyPlan plan = finder.plan();
  ASSERT_EQ(plan.pieces.size(), 3u);
  EXPECT_FALSE(plan.pieces[0].local);
  EXPECT_TRUE(plan.pieces[1].local);
  EXPECT_EQ(plan.pieces[1].source, 1u);
  EXPECT_EQ(plan.pieces[1].sourceOffset, 500u);
  EXPECT_FALSE(plan.pieces[2].local);
  EXPECT_EQ(plan.fetchRanges, 2u);
  EXPECT_EQ(plan.localBytes, second.length);

  // Nothing held: one range, the whole file.
  AssemblyPlan none = ChunkFinder(index).plan();
  ASSERT_EQ(none.pieces.size(), 1u);
  EXPECT_EQ(none.fetchBytes, data.size());
  // An empty file: nothing to do.
  ChunkIndex empty = indexOf("");
  EXPECT_TRUE(ChunkFinder(empty).plan().pieces.empty());
}

// The offer that names the places it fills (the scan writes a chunk there as soon as it is found):
// every chunk of the index with that length and hash, at its offset in the new file (chunks past
// the finder's kept offsets included), once, and nothing for a chunk already placed or unknown.
TEST(ChunkFinder, AnOfferNamesEveryPlaceItFillsAtItsOffset) {
  const ChunkParams params{64, 1024, 2048, 0};
  const std::string data = chunkStream(400000, 21);
  ChunkIndex index = indexOf(data, params);
  ASSERT_GE(index.chunks.size(), 200u);
  // Chunk 3 again at 70 and 150 (past the first offsets kept), so one copy fills three places.
  for (size_t at : {size_t{70}, size_t{150}}) {
    index.length += index.chunks[3].length;
    index.chunks.insert(index.chunks.begin() + static_cast<std::ptrdiff_t>(at), index.chunks[3]);
  }
  std::vector<uint64_t> offsets;
  uint64_t offset = 0;
  for (const ChunkEntry& c : index.chunks) {
    offsets.push_back(offset);
    offset += c.length;
  }
  ChunkFinder finder(index);
  std::vector<std::pair<uint64_t, uint32_t>> places;
  auto record = [&](uint64_t at, uint32_t chunk) { places.emplace_back(at, chunk); };
  const ChunkEntry& three = index.chunks[3];
  EXPECT_EQ(finder.offer(0, Chunk{999, three.length, three.hash}, record), 3u);
  std::sort(places.begin(), places.end());
  EXPECT_EQ(places, (std::vector<std::pair<uint64_t, uint32_t>>{
                        {offsets[3], 3}, {offsets[70], 70}, {offsets[150], 150}}));
  places.clear();
  EXPECT_EQ(finder.offer(1, Chunk{0, three.length, three.hash}, record), 0u);
  EXPECT_EQ(finder.offer(1, Chunk{0, three.length, three.hash + 1}, record), 0u);
  EXPECT_TRUE(places.empty());
  // Every other chunk, offered once: each place named once, at its offset.
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    if (i == 3 || i == 70 || i == 150) continue;
    finder.offer(2, Chunk{offsets[i], index.chunks[i].length, index.chunks[i].hash}, record);
  }
  EXPECT_TRUE(finder.complete());
  ASSERT_EQ(places.size(), index.chunks.size() - 3);
  for (const auto& [at, chunk] : places) EXPECT_EQ(at, offsets[chunk]) << chunk;
}

// One chunk repeated throughout the index (a large zero region, or an index made to exhaust the
// updater) and throughout the file offered: each offer is one lookup and the plan is one piece
// that copies that chunk again and again. Offering every copy against every entry, or planning a
// piece per chunk, would take hours and gigabytes here (the test's time-out catches a hang).
TEST(ChunkFinder, ARepeatedChunkIsPlacedOnceAndCopiedAsOnePiece) {
  const ChunkParams params{64, 1024, 2048, 0};
  const std::string zeros(64, '\0');
  const std::string tail = chunkStream(100, 17);
  const ChunkEntry zero{64, chunkHash(zeros.data(), zeros.size())};
  const ChunkEntry last{100, chunkHash(tail.data(), tail.size())};
  constexpr size_t kCopies = 1'000'000;
  ChunkIndex index;
  index.params = params;
  index.chunks.assign(kCopies, zero);
  index.chunks.push_back(last);
  index.length = kCopies * 64 + 100;
  ChunkFinder finder(index);
  // The held file: a short seam, then as many copies of the chunk.
  EXPECT_EQ(finder.offer(1, Chunk{0, 100, 12345}), 0u);
  EXPECT_EQ(finder.offer(1, Chunk{100, 64, zero.hash}), kCopies);
  size_t suppliedAgain = 0;
  for (uint64_t i = 1; i < kCopies; ++i)
    suppliedAgain += finder.offer(1, Chunk{100 + 64 * i, 64, zero.hash});
  EXPECT_EQ(suppliedAgain, 0u);
  EXPECT_FALSE(finder.complete());
  EXPECT_EQ(finder.offer(2, Chunk{7, 100, last.hash}), 1u);
  EXPECT_TRUE(finder.complete());

  AssemblyPlan plan = finder.plan();
  ASSERT_EQ(plan.pieces.size(), 2u);
  const AssemblyPiece& run = plan.pieces[0];
  EXPECT_TRUE(run.local);
  EXPECT_EQ(run.source, 1u);
  EXPECT_EQ(run.sourceOffset, 100u);
  EXPECT_EQ(run.sourceLength, 64u);
  EXPECT_EQ(run.length, kCopies * 64);
  EXPECT_EQ(run.chunkCount, kCopies);
  EXPECT_EQ(plan.pieces[1].source, 2u);
  EXPECT_EQ(plan.pieces[1].sourceLength, 100u);
  EXPECT_EQ(plan.localBytes, index.length);
  EXPECT_EQ(plan.fetchRanges, 0u);

  // A run that follows on in its file after a repeat is a piece of its own, and a run of
  // consecutive chunks is one piece whose source run is its whole length.
  const std::string data = chunkStream(20000, 18);
  ChunkIndex mixed = indexOf(data, params);
  ASSERT_GE(mixed.chunks.size(), 3u);
  mixed.chunks.insert(mixed.chunks.begin() + 1, mixed.chunks[0]);
  mixed.length += mixed.chunks[0].length;
  ChunkFinder mixedFinder(mixed);
  uint64_t offset = 0;
  for (size_t i = 0; i < mixed.chunks.size(); ++i) {
    if (i == 1) continue;  // the repeat is not in the file
    mixedFinder.offer(0, Chunk{offset, mixed.chunks[i].length, mixed.chunks[i].hash});
    offset += mixed.chunks[i].length;
  }
  AssemblyPlan mixedPlan = mixedFinder.plan();
  ASSERT_EQ(mixedPlan.pieces.size(), 2u);
  EXPECT_EQ(mixedPlan.pieces[0].chunkCount, 2u);
  EXPECT_EQ(mixedPlan.pieces[0].sourceLength, mixed.chunks[0].length);
  EXPECT_EQ(mixedPlan.pieces[1].sourceOffset, mixed.chunks[0].length);
  EXPECT_EQ(mixedPlan.pieces[1].sourceLength, mixedPlan.pieces[1].length);
  EXPECT_EQ(mixedPlan.pieces[1].length, offset - mixed.chunks[0].length);
}

}  // namespace
