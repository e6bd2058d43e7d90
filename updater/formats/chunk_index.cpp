/*
 * Encodes and checks the binary list of a file's chunks, and plans how to assemble that file from
 * chunks found in local sources and ranges to fetch. ChunkIndexBuilder turns a stream of bytes
 * into a ChunkIndex, which encodeChunkIndex writes and decodeChunkIndex reads back. A ChunkFinder
 * is built on such an index. Chunks cut from local sources are given to offer(), and plan() then
 * treats whatever has no place at that moment as bytes to fetch.
 */
#include "formats/chunk_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/big_endian.h"

namespace quill {

namespace {

constexpr std::string_view kMagic = "quillmere-chunks";

std::string text(uint64_t n) {
  return std::to_string(n);
}

// Both readers call this before countFits, which divides by minSize and maxSize.
Result<Unit> readableParams(const ChunkParams& params) {
  if (auto ok = checkChunkParams(params); !ok.ok()) return ok;
  if (params.minSize < kLeastIndexMinSize) {
    return Result<Unit>::failure("the smallest chunk size " + text(params.minSize) +
                                 " is below the " + text(kLeastIndexMinSize) +
                                 " that releases are indexed with");
  }
  return Result<Unit>::success({});
}

// Whether count chunks can make a file of length bytes: every one but the last is from minSize to
// maxSize bytes long.
bool countFits(uint64_t count, uint64_t length, const ChunkParams& params) {
  // Both bounds round up. For 25 bytes with sizes from 4 to 10, fewest is 34 / 10 = 3 and most is
  // 24 / 4 + 1 = 7, that is six chunks of 4 and a last one of 1.
  const uint64_t fewest = (length + params.maxSize - 1) / params.maxSize;
  const uint64_t most = length == 0 ? 0 : (length - 1) / params.minSize + 1;
  return length == 0 || (count >= fewest && count <= most);
}

}  // namespace

// Works out the size of the whole index from its header alone, so that a caller can know it before
// having the records. Bytes beyond the header are ignored. The records themselves are checked only
// by decodeChunkIndex.
Result<uint64_t> chunkIndexSizeFromHead(std::string_view head) {
  using R = Result<uint64_t>;
  auto refuse = [](const std::string& why) { return R::failure("chunk index: " + why); };
  if (head.size() < kChunkIndexHeaderSize) {
    return refuse("truncated: " + text(head.size()) + " bytes, shorter than its " +
                  text(kChunkIndexHeaderSize) + "-byte header");
  }
  if (head.substr(0, kMagic.size()) != kMagic) {
    return refuse("not an index (it does not begin with \"quillmere-chunks\" and its version)");
  }
  const uint64_t version = getBigEndian(head, kMagic.size(), 4);
  if (version != kChunkIndexVersion) {
    return refuse("format version " + text(version) + ", this program reads version " +
                  text(kChunkIndexVersion));
  }
  size_t at = kMagic.size() + 4;
  const uint64_t length = getBigEndian(head, at, 8);
  // Steps over the length just read and the 32 bytes of the file's SHA-256, which play no part in
  // the size.
  at += 8 + 32;
  ChunkParams params;
  params.minSize = static_cast<uint32_t>(getBigEndian(head, at, 4));
  params.avgSize = static_cast<uint32_t>(getBigEndian(head, at + 4, 4));
  params.maxSize = static_cast<uint32_t>(getBigEndian(head, at + 8, 4));
  params.normalization = static_cast<uint32_t>(getBigEndian(head, at + 12, 4));
  at += 16;
  if (auto ok = readableParams(params); !ok.ok()) return refuse(*ok.error);
  const uint64_t count = getBigEndian(head, at, 8);
  // countFits lets any count pass for an empty file, hence the second test. decodeChunkIndex does
  // without it: its chunks have at least one byte each, so their sum could not be 0.
  if (!countFits(count, length, params) || (length == 0 && count > 1)) {
    return refuse(text(count) + " chunks cannot make a file of " + text(length) +
                  " bytes with those parameters");
  }
  const uint64_t size = kChunkIndexHeaderSize + count * kChunkRecordSize;
  if (size > kMaxChunkIndexSize) {
    return refuse(text(count) + " chunks, more than the " +
                  text(kMaxChunkIndexSize / (1024 * 1024)) + " MiB an index may have");
  }
  return R::success(size);
}

// The order and widths here are the format: magic, version (4 bytes), file length (8), SHA-256,
// four parameters (4 each), chunk count (8), then 4 bytes of length and 8 of hash per chunk. Both
// readers step through the same offsets, so a change here needs the same change there and a new
// version number.
std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(kChunkIndexHeaderSize + index.chunks.size() * kChunkRecordSize);
  out += kMagic;
  putBigEndian(out, kChunkIndexVersion, 4);
  putBigEndian(out, index.length, 8);
  out.append(reinterpret_cast<const char*>(index.sha256.data()), index.sha256.size());
  putBigEndian(out, index.params.minSize, 4);
  putBigEndian(out, index.params.avgSize, 4);
  putBigEndian(out, index.params.maxSize, 4);
  putBigEndian(out, index.params.normalization, 4);
  putBigEndian(out, index.chunks.size(), 8);
  for (const ChunkEntry& c : index.chunks) {
    putBigEndian(out, c.length, 4);
    putBigEndian(out, c.hash, 8);
  }
  return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view bytes) {
  using R = Result<ChunkIndex>;
  auto refuse = [](const std::string& why) { return R::failure("chunk index: " + why); };
  if (bytes.size() > kMaxChunkIndexSize) {
    return refuse(text(bytes.size()) + " bytes, more than the " +
                  text(kMaxChunkIndexSize / (1024 * 1024)) + " MiB an index may have");
  }
  // Only the magic and version need to be present at first, so that an index of another version is
  // reported as such even if it is shorter than this version's header.
  if (bytes.size() < kMagic.size() + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return refuse("not an index (it does not begin with \"quillmere-chunks\" and its version)");
  }
  uint64_t version = getBigEndian(bytes, kMagic.size(), 4);
  if (version != kChunkIndexVersion) {
    return refuse("format version " + text(version) + ", this program reads version " +
                  text(kChunkIndexVersion));
  }
  if (bytes.size() < kChunkIndexHeaderSize) {
    return refuse("truncated: " + text(bytes.size()) + " bytes, shorter than its " +
                  text(kChunkIndexHeaderSize) + "-byte header");
  }
  ChunkIndex index;
  size_t at = kMagic.size() + 4;
  index.length = getBigEndian(bytes, at, 8);
  at += 8;
  std::memcpy(index.sha256.data(), bytes.data() + at, index.sha256.size());
  at += index.sha256.size();
  index.params.minSize = static_cast<uint32_t>(getBigEndian(bytes, at, 4));
  index.params.avgSize = static_cast<uint32_t>(getBigEndian(bytes, at + 4, 4));
  index.params.maxSize = static_cast<uint32_t>(getBigEndian(bytes, at + 8, 4));
  index.params.normalization = static_cast<uint32_t>(getBigEndian(bytes, at + 12, 4));
  at += 16;
  if (auto ok = readableParams(index.params); !ok.ok()) return refuse(*ok.error);
  uint64_t count = getBigEndian(bytes, at, 8);
  at += 8;
  // Dividing the bytes present, instead of multiplying the announced count, keeps a huge count
  // from overflowing. Once count <= records, the product below is no larger than the input, and
  // neither is the memory that resize takes reckoned from an unchecked number.
  uint64_t records = (bytes.size() - at) / kChunkRecordSize;
  if (count > records) {
    return refuse("truncated: " + text(count) + " chunks announced, " + text(bytes.size() - at) +
                  " bytes of chunks present");
  }
  if (bytes.size() - at != count * kChunkRecordSize) {
    return refuse(text(bytes.size() - at - count * kChunkRecordSize) +
                  " bytes after its last chunk");
  }
  // Every chunk but the last is from minSize to maxSize bytes long: a count outside these bounds
  // cannot describe a file of the index's length, whatever its chunks say.
  if (!countFits(count, index.length, index.params)) {
    return refuse(text(count) + " chunks cannot make a file of " + text(index.length) +
                  " bytes with those parameters");
  }
  index.chunks.resize(static_cast<size_t>(count));
  uint64_t sum = 0;
  for (size_t i = 0; i < index.chunks.size(); ++i, at += kChunkRecordSize) {
    ChunkEntry& c = index.chunks[i];
    c.length = static_cast<uint32_t>(getBigEndian(bytes, at, 4));
    c.hash = getBigEndian(bytes, at + 4, 8);
    bool last = i + 1 == index.chunks.size();
    // Only the last chunk may be shorter than minSize, as the file can end anywhere, but it too
    // needs at least one byte.
    if (c.length == 0 || c.length > index.params.maxSize ||
        (!last && c.length < index.params.minSize)) {
      return refuse("chunk " + text(i) + " is " + text(c.length) + " bytes long, not from " +
                    text(last ? 1 : index.params.minSize) + " to " + text(index.params.maxSize));
    }
    sum += c.length;
  }
  // With the sum equal to the file's length, the chunks laid end to end cover the file exactly,
  // which the offsets in ChunkFinder rely on.
  if (sum != index.length) {
    return refuse("its chunks add up to " + text(sum) + " bytes, not the file's " +
                  text(index.length));
  }
  return R::success(std::move(index));
}

