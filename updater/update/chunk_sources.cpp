#include "update/chunk_sources.h"

#include <algorithm>
#include <cstring>

namespace quill {

char* HeldChunks::buffer() {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBlock);
  return buffer_.get();
}

// Offers the chunks that an earlier build of this file (killed, cut off) left in place: each
// chunk of the index is read at its own offset in that file and hashed, and one that matches is
// held there, neither fetched nor written again. A torn write, or the bytes of another release,
// match nothing, so the file needs no record. The bars show the bytes read against the length
// read. A name that is not a regular file of its own is never opened: openBuild replaces it.
void HeldChunks::findBuiltChunks(ChunkFinder& finder) {
  KeptFile* built = writer_.openEarlier();
  if (!built) return;
  uint64_t end = 0;
  size_t chunks = 0;
  const uint64_t size = std::min(built->size(), index_.length);
  while (chunks < index_.chunks.size() && end + index_.chunks[chunks].length <= size) {
    end += index_.chunks[chunks].length;
    ++chunks;
  }
  if (chunks == 0) return;
  const auto source = static_cast<uint32_t>(sources_.size());
  sources_.push_back(Source{Source::Kind::Built, end, KeptFile()});
  record_->total_size = static_cast<double>(end);
  record_->received_size = 0;
  record_->ended = false;
  progressChan.offer(record_);
  ChunkHasher hasher;
  size_t chunk = 0;
  uint64_t chunkStart = 0;
  for (uint64_t at = 0; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, end - at));
    Result<size_t> n = built->read(at, buffer(), want);
    // A file that cannot be read to its end offers the chunks read so far.
    if (!n.ok() || n.value == 0) break;
    for (size_t used = 0; used < n.value;) {
      const ChunkEntry& entry = index_.chunks[chunk];
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(n.value - used, chunkStart + entry.length - at));
      hasher.update(buffer() + used, take);
      used += take;
      at += take;
      if (at == chunkStart + entry.length) {
        if (hasher.finish() == entry.hash) {
          finder.offer(source, Chunk{chunkStart, entry.length, entry.hash});
          writer_.markEarlier(chunk);
        }
        chunkStart = at;
        ++chunk;
      }
    }
    record_->received_size = static_cast<double>(at);
    progressChan.offer(record_);
  }
}

// Up to `size` bytes of a source from offset, through what holds them now.
Result<size_t> HeldChunks::read(uint32_t from, uint64_t offset, char* buffer, size_t size) {
  Source& source = sources_[from];
  switch (source.kind) {
    case Source::Kind::Built:
      return writer_.file().readAt(offset, buffer, size);
    case Source::Kind::Partial:
      if (!reopened_ || !reopened_->kept) {
        return Result<size_t>::failure("the kept partial of " + name_ + " is gone");
      }
      return reopened_->kept->read(offset, buffer, size);
    case Source::Kind::Installed:
      break;
  }
  return source.file.read(offset, buffer, size);
}

// Offers the chunks of the kept partial of the new file, read once: its bytes are given to
// rules.onPiece and hashed as well, and the partial is left open for the whole download, should
// this path fall back. The partial's chunks, at their own places, make the longest runs, so they
// are offered before the installed file's; and only once the partial is open and numbered as a
// source (they are gathered while its record vouches for its blocks). Returns the bytes held.
uint64_t HeldChunks::findPartialChunks(ChunkFinder& finder) {
  ChunkScanner scanner(index_.params);
  std::vector<Chunk> found;
  reopened_.emplace();
  reopened_->kept = reopenKept(path_, url_, rules_, [&](const char* data, size_t size) {
    scanner.update(data, size, found);
    reopened_->sha256.update(data, size);
  });
  if (!reopened_->kept) return 0;
  const uint64_t held = reopened_->kept->held();
  if (held == 0) return 0;
  scanner.finish(found);
  const auto source = static_cast<uint32_t>(sources_.size());
  sources_.push_back(Source{Source::Kind::Partial, held, KeptFile()});
  partialKept_ = true;
  for (const Chunk& c : found) finder.offer(source, c);
  return held;
}

