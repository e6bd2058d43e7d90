/*
 * Cuts a byte stream where a rolling fingerprint of its own bytes meets a mask, and hashes each
 * chunk with XXH3. scanChunks checks the parameters, then feeds blocks to a ChunkScanner, whose
 * update alternates between advance, which looks for the next cut, and emit, which hashes and
 * records the chunk. Fingerprint, position and partial hash stay in the scanner between calls, so
 * block boundaries do not move the cuts. finish must follow the last update, or the final chunk is
 * lost.
 */
#include "formats/chunking.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

// xxHash as a header-only library (Debian's libxxhash-dev): compiled into this file, so no
// library ships with the program.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quill {

namespace {

constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t state = 0x7175696c6c636463;  // "quillcdc"
  for (uint64_t& g : gear) {
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    g = z ^ (z >> 31);
  }
  return gear;
}

// The top `bits` bits of a 64-bit word: they depend on the last 64 bytes at most, the longest
// window the fingerprint has.
constexpr uint64_t topBits(unsigned bits) {
  // A shift by 64 is undefined, hence the separate case for 0; topBits(13) sets bits 51 to 63.
  return bits == 0 ? 0 : ~uint64_t{0} << (64 - bits);
}

}  // namespace

constexpr std::array<uint64_t, 256> kGearTable = makeGear();
const std::array<uint64_t, 256> kGear = kGearTable;

// The average is checked first, so the other two sizes are compared with a valid one. Its floor of
// 1024 gives 10 bits, and a normalization of at most 3 then leaves the looser mask at least 7.
Result<Unit> checkChunkParams(const ChunkParams& p) {
  using R = Result<Unit>;
  auto text = [](uint32_t n) { return std::to_string(n); };
  if (p.avgSize < kMinChunkAvgSize || p.avgSize > kMaxChunkAvgSize ||
      !std::has_single_bit(p.avgSize)) {
    return R::failure("the average chunk size " + text(p.avgSize) +
                      " is not a power of two from 1 KiB to 4 MiB");
  }
  if (p.minSize < kMinChunkMinSize || p.minSize >= p.avgSize) {
    return R::failure("the smallest chunk size " + text(p.minSize) + " is not from " +
                      text(kMinChunkMinSize) + " to below the average " + text(p.avgSize));
  }
  if (p.maxSize <= p.avgSize || p.maxSize > kMaxChunkSize) {
    return R::failure("the largest chunk size " + text(p.maxSize) + " is not above the average " +
                      text(p.avgSize) + " and at most 16 MiB");
  }
  if (p.normalization > kMaxChunkNormalization) {
    return R::failure("the normalization level " + text(p.normalization) + " is above " +
                      text(kMaxChunkNormalization));
  }
  return R::success({});
}

ChunkHash chunkHash(const void* data, size_t size) {
  return XXH3_64bits(data, size);
}

struct ChunkHasher::State {
  XXH3_state_t xxh;
};

ChunkHasher::ChunkHasher() : state_(std::make_unique<State>()) {
  XXH3_64bits_reset(&state_->xxh);
}

// Defaulted here because State is incomplete in the header. A moved-from hasher holds no state and
// may only be destroyed or assigned to.
ChunkHasher::~ChunkHasher() = default;
ChunkHasher::ChunkHasher(ChunkHasher&& other) noexcept = default;
ChunkHasher& ChunkHasher::operator=(ChunkHasher&& other) noexcept = default;

void ChunkHasher::update(const void* data, size_t size) {
  if (size > 0) XXH3_64bits_update(&state_->xxh, data, size);
}

ChunkHash ChunkHasher::finish() {
  ChunkHash hash = XXH3_64bits_digest(&state_->xxh);
  XXH3_64bits_reset(&state_->xxh);
  return hash;
}

