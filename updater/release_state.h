#pragma once
// The release state: the highest release number that this game folder has installed a signed file
// from, kept in a small file beside the components, so that no server can make the updater go
// back to an older release (one with a known hole) that the game maker once signed. Only an
// updater built with a release key reads or writes it.
//
// The file, kReleaseStateFile in the game folder, version 1, lines ending in "\n":
//   quillmere-release-state 1
//   release <N>                       the number, plain decimal digits, 1 to 2^53 - 1
//   <name> <sha256> <version>         one line per component installed from release N, at most
//                                     one per component: its name, the SHA-256 of its file in
//                                     lowercase hexadecimal, and the version text it was
//                                     announced with, in lowercase hexadecimal ("-" when empty)
// and nothing else. It is written whole under a temporary name, flushed and renamed into place
// (the start-up clean-up removes such temporaries and keeps the file), never reached through a
// link, and read only when it is a regular file.
//
// The rules a job follows before it installs a component from release R (the version answer's
// number, which the component's signature must carry):
//   - the state's number S above R: refused ("release R is older than release S already
//     installed");
//   - R equal to S: refused when the state records the component under S with another version
//     text or other bytes (a number names one release); a component that S does not record yet
//     (the rest of a release whose installation was cut) is installed and recorded;
//   - R above S: installed; only then does the state become R, recording that component alone.
// A missing or unreadable file (a link, a folder, refused by the system) counts as 0 and is
// logged; it is replaced by the next number stored. A file that does not parse refuses every
// signed file and is left as it is until someone repairs or removes it: its number is unknown, so
// replacing it could lower it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "signature.h"

namespace quill {

inline constexpr const char* kReleaseStateFile = "quillmere-release.txt";

// "./" + kReleaseStateFile: relative to the working folder, like the components.
std::string releaseStatePath();

struct ReleaseState {
  struct Installed {
    std::string name;
    Sha256Digest digest{};
    std::string version;
  };
  uint64_t release = 0;
  std::vector<Installed> installed;

  const Installed* find(std::string_view name) const;
};

// The file's text for a state.
std::string formatReleaseState(const ReleaseState& state);
// A state from the file's text, or what is wrong with it.
Result<ReleaseState> parseReleaseState(std::string_view text);

struct ReleaseStateRead {
  enum class Kind { Found, Missing, Unreadable, Unparsable };
  Kind kind = Kind::Missing;
  ReleaseState state;   // release 0 unless Found
  std::string problem;  // why it is not Found
};

// Reads the state file at path (at most 64 KiB).
ReleaseStateRead readReleaseState(const std::string& path);

// Writes the state to path in one step (a temporary file beside it, flushed, renamed over it).
Result<Unit> writeReleaseState(const std::string& path, const ReleaseState& state);

// Why the component `name`, announced with `version` in release `release`, may not be installed
// over what `read` says, as its log line; none when it may. Without a release number (0) nothing
// may be installed.
std::optional<std::string> releaseRefusal(const ReleaseStateRead& read, uint64_t release,
                                          std::string_view name, std::string_view version);
// The same once the file's SHA-256 is known: under the stored number, the bytes recorded for the
// component.
std::optional<std::string> releaseBytesRefusal(const ReleaseStateRead& read, uint64_t release,
                                               std::string_view name, const Sha256Digest& digest);

// The state once the component is installed from release `release`.
ReleaseState afterInstalling(const ReleaseState& state, uint64_t release, std::string_view name,
                             std::string_view version, const Sha256Digest& digest);

}  // namespace quill
