#pragma once
// A release folder, read in one place by every program that takes one: quillmere-dist serving it,
// its publish command copying it into an nginx site, and quillmere-sign signing and checking it.
//
// What a release holds, all directly in its folder:
//   versions.json        the version record: one text per component (rules below)
//   <name>.exe           the six components (updater, application, binaudio, binasset_4k,
//                        binasset_high, binasset_low), all required
//   <name>.exe.sig       each component's signature, when the release is signed
//   <name>.exe.chunks    each component's chunk index (updater/chunk_index.h), when the release
//                        has them: served as they are; publish writes its own
// Nothing else in the folder is ever read. Each file is opened as a regular file only: never
// through a symbolic link (nothing outside the folder can be reached through one; publish with
// copies or hard links), and never by an open that could block (a FIFO is refused at once, not
// waited on), with its type checked on what was opened, so that a file swapped in between cannot
// slip through.
//
// versions.json is held against the updater's own decoder (parseVersions, updater/
// version_client.h): what a server may answer is what that decoder accepts, and a release is held
// to more, what a careful publisher refuses because the updater, or another reader of the same
// file, would take it otherwise than the game maker meant.
//
//   here (the release)                    the updater's decoder (the answer)
//   at most 64 KiB                        reads at most 64 KiB of an answer
//   no byte order mark                    refuses a byte order mark, as any byte before the value
//   strict JSON in valid UTF-8, no lone   takes string bytes as they come, decodes a lone
//   surrogate (\uD800 without its pair)   surrogate escape to three bytes
//   one object                            takes null for six empty texts, refuses other kinds
//   the six keys, each exactly once and   matches a key exactly, then without regard to letter
//   in its exact letter case, no other    case; ignores other keys; the later of two counts
//   each value a string                   null leaves the text empty; other kinds fail
//   no empty text                         empty is a version not learnt: never equal to a
//                                         component's, so downloaded on every run
//   no text ending in CR or LF            strips those from a component's --version answer,
//                                         so such a text never matches either
//
// A server answers the record written again as compact JSON, the keys in record order: the
// updater decodes from that answer exactly the texts read here (the tests check it with the
// updater's decoder, and quillmere-sign checks it again before it signs).

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/components.h"
#include "posix_io.h"

namespace quilldist {

inline constexpr const char* kVersionsFile = "versions.json";
// The same bound as the updater's on a version answer, which is never longer than this file.
inline constexpr uint64_t kMaxVersionsFileSize = 64 * 1024;

// The files of a release beside versions.json, one of each kind per component.
enum class FileKind { Component, Signature, ChunkIndex };
struct FileKindInfo {
  FileKind kind;
  const char* suffix;  // after the component's name
  bool required;
};
// What a release is read, copied and served with, in this order for each component.
inline constexpr std::array<FileKindInfo, 3> kReleaseFileKinds{{
    {FileKind::Component, ".exe", true},
    {FileKind::Signature, ".exe.sig", false},
    {FileKind::ChunkIndex, ".exe.chunks", false},
}};

// "<name>.exe", "<name>.exe.sig"...
std::string releaseFileName(const quill::ComponentInfo& component, const FileKindInfo& kind);
// "<name>.exe"
std::string componentFileName(const quill::ComponentInfo& component);

// The release file a name stands for, when it is one of those that kReleaseFileKinds lists.
struct NamedFile {
  const quill::ComponentInfo* component;
  const FileKindInfo* kind;
};
std::optional<NamedFile> releaseFileNamed(std::string_view name);

// Why a release, or one of its files, cannot be used; `text()` is the one message for it.
enum class Problem {
  Missing,       // no such file
  SymbolicLink,  // never followed, so as good as missing
  NotRegular,    // a FIFO, a folder, a device...
  Unreadable,    // the system refused to open or read it
  Invalid,       // read, but against the rules above
};
struct ReleaseProblem {
  std::string file;  // as named in the folder ("versions.json", "binaudio.exe"), or the folder
  Problem kind;
  std::string reason;
  bool aboutFolder = false;  // the folder itself, not a file in it