// Offers the chunks of the installed file, when the partial left some to find, and writes each
// that the new file takes where it belongs, from the bytes just read and hashed: what is written
// is what the chunk's hash proved, whatever happens to the installed file meanwhile (a file that
// changes, or ends early, only offers fewer chunks). The bars show the scan: the bytes read
// against the length read. A failed write ends the path.
std::optional<ChunkUpdate> HeldChunks::findInstalledChunks(
    ChunkFinder& finder, const std::function<void()>& chunkFound) {
  if (finder.complete()) return std::nullopt;
  Result<KeptFile> installed = KeptFile::openForReading(path_);
  if (!installed.ok()) return std::nullopt;
  const auto installedSource = static_cast<uint32_t>(sources_.size());
  sources_.push_back(Source{Source::Kind::Installed, 0, std::move(installed.value)});
  Source& source = sources_.back();
  // Past twice the new file's length, what an installed file holds is rarely of the new one:
  // a much larger file is not read to its end for a few chunks (the read costs more than they
  // save), and the scan stops once every chunk is found.
  const uint64_t worthReading = 2 * index_.length + index_.params.maxSize;
  source.usable = std::min(source.file.size(), worthReading);
  record_->total_size = static_cast<double>(source.usable);
  record_->received_size = 0;
  record_->ended = false;
  progressChan.offer(record_);

  // The block read, after the bytes of the chunk under way when the last block ended (kept up to
  // a block's length: a longer chunk, which only an unusual index allows, is copied later).
  const size_t carried = std::min<size_t>(index_.params.maxSize, kChunkScanBlockSize);
  std::vector<char> buffer(kChunkScanBlockSize + carried);
  uint64_t bufferStart = 0;  // the installed file's offset of buffer[0]
  size_t filled = 0;
  uint64_t at = 0;
  ChunkScanner scanner(index_.params);
  std::vector<Chunk> found;
  for (bool end = false; !end && !finder.complete();) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buffer.size() - filled, source.usable - at));
    size_t got = 0;
    if (want > 0) {
      Result<size_t> n = source.file.read(at, buffer.data() + filled, want);
      // A file that cannot be read to its end offers the chunks read so far; the chunk under
      // way may be cut short, and is not offered.
      if (!n.ok()) break;
      got = n.value;
    }
    found.clear();
    if (got == 0) {
      scanner.finish(found);
      end = true;
    } else {
      scanner.update(buffer.data() + filled, got, found);
    }
    filled += got;
    at += got;
    record_->received_size = static_cast<double>(at);
    progressChan.offer(record_);
    uint64_t chunkEnd = bufferStart;
    for (const Chunk& c : found) {
      chunkEnd = c.offset + c.length;
      const bool atHand = c.offset >= bufferStart;
      const char* bytes = atHand ? buffer.data() + (c.offset - bufferStart) : nullptr;
      std::optional<std::string> failed;
      finder.offer(installedSource, c, [&](uint64_t offset, uint32_t chunk) {
        chunkFound();
        if (!atHand || failed || writer_.inPlace(chunk)) return;
        failed = writer_.addScanned(offset, bytes, c.length);
        if (!failed) {
          writer_.markInPlace(chunk);
          writer_.addPlaced(c.length);
        }
      });
      if (failed) return host_.writeFailure(*failed);
    }
    if (std::optional<std::string> failed = writer_.flushScanned())
      return host_.writeFailure(*failed);
    // The bytes of the chunk under way move to the front; beyond the room kept for them they
    // are dropped, and that chunk, found later, is copied from the file.
    const size_t used = static_cast<size_t>(std::max(chunkEnd, bufferStart) - bufferStart);
    const size_t rest = filled - used;
    if (rest <= carried) {
      std::memmove(buffer.data(), buffer.data() + used, rest);
      bufferStart += used;
      filled = rest;
    } else {
      bufferStart += filled;
      filled = 0;
    }
  }
  return std::nullopt;
}

}  // namespace quill
