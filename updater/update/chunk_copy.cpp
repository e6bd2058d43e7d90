#include "update/chunk_copy.h"

#include <algorithm>
#include <string>

namespace quill {

// A run of chunks held here (or one chunk repeated), read back and checked as it is copied;
// the chunks already in place (the scan wrote them, or an earlier build left them) are skipped.
std::optional<ChunkUpdate> HeldCopier::copy(const AssemblyPiece& piece) {
  if (piece.sourceLength == 0 ||
      piece.sourceOffset + piece.sourceLength > held_.usable(piece.source)) {
    return host_.fallBack("a chunk found here lies past the end of its file");
  }
  const bool repeated = piece.sourceLength != piece.length;
  uint64_t offset = piece.offset;
  for (size_t c = piece.firstChunk; c < piece.firstChunk + piece.chunkCount;) {
    if (writer_.inPlace(c)) {
      offset += index_.chunks[c++].length;
      continue;
    }
    // The chunks from here up to the next one in place, copied as one run.
    AssemblyPiece run;
    run.offset = offset;
    run.firstChunk = c;
    for (; c < piece.firstChunk + piece.chunkCount && !writer_.inPlace(c); ++c) {
      run.length += index_.chunks[c].length;
      ++run.chunkCount;
    }
    run.sourceOffset = repeated ? piece.sourceOffset : piece.sourceOffset + (offset - piece.offset);
    run.sourceLength = repeated ? piece.sourceLength : run.length;
    if (std::optional<ChunkUpdate> stopped = copyRun(piece.source, run)) return stopped;
    offset += run.length;
  }
  return std::nullopt;
}

std::optional<ChunkUpdate> HeldCopier::copyRun(uint32_t source, const AssemblyPiece& piece) {
  char* const buffer = held_.buffer();
  ChunkChecker checker(index_, piece.firstChunk);
  for (uint64_t done = 0; done < piece.length;) {
    const uint64_t inRun = done % piece.sourceLength;
    const size_t want = static_cast<size_t>(
        std::min({uint64_t{kCopyBlock}, piece.length - done, piece.sourceLength - inRun}));
    Result<size_t> n = held_.read(source, piece.sourceOffset + inRun, buffer, want);
    if (!n.ok()) return host_.fallBack("a file held here could not be read again: " + *n.error);
    if (n.value == 0) return host_.fallBack("a file held here became shorter while it was read");
    const size_t chunk = checker.chunk();
    const uint64_t inChunk = checker.inChunk();
    if (!checker.update(buffer, n.value)) {
      return host_.fallBack("a file held here changed while it was read (chunk " +
                            std::to_string(checker.badChunk()) + ")");
    }
    if (!writer_.place(piece.offset + done, buffer, n.value, chunk, inChunk)) {
      return host_.writeFailure(writer_.writeError());
    }
    done += n.value;
  }
  return std::nullopt;
}

}  // namespace quill
