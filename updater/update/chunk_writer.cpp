#include "update/chunk_writer.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/log.h"

namespace quill {

void FlushBeside::start(ReplacementFile& file) {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([&file] {
      try {
        (void)file.flush();
      } catch (const std::exception&) {
      }
    });
  } catch (const std::system_error&) {
  }
}

KeptFile* NewFileWriter::openEarlier() {
  Result<KeptFile> opened = KeptFile::open(buildName_);
  if (!opened.ok()) return nullptr;
  built_ = std::move(opened.value);
  return &built_;
}

// The new file: the earlier build's, where there is one, else a new one under the same name, so
// that what is fetched outlives this run; without that name, one that vanishes with the run.
std::optional<std::string> NewFileWriter::open() {
  if (!built_.isOpen()) {
    Result<KeptFile> created = KeptFile::create(buildName_);
    if (!created.ok()) {
      logln("cannot keep what is fetched of " + name_ + " for a later start:", *created.error);
      Result<ReplacementFile> passing = ReplacementFile::create(path_);
      if (!passing.ok()) return passing.error;
      file_ = std::move(passing.value);
      return std::nullopt;
    }
    built_ = std::move(created.value);
  } else if (built_.size() > index_.length) {
    // Bytes past the new file's end would be installed with it.
    Result<Unit> cut = built_.truncate(index_.length);
    if (!cut.ok()) return cut.error;
  }
  Result<ReplacementFile> adopted = ReplacementFile::adopt(path_, std::move(built_));
  if (!adopted.ok()) return adopted.error;
  file_ = std::move(adopted.value);
  adopted_ = true;
  return std::nullopt;
}

Result<Sha256Digest> NewFileWriter::finish() {
  flushBeside_.wait();
  // The disk takes the new file while the other thread ends its SHA-256: the flush that sealing
  // makes has little left to do.
  if (Result<Unit> flushed = file_.flush(); !flushed.ok()) {
    return Result<Sha256Digest>::failure(*flushed.error);
  }
  return digest_.finish(index_.length);
}

void NewFileWriter::stop() {
  flushBeside_.wait();
  digest_.stop();
}

// The new file is kept for the next start when asked to and it holds bytes of the new file.
void NewFileWriter::end(bool keepWanted) {
  const bool keep = keepWanted && (placed_ > 0 || inPlace_ > 0);
  if (keep && adopted_) {
    file_.keep();
  } else {
    file_.discard();
  }
  built_.close();
  if (!keep) removeKeptFile(buildName_);
}

void NewFileWriter::reportInPlace() {
  uint64_t offset = 0;
  for (size_t c = 0; c < index_.chunks.size(); ++c) {
    if (inPlaceChunks_[c]) digest_.written(offset, index_.chunks[c].length);
    offset += index_.chunks[c].length;
  }
  placed_ += inPlace_;
}

bool NewFileWriter::place(uint64_t offset, const char* data, size_t size, size_t chunk,
                          uint64_t inChunk) {
  uint64_t runOffset = offset;
  const char* runData = data;
  size_t runSize = 0;
  auto flush = [&]() {
    if (runSize == 0) return true;
    Result<Unit> written = file_.writeAt(runOffset, runData, runSize);
    if (!written.ok()) {
      writeError_ = written.error;
      return false;
    }
    digest_.written(runOffset, runSize);
    placed_ += runSize;
    runSize = 0;
    return true;
  };
  while (size > 0) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(size, index_.chunks[chunk].length - inChunk));
    if (inPlaceChunks_[chunk]) {
      if (!flush()) return false;
    } else {
      if (runSize == 0) {
        runOffset = offset;
        runData = data;
      }
      runSize += take;
    }
    offset += take;
    data += take;
    size -= take;
    inChunk += take;
    if (inChunk == index_.chunks[chunk].length) {
      ++chunk;
      inChunk = 0;
    }
  }
  if (!flush()) return false;
  record_->received_size = static_cast<double>(placed_);
  progressChan.offer(record_);
  return true;
}

std::optional<std::string> NewFileWriter::addScanned(uint64_t offset, const char* bytes,
                                                     size_t size) {
  if (pendingSize_ > 0 && offset == pendingOffset_ + pendingSize_ &&
      bytes == pendingData_ + pendingSize_) {
    pendingSize_ += size;
    return std::nullopt;
  }
  std::optional<std::string> failed = flushScanned();
  pendingOffset_ = offset;
  pendingData_ = bytes;
  pendingSize_ = size;
  return failed;
}

std::optional<std::string> NewFileWriter::flushScanned() {
  if (pendingSize_ == 0) return std::nullopt;
  Result<Unit> written = file_.writeAt(pendingOffset_, pendingData_, pendingSize_);
  if (written.ok()) digest_.written(pendingOffset_, pendingSize_);
  pendingSize_ = 0;
  if (!written.ok()) return written.error;
  return std::nullopt;
}

}  // namespace quill
