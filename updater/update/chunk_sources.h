#pragma once
// The files held here whose chunks a build from chunks reuses (chunk_update.h, step 2): an
// earlier build's file, whose chunks stay at their places, the kept partial of the new file, and
// the installed file, scanned once; then what they hold and is not yet in place, copied.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "formats/chunk_index.h"
#include "platform/files.h"
#include "update/chunk_fetch.h"
#include "update/chunk_schedule.h"
#include "update/chunk_writer.h"
#include "update/partial.h"
#include "update/progress.h"
#include "update/replacement.h"

namespace quill {

// How much of a local file is read at a time to be copied.
inline constexpr size_t kCopyBlock = 1024 * 1024;

class HeldChunks {
 public:
  HeldChunks(const ChunkIndex& index, const std::string& path, const std::string& url,
             const std::string& name, const ReplacementRules& rules,
             std::optional<ReopenedPartial>& reopened, NewFileWriter& writer,
             std::shared_ptr<VerifUpdate> record, FetchHost& host)
      : index_(index),
        path_(path),
        url_(url),
        name_(name),
        rules_(rules),
        reopened_(reopened),
        writer_(writer),
        record_(std::move(record)),
        host_(host) {}

  void findBuiltChunks(ChunkFinder& finder);
  uint64_t findPartialChunks(ChunkFinder& finder);
  // found: called for each chunk of the installed file that the new file takes.
  std::optional<ChunkUpdate> findInstalledChunks(ChunkFinder& finder,
                                                 const std::function<void()>& found);
  // The first bytes of a source (AssemblyPiece::source) that may be copied.
  uint64_t usable(uint32_t source) const { return sources_[source].usable; }
  // Up to `size` bytes of a source from offset, through what holds them now.
  Result<size_t> read(uint32_t source, uint64_t offset, char* buffer, size_t size);
  // The block (kCopyBlock long) that the files held here are read through.
  char* buffer();
  // Whether the kept partial holds bytes of the new file (and is a source).
  bool partialKept() const { return partialKept_; }
  // The files read are closed (those that the build holds stay its own).
  void close() { sources_.clear(); }

 private:
  // A file held here whose chunks the new file may reuse: its first `usable` bytes may be copied.
  // Only the installed file is opened for it; the kept partial (read through its own open files:
  // on Windows nobody else may open them) and an earlier build's file (reused as this build's,
  // read through the new file itself) stay the build's, which reads a source (read) through
  // what it holds at that time.
  struct Source {
    enum class Kind { Installed, Partial, Built };
    Kind kind = Kind::Installed;
    uint64_t usable = 0;
    KeptFile file;  // the installed file's
  };

  const ChunkIndex& index_;
  const std::string& path_;
  const std::string& url_;
  const std::string& name_;
  const ReplacementRules& rules_;
  std::optional<ReopenedPartial>& reopened_;
  NewFileWriter& writer_;
  std::shared_ptr<VerifUpdate> record_;
  FetchHost& host_;

  std::vector<Source> sources_;
  std::unique_ptr<char[]> buffer_;
  bool partialKept_ = false;
};

}  // namespace quill
