#pragma once
// The chunk index of a component, <name>.exe.chunks beside <name>.exe: the file's length and
// SHA-256, the chunking parameters, and each chunk's length and hash in order. With it, an updater
// that already holds some of the chunks (an earlier build, a partial download) builds the new file
// from them and fetches only the others, with Range requests on <name>.exe.
//
// Its format (version 1) and what a reader refuses: docs/formats.md ("The chunk index").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/chunking.h"
#include "formats/signature.h"

namespace quill {

inline constexpr const char* kChunkIndexSuffix = ".chunks";
inline constexpr uint32_t kChunkIndexVersion = 1;
inline constexpr size_t kChunkIndexHeaderSize = 16 + 4 + 8 + 32 + 16 + 8;
inline constexpr size_t kChunkRecordSize = 12;
// The largest index read: 5.6 million chunks, a file of some 200 GiB with the default parameters
// (docs/formats.md).
inline constexpr size_t kMaxChunkIndexSize = 64 * 1024 * 1024;
// The smallest minSize of an index that this program reads: the one that releases are indexed
// with. The chunk path's memory grows with the number of chunks, which the file's length over
// minSize bounds; a smaller minSize would let an index of some length cost more than any index that
// the release tools write for that length (64-byte chunks cost 128 times as much).
inline constexpr uint32_t kLeastIndexMinSize = kDefaultChunkParams.minSize;

struct ChunkEntry {
  uint32_t length = 0;
  ChunkHash hash = 0;
  bool operator==(const ChunkEntry&) const = default;
};

struct ChunkIndex {
  uint64_t length = 0;
  Sha256Digest sha256{};
  ChunkParams params{};
  std::vector<ChunkEntry> chunks;
  bool operator==(const ChunkIndex&) const = default;
};

// The index's bytes.
std::string encodeChunkIndex(const ChunkIndex& index);
// Reads an index's bytes; refuses anything but a whole, consistent index of this format version,
// saying why.
Result<ChunkIndex> decodeChunkIndex(std::string_view bytes);
// Reads an index's first kChunkIndexHeaderSize bytes (or more): the size in bytes that the whole
// index must have, or why it is refused before the rest is read (another format, parameters out of
// range or below kLeastIndexMinSize, a count of chunks that the file's length does not allow, or a
// size above kMaxChunkIndexSize). An index that passes costs what an index that the release tools
// write for that length may cost.
Result<uint64_t> chunkIndexSizeFromHead(std::string_view head);

// Makes the index of a file given in pieces; its SHA-256 is the caller's (it is taken where the
// bytes are read, with the system's hash).
class ChunkIndexBuilder {
 public:
  // The parameters must have passed checkChunkParams.
  explicit ChunkIndexBuilder(const ChunkParams& params);
  void update(const void* data, size_t size);
  ChunkIndex finish(const Sha256Digest& fileDigest);

 private:
  ChunkIndex index_;
  ChunkScanner scanner_;
  std::vector<Chunk> found_;
};

// One step of building a new file from its index, in file order: a run of consecutive chunks that
// is either copied from a file already held (local) or fetched with one Range request.
struct AssemblyPiece {
  uint64_t offset = 0;  // in the new file
  uint64_t length = 0;
  size_t firstChunk = 0;  // the index's chunks [firstChunk, firstChunk + chunkCount)
  size_t chunkCount = 0;
  bool local = false;
  uint32_t source = 0;        // local: the caller's number of the file that holds the bytes,
  uint64_t sourceOffset = 0;  // where they begin in it (one contiguous run),
  // and the length of that run: `length` as a rule, one chunk's when the piece is that chunk
  // repeated (a run of zeros), its bytes then copied again and again.
  uint64_t sourceLength = 0;
};

struct AssemblyPlan {
  std::vector<AssemblyPiece> pieces;
  uint64_t localBytes = 0;
  uint64_t fetchBytes = 0;
  size_t fetchRanges = 0;
};

// Finds the chunks of a new file among those of files already held. Its memory is a few words per
// distinct chunk of the index and one per chunk, whatever the size of the files offered, and an
// offer costs a lookup however often the index repeats a chunk (a file with a large zero region
// repeats one chunk thousands of times, a hostile index millions).
class ChunkFinder {
 public:
  // The index must outlive the finder.
  explicit ChunkFinder(const ChunkIndex& index);

  // A chunk of a file held locally (scanned with the index's parameters), source being the caller's
  // number for that file: every chunk of the index with that length and hash that has no copy yet
  // gets this one. Returns how many it supplied.
  size_t offer(uint32_t source, const Chunk& chunk);
  // As offer, and gives onPlaced the offset in the new file, and the number, of every chunk of the
  // index that this copy supplies, so that a caller holding the bytes can put them in place at
  // once.
  template <typename OnPlaced>
  size_t offer(uint32_t source, const Chunk& chunk, OnPlaced&& onPlaced) {
    Key* key = place(source, chunk);
    if (key == nullptr) return 0;
    for (uint32_t i = key->first; i < key->first + key->uses; ++i) {
      onPlaced(chunkOffset(byKey_[i]), byKey_[i]);
    }
    return key->uses;
  }

  // Whether every chunk of the index has a copy: nothing offered from now on can help.
  bool complete() const { return unplaced_ == 0; }

  // The new file as pieces: consecutive chunks found in one source back to back are one copy, a
  // chunk repeated from one place one copy, consecutive missing chunks one fetch.
  AssemblyPlan plan() const;

 private:
  // One distinct chunk of the index, and where its first copy was found.
  struct Key {
    ChunkHash hash;
    uint32_t length;
    uint32_t uses;  // chunks of the index that are this one
    uint32_t source;
    uint32_t first;  // its chunks' numbers are byKey_[first, first + uses)
    uint64_t offset;
  };
  static constexpr uint32_t kNowhere = UINT32_MAX;
  // Every kCheckpoint-th chunk's offset is kept; the others are summed from there.
  static constexpr size_t kCheckpoint = 64;
  // The key that a chunk's first copy places, or null when it places none.
  Key* place(uint32_t source, const Chunk& chunk);
  uint64_t chunkOffset(uint32_t chunk) const;

  const ChunkIndex& index_;
  std::vector<Key> keys_;          // sorted by hash and length
  std::vector<uint32_t> keyOf_;    // per chunk of the index: its place in keys_
  std::vector<uint32_t> byKey_;    // the index's chunk numbers, grouped by key in keys_' order
  std::vector<uint64_t> offsets_;  // the offset of chunk k * kCheckpoint
  size_t unplaced_ = 0;
};

}  // namespace quill