ChunkScanner::ChunkScanner(const ChunkParams& params) : params_(params) {
  // With the defaults, 32768 gives 15 bits and the masks take 17 and 13: a cut at a given byte is
  // about four times rarer than 1 in 32768 before the average, four times likelier after it.
  unsigned bits = static_cast<unsigned>(std::countr_zero(params.avgSize));
  maskSmall_ = topBits(bits + params.normalization);
  maskLarge_ = topBits(bits - params.normalization);
}

size_t ChunkScanner::advance(const uint8_t* p, size_t n, bool& cut) {
  cut = false;
  size_t i = 0;
  // Bytes up to minSize never enter the fingerprint, so the earliest cut by mask falls after byte
  // minSize + 1.
  if (position_ < params_.minSize) {
    i = std::min<size_t>(params_.minSize - position_, n);
    position_ += static_cast<uint32_t>(i);
  }
  uint64_t fp = fingerprint_;
  // Before avgSize the stricter mask, then the looser one up to maxSize.
  for (int region = 0; region < 2 && !cut && i < n; ++region) {
    uint32_t end = region == 0 ? params_.avgSize : params_.maxSize;
    if (position_ >= end) continue;
    uint64_t mask = region == 0 ? maskSmall_ : maskLarge_;
    size_t begin = i;
    size_t stop = i + std::min<size_t>(end - position_, n - i);
    for (; i < stop; ++i) {
      fp = (fp << 1) + kGearTable[p[i]];
      if ((fp & mask) == 0) {
        ++i;
        cut = true;
        break;
      }
    }
    position_ += static_cast<uint32_t>(i - begin);
  }
  if (position_ == params_.maxSize) cut = true;
  fingerprint_ = fp;
  return i;
}

void ChunkScanner::emit(const uint8_t* tail, size_t tailSize, std::vector<Chunk>& out) {
  ChunkHash hash;
  if (carried_) {
    hasher_.update(tail, tailSize);
    hash = hasher_.finish();
    carried_ = false;
  } else {
    hash = chunkHash(tail, tailSize);
  }
  out.push_back(Chunk{chunkStart_, position_, hash});
  chunkStart_ += position_;
  position_ = 0;
  fingerprint_ = 0;
}

void ChunkScanner::update(const void* data, size_t size, std::vector<Chunk>& out) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t start = 0;  // where the current chunk's bytes begin in this piece
  size_t i = 0;
  while (i < size) {
    bool cut = false;
    i += advance(p + i, size - i, cut);
    if (!cut) break;
    emit(p + start, i - start, out);
    start = i;
  }
  // The unfinished chunk's bytes are hashed now because the caller may overwrite its buffer, as
  // scanChunks does with each block.
  if (start < size) {
    hasher_.update(p + start, size - start);
    carried_ = true;
  }
  total_ += size;
}

void ChunkScanner::finish(std::vector<Chunk>& out) {
  // update has already put the leftover bytes into hasher_, so an empty tail completes the hash.
  // This last chunk may be shorter than minSize.
  if (position_ > 0) emit(nullptr, 0, out);
}

Result<uint64_t> scanChunks(const ChunkParams& params, const ReadFunction& read,
                            const std::function<void(const Chunk&)>& onChunk) {
  using R = Result<uint64_t>;
  if (auto ok = checkChunkParams(params); !ok.ok()) return R::failure(*ok.error);
  ChunkScanner scanner(params);
  std::vector<uint8_t> block(kChunkScanBlockSize);
  std::vector<Chunk> found;
  for (;;) {
    Result<size_t> n = read(block.data(), block.size());
    if (!n.ok()) return R::failure(*n.error);
    found.clear();
    // Only a read of 0 ends the stream; a short read is just a smaller piece. When a later read
    // fails, onChunk has already received the chunks of earlier blocks.
    if (n.value == 0) {
      scanner.finish(found);
    } else {
      scanner.update(block.data(), n.value, found);
    }
    for (const Chunk& c : found) onChunk(c);
    if (n.value == 0) return R::success(scanner.size());
  }
}

}  // namespace quill