  std::string text() const { return file + ": " + reason; }
  // The same, with the file named by its path in `folder`.
  std::string textIn(const std::string& folder) const {
    return aboutFolder ? text() : joinPath(folder, file) + ": " + reason;
  }
  // Nothing there that a server could serve: a missing file or a symbolic link.
  bool nothingThere() const { return kind == Problem::Missing || kind == Problem::SymbolicLink; }
};

// A value read from a release, or why it could not be.
template <typename T>
using ReleaseRead = std::variant<T, ReleaseProblem>;

template <typename T>
const ReleaseProblem* problemOf(const ReleaseRead<T>& read) {
  return std::get_if<ReleaseProblem>(&read);
}
// Not of a temporary: the pointer would outlive it.
template <typename T>
const ReleaseProblem* problemOf(const ReleaseRead<T>&& read) = delete;

// A file of a release folder, open for reading, with what the system says of it.
struct ReleaseFile {
  Fd fd;
  uint64_t size = 0;
  timespec mtime{};
  uint64_t inode = 0;
  uint64_t device = 0;
};

// The folder itself: there, and a folder.
std::optional<ReleaseProblem> checkReleaseFolder(const std::string& folder);

// Opens one file of the folder under the rules above.
ReleaseRead<ReleaseFile> openReleaseFile(const std::string& folder, std::string_view name);

// The whole of a small file; more than `limit` bytes is refused.
ReleaseRead<std::string> readSmallFile(const ReleaseFile& file, std::string_view name,
                                       uint64_t limit);

// The version record of a release.
struct ReleaseVersions {
  quill::RespQuillmereVersions record;  // the six texts
  std::string answer;                   // what a server answers: compact JSON, record order
};

// Reads and checks folder/versions.json.
ReleaseRead<ReleaseVersions> readReleaseVersions(const std::string& folder);

// Whether the folder holds a chunk index for every one of the six components (each a regular
// file; whether it is a valid index of its file is the updater's check, which falls back to the
// whole file when it is not). An updater is told of indexes only when all are there: one that is
// missing would cost each player a request answered 404 for nothing.
bool hasChunkIndexes(const std::string& folder);

// The SHA-256 of each component's file (sha256Hex), in record order.
using ContentDigests = std::array<std::string, 6>;

// The release number of a signed release: the number that its six signature files carry in the
// clear (updater/signature.h), when all six are there and carry the same one; 0 otherwise, with
// `problem` saying why when some carry numbers (different ones, or not all six). Whether each
// signature holds is the updater's check (and quillmere-sign verify's).
struct ReleaseNumber {
  uint64_t release = 0;
  std::string problem;
  bool mixed = false;  // two different numbers: no updater would install the release
};
ReleaseNumber releaseNumberOf(const std::string& folder);
// The same from the text of each signature file (empty for a missing one), in record order.
ReleaseNumber releaseNumberOf(const std::vector<std::string>& signatureTexts);

// What a server answers to the version request: the record's answer, with, when the release has
// chunk indexes, one more member, "chunks", whose value is their format version, when it has a
// release number, one more, "release", and when its files are at their content's address, one
// more, "sha256", the six digests by component key:
// {"U":"...",...,"BaL":"...","chunks":1,"release":42,"sha256":{"U":"<64 hex>",...,"BaL":"..."}}.
std::string versionsAnswer(const ReleaseVersions& versions, bool chunkIndexes, uint64_t release = 0,
                           const std::optional<ContentDigests>& sha256 = {});
// The same rules on the bytes of a versions.json.
ReleaseRead<ReleaseVersions> checkVersionsText(std::string_view text);

// A whole release, open: the record, then for each component in record order its file and the
// optional ones that are there (a missing signature is no problem; one that is a symbolic link,
// a FIFO or unreadable is).
struct ReleaseEntry {
  std::string name;
  const quill::ComponentInfo* component;
  FileKind kind;
  ReleaseFile file;
};
struct Release {
  ReleaseVersions versions;
  std::vector<ReleaseEntry> files;
};
ReleaseRead<Release> openRelease(const std::string& folder);

// A text in one line as a JSON string, for messages: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 replaced.
std::string quotedText(std::string_view text);

}  // namespace quilldist