// The index records the same parameters that the scanner cuts with.
ChunkIndexBuilder::ChunkIndexBuilder(const ChunkParams& params) : scanner_(params) {
  index_.params = params;
}

void ChunkIndexBuilder::update(const void* data, size_t size) {
  // found_ is a buffer kept between calls and holds just the chunks completed by this one. A chunk
  // may begin in one call's data and end in a later one's.
  found_.clear();
  scanner_.update(data, size, found_);
  for (const Chunk& c : found_) index_.chunks.push_back(ChunkEntry{c.length, c.hash});
}

// Collects the chunks that the scanner still held back at the end of the data. The digest comes
// from the caller and is not computed here. The index is moved out, so the builder is spent
// afterwards.
ChunkIndex ChunkIndexBuilder::finish(const Sha256Digest& fileDigest) {
  found_.clear();
  scanner_.finish(found_);
  for (const Chunk& c : found_) index_.chunks.push_back(ChunkEntry{c.length, c.hash});
  index_.length = scanner_.size();
  index_.sha256 = fileDigest;
  return std::move(index_);
}

// Groups equal chunks under one key, so that content found once serves every place that needs it.
// For chunks A B A there are two keys, with uses 2 and 1, and keyOf_ maps chunks 0 and 2 to the
// same key.
ChunkFinder::ChunkFinder(const ChunkIndex& index)
    : index_(index), keyOf_(index.chunks.size()), byKey_(index.chunks.size()) {
  struct Entry {
    ChunkHash hash;
    uint32_t length;
    uint32_t chunk;
  };
  std::vector<Entry> sorted;
  sorted.reserve(index.chunks.size());
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    sorted.push_back(Entry{index.chunks[i].hash, index.chunks[i].length, static_cast<uint32_t>(i)});
  }
  // Sorting brings equal chunks together and leaves keys_ in the order that the binary search in
  // place() needs. Equal entries come in no particular order.
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.length < b.length;
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Entry& e = sorted[i];
    if (keys_.empty() || keys_.back().hash != e.hash || keys_.back().length != e.length) {
      // A new key starts at sorted position i, so its chunk numbers are the uses entries of byKey_
      // from i on. Its source is kNowhere until place() finds one.
      keys_.push_back(Key{e.hash, e.length, 0, kNowhere, static_cast<uint32_t>(i), 0});
    }
    ++keys_.back().uses;
    // Positions in keys_ are stored here, so keys_ must not be reordered or shortened later.
    keyOf_[e.chunk] = static_cast<uint32_t>(keys_.size() - 1);
    byKey_[i] = e.chunk;
  }
  keys_.shrink_to_fit();
  offsets_.reserve(index.chunks.size() / kCheckpoint + 1);
  uint64_t offset = 0;
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    // Keeping the offset of one chunk in every kCheckpoint saves memory; chunkOffset adds up the
    // rest.
    if (i % kCheckpoint == 0) offsets_.push_back(offset);
    offset += index.chunks[i].length;
  }
  // Counts distinct contents still without a source, not chunks.
  unplaced_ = keys_.size();
}

