#pragma once
// The chunks held here that the new file takes and that are not yet in place, copied into it from
// the files that HeldChunks found them in, each checked against the index again as it is read.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "formats/chunk_index.h"
#include "update/chunk_fetch.h"
#include "update/chunk_schedule.h"
#include "update/chunk_sources.h"
#include "update/chunk_writer.h"

namespace quill {

class HeldCopier {
 public:
  HeldCopier(const ChunkIndex& index, HeldChunks& held, NewFileWriter& writer, FetchHost& host)
      : index_(index), held_(held), writer_(writer), host_(host) {}

  // A run of chunks held here (or one chunk repeated), read back and checked as it is copied;
  // what ended the path, if anything did.
  std::optional<ChunkUpdate> copy(const AssemblyPiece& piece);

 private:
  std::optional<ChunkUpdate> copyRun(uint32_t source, const AssemblyPiece& piece);

  const ChunkIndex& index_;
  HeldChunks& held_;
  NewFileWriter& writer_;
  FetchHost& host_;
};

}  // namespace quill
