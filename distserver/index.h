#pragma once
// quillmere-dist index: writes the chunk index of each component of a release folder beside it
// (<name>.exe.chunks, read and written by updater/chunk_index.h; format in docs/formats.md), so
// that an updater holding an earlier build fetches only the chunks it lacks.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "file_progress.h"
#include "formats/chunk_index.h"
#include "release.h"

namespace quilldist {

inline constexpr const char* kIndexUsage =
    "usage: quillmere-dist index --release DIR [--quiet]\n"
    "  --release DIR   folder with the six component .exe files; writes <name>.exe.chunks\n"
    "                  beside each (under a temporary name, then renamed into place), links\n"
    "                  each file and index at its content's address in DIR/sha256/, and\n"
    "                  writes the version answer to serve in DIR/versions-answer.json\n"
    "  --quiet         print nothing on success (no progress, no summary)\n";

// The chunk index of a file of the release folder, read in blocks from its start to its end; each
// block's size goes to onRead when given.
quill::Result<quill::ChunkIndex> indexReleaseFile(
    const ReleaseFile& file, const std::string& name, const quill::ChunkParams& params,
    const std::function<void(uint64_t bytes)>& onRead = {});

// Writes content as dir/name: under a temporary name beside it (mode 0644), flushed to disk, then
// renamed over it, and the folder flushed. An existing dir/name that is not a regular file (a
// symbolic link, a folder) is refused and left as it is. On failure nothing new is left.
quill::Result<quill::Unit> writeFileBeside(const std::string& dir, const std::string& name,
                                           const std::string& content);

struct IndexedFile {
  std::string name;  // the index's file name, <name>.exe.chunks
  uint64_t length = 0;
  size_t chunks = 0;
  uint64_t indexSize = 0;
  std::string digest;  // the component's SHA-256, its content's address
};

// Where index puts each file and index at its content's address, and the version answer to serve.
inline constexpr const char* kContentFolder = "sha256";
inline constexpr const char* kAnswerFile = "versions-answer.json";

// Writes <name>.exe.chunks beside each of the six components of the release folder, in the
// release's order, then each file and index at its content's address in releaseDir/sha256/
// (<digest> and <digest>.chunks, hard links; other names there removed) and, when versions.json
// is valid, the version answer that announces them in releaseDir/versions-answer.json. Checks first
// that every component is a regular file (no symbolic link) and that no index in the way is
// anything else, and writes nothing when one is not. Leftover temporary files of an interrupted run
// are removed. One run at a time per folder. Each component read is told to progress when given.
quill::Result<std::vector<IndexedFile>> indexRelease(
    const std::string& releaseDir, const quill::ChunkParams& params = quill::kDefaultChunkParams,
    FileProgress* progress = nullptr);

// The SHA-256 of each component's file of the release folder, as the digest in the head of its
// chunk index: the address of its bytes (kContentPrefix). None unless all six indexes are there
// with a head of this format. Whether a file has its index's digest is the updater's check.
std::optional<ContentDigests> contentDigests(const std::string& folder);

// Runs the index command (args[0] is the program, args[1] "index"); returns the exit status.
int runIndex(const std::vector<std::string>& args);

}  // namespace quilldist