// Returns how many chunks of the index this content fills, or 0 if the index has no such chunk or
// already has a source for it.
size_t ChunkFinder::offer(uint32_t source, const Chunk& chunk) {
  Key* key = place(source, chunk);
  return key == nullptr ? 0 : key->uses;
}

// Starts from the checkpoint at or before the chunk and adds fewer than kCheckpoint lengths. Were
// kCheckpoint 4, chunk 6 would take offsets_[1] and add chunks 4 and 5. The chunk number must be
// below the index's count.
uint64_t ChunkFinder::chunkOffset(uint32_t chunk) const {
  uint64_t offset = offsets_[chunk / kCheckpoint];
  for (size_t i = chunk / kCheckpoint * kCheckpoint; i < chunk; ++i) {
    offset += index_.chunks[i].length;
  }
  return offset;
}

ChunkFinder::Key* ChunkFinder::place(uint32_t source, const Chunk& chunk) {
  // Must order by hash and then length, exactly as the constructor sorted.
  auto below = [](const Key& k, const std::pair<ChunkHash, uint32_t>& v) {
    return k.hash != v.first ? k.hash < v.first : k.length < v.second;
  };
  auto it = std::lower_bound(keys_.begin(), keys_.end(),
                             std::pair<ChunkHash, uint32_t>{chunk.hash, chunk.length}, below);
  // The first source to offer a content keeps it. Later offers change nothing, so unplaced_ drops
  // once per key.
  if (it == keys_.end() || it->hash != chunk.hash || it->length != chunk.length ||
      it->source != kNowhere) {
    return nullptr;
  }
  it->source = source;
  it->offset = chunk.offset;
  --unplaced_;
  return &*it;
}

