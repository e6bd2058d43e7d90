#pragma once

// The new file of a build from chunks, as its bytes are placed: the build's file (an earlier
// build's, reused, or one made for this build), which chunks are in it for good, and the SHA-256
// taken beside the writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "formats/chunk_index.h"
#include "formats/signature.h"
#include "platform/files.h"
#include "update/file_digest.h"
#include "update/progress.h"

namespace quill {

// A flush of the new file to disk on a thread of its own, beside the parts being fetched: the
// bytes that the scan wrote reach the disk meanwhile, and the flush after the last byte has only
// what came since. What it comes to is the last flush's to tell.
class FlushBeside {
 public:
  FlushBeside() = default;
  FlushBeside(const FlushBeside&) = delete;
  FlushBeside& operator=(const FlushBeside&) = delete;
  ~FlushBeside() { wait(); }

  void start(ReplacementFile& file);
  // Before the file is flushed again, sealed, kept or discarded.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class NewFileWriter {
 public:
  // buildName: where the build's file is kept between runs; path: the file it replaces.
  NewFileWriter(const ChunkIndex& index, const std::string& path, const std::string& buildName,
                const std::string& name, std::shared_ptr<VerifUpdate> record)
      : index_(index),
        path_(path),
        buildName_(buildName),
        name_(name),
        record_(std::move(record)) {}

  // The file that an earlier build left, opened to be read; null when there is none.
  KeptFile* openEarlier();
  // Opens the new file (see the source); the error that prevents it, if any.
  std::optional<std::string> open();
  // The path ends without installing: the thread beside the file are ended first, then the file is
  // kept for the next start or goes (with the build's name).
  void stop();
  void end(bool keep);

  ReplacementFile& file() { return file_; }
  // What is written so far goes to the disk on a thread of its own, while more comes.
  void startFlush() { flushBeside_.start(file_); }
  void startDigest() { digest_.start(file_); }
  // Once every byte is placed: the new file on the disk, and its SHA-256.
  Result<Sha256Digest> finish();

  // Chunks of the new file whose bytes are in it for good (left by an earlier build, or written
  // by the scan): never written again, so that the SHA-256 taken meanwhile stays the file's.
  bool inPlace(size_t chunk) const { return inPlaceChunks_[chunk]; }
  void markInPlace(size_t chunk) { inPlaceChunks_[chunk] = true; }
  // A chunk that an earlier build left at its place.
  void markEarlier(size_t chunk) {
    inPlace_ += index_.chunks[chunk].length;
    inPlaceChunks_[chunk] = true;
  }
  void resetChunks() { inPlaceChunks_.assign(index_.chunks.size(), false); }
  // The bytes of the earlier build's file that are the new file's, at their own places.
  uint64_t earlierBytes() const { return inPlace_; }
  // The chunks that an earlier build left at their places are the new file's from the start.
  void reportInPlace();

  // The bytes of the new file placed so far.
  uint64_t placed() const { return placed_; }
  void addPlaced(uint64_t bytes) { placed_ += bytes; }
  void unplace(uint64_t bytes) { placed_ -= bytes; }

  // Bytes of the new file at their place, from its chunk `chunk` on (inChunk bytes into it),
  // except those of chunks already in place, which are never written twice. False when a write
  // failed: writeError() then says why.
  bool place(uint64_t offset, const char* data, size_t size, size_t chunk, uint64_t inChunk);
  const std::string& writeError() const { return *writeError_; }

  // Bytes of the scan written at offset, gathered with those that follow them in both files.
  std::optional<std::string> addScanned(uint64_t offset, const char* bytes, size_t size);
  std::optional<std::string> flushScanned();

 private:
  const ChunkIndex& index_;
  const std::string& path_;
  const std::string buildName_;
  const std::string& name_;
  std::shared_ptr<VerifUpdate> record_;

  ReplacementFile file_;
  // Waited for before file_ is flushed again, kept or discarded (and ended before it).
  FlushBeside flushBeside_;
  // An earlier build's file until it becomes file_, or the file made for this build.
  KeptFile built_;
  bool adopted_ = false;
  uint64_t inPlace_ = 0;
  std::vector<bool> inPlaceChunks_;
  FileDigest digest_;
  uint64_t placed_ = 0;
  std::optional<std::string> writeError_;
  // Consecutive bytes written with one call: the chunks of an installed file that the new file
  // keeps mostly follow each other in both.
  uint64_t pendingOffset_ = 0;
  const char* pendingData_ = nullptr;
  size_t pendingSize_ = 0;
};

}  // namespace quill
