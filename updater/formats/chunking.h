#pragma once
// Content-defined chunking: a file is cut where its own bytes say, so that an insertion or a
// removal moves only the cuts near it and the chunks after it stay the same. A player who holds an
// earlier build (or part of the new one) then already has most chunks of a new file.
//
// The cuts (normalised chunking with a gear hash, as FastCDC) and the chunks' XXH3 hash, which is
// not cryptographic and need not be: docs/formats.md ("The chunk index", "The chunks").

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"

namespace quill {

struct ChunkParams {
  uint32_t minSize = 0;
  uint32_t avgSize = 0;  // a power of two
  uint32_t maxSize = 0;
  uint32_t normalization = 0;  // mask bits added before avgSize and taken away after
  bool operator==(const ChunkParams&) const = default;
};

// What releases are chunked with (chosen by measurement: docs/performance.md, "Chunk indexes").
inline constexpr ChunkParams kDefaultChunkParams{8 * 1024, 32 * 1024, 128 * 1024, 2};

// The ranges that chunking parameters must lie within:
// 64 <= minSize < avgSize < maxSize <= kMaxChunkSize, avgSize a power of two from 1 KiB to 4 MiB,
// normalization at most 3.
inline constexpr uint32_t kMinChunkMinSize = 64;
inline constexpr uint32_t kMinChunkAvgSize = 1024;
inline constexpr uint32_t kMaxChunkAvgSize = 4 * 1024 * 1024;
inline constexpr uint32_t kMaxChunkSize = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxChunkNormalization = 3;

// Fails with what is wrong when the parameters are out of those ranges.
Result<Unit> checkChunkParams(const ChunkParams& params);

// The gear table: kGear[i] is output i + 1 of SplitMix64 started from the state
// 0x7175696c6c636463 ("quillcdc" in ASCII).
extern const std::array<uint64_t, 256> kGear;

using ChunkHash = uint64_t;

// The hash of one chunk's bytes.
ChunkHash chunkHash(const void* data, size_t size);

// The same over bytes given in pieces (a chunk that arrives from the network, or spans reads).
class ChunkHasher {
 public:
  ChunkHasher();
  ~ChunkHasher();
  ChunkHasher(ChunkHasher&& other) noexcept;
  ChunkHasher& operator=(ChunkHasher&& other) noexcept;
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  void update(const void* data, size_t size);
  // The hash of everything given since construction or the last finish(); starts again empty.
  ChunkHash finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One chunk of a stream.
struct Chunk {
  uint64_t offset = 0;  // of its first byte in the stream
  uint32_t length = 0;
  ChunkHash hash = 0;
  bool operator==(const Chunk&) const = default;
};

// Cuts a stream given in pieces of any size into its chunks; the pieces change nothing. Holds no
// bytes: a chunk that spans pieces is hashed as its bytes go by.
class ChunkScanner {
 public:
  // The parameters must have passed checkChunkParams.
  explicit ChunkScanner(const ChunkParams& params);

  // The next bytes of the stream; each chunk they complete is appended to out.
  void update(const void* data, size_t size, std::vector<Chunk>& out);
  // The end of the stream: appends the last chunk, if any bytes are left.
  void finish(std::vector<Chunk>& out);
  // Bytes given so far.
  uint64_t size() const { return total_; }

 private:
  // Takes bytes of the current chunk until it ends or p runs out; returns how many it took.
  size_t advance(const uint8_t* p, size_t n, bool& cut);
  void emit(const uint8_t* tail, size_t tailSize, std::vector<Chunk>& out);

  ChunkParams params_;
  uint64_t maskSmall_ = 0;
  uint64_t maskLarge_ = 0;
  uint64_t fingerprint_ = 0;
  uint32_t position_ = 0;  // bytes of the current chunk so far
  uint64_t chunkStart_ = 0;
  uint64_t total_ = 0;
  bool carried_ = false;  // the current chunk began in an earlier piece: its bytes are in hasher_
  ChunkHasher hasher_;
};

// Reads what fills up to `size` bytes at `data` and gives how many it wrote: 0 at the end of the
// stream, or an error.
using ReadFunction = std::function<Result<size_t>(uint8_t* data, size_t size)>;

// How much a scan reads at a time, and so the memory it needs.
inline constexpr size_t kChunkScanBlockSize = 1024 * 1024;

// Reads a stream to its end in blocks of kChunkScanBlockSize and gives each of its chunks, in
// order, to onChunk. Returns the stream's length, or read's error.
Result<uint64_t> scanChunks(const ChunkParams& params, const ReadFunction& read,
                            const std::function<void(const Chunk&)>& onChunk);

}  // namespace quill