// Walks the index in file order and joins neighbouring chunks into as few pieces as the rules
// below allow. The pieces cover the file without gaps, and localBytes and fetchBytes add up to its
// length.
AssemblyPlan ChunkFinder::plan() const {
  AssemblyPlan plan;
  uint64_t offset = 0;
  for (size_t i = 0; i < index_.chunks.size(); ++i) {
    const uint64_t length = index_.chunks[i].length;
    const Key& place = keys_[keyOf_[i]];
    const bool local = place.source != kNowhere;
    AssemblyPiece* last = plan.pieces.empty() ? nullptr : &plan.pieces.back();
    bool follows = false;  // the next bytes of the run that the last piece copies
    bool repeats = false;  // the chunk that the last piece copies, once more
    if (last != nullptr && last->local == local) {
      if (!local) {
        // Neighbouring missing chunks always join, so two fetched pieces have a local one between
        // them and each counts as one range.
        follows = true;
      } else if (last->source == place.source) {
        // sourceLength equals length only while the piece is a plain run. Once a chunk has been
        // repeated, the piece's end in the file no longer matches its end in the source.
        follows =
            last->sourceLength == last->length && last->sourceOffset + last->length == place.offset;
        // The piece's source must be exactly this one chunk. After a run A B, another A starts at
        // the same source offset but differs in length, so it gets a piece of its own.
        repeats = !follows && last->sourceOffset == place.offset && last->sourceLength == length;
      }
    }
    if (follows || repeats) {
      last->length += length;
      // A repeat lengthens the output but not the source: one 4096-byte chunk used three times in
      // a row gives length 12288, sourceLength 4096 and chunkCount 3.
      if (follows) last->sourceLength += length;
      ++last->chunkCount;
    } else {
      AssemblyPiece piece;
      piece.offset = offset;
      piece.length = length;
      piece.firstChunk = i;
      piece.chunkCount = 1;
      piece.local = local;
      if (local) {
        piece.source = place.source;
        piece.sourceOffset = place.offset;
        piece.sourceLength = length;
      } else {
        ++plan.fetchRanges;
      }
      plan.pieces.push_back(piece);
    }
    (local ? plan.localBytes : plan.fetchBytes) += length;
    offset += length;
  }
  return plan;
}

}  // namespace quill
