#pragma once
// The release state: the highest release number that this game folder has installed a signed file
// from, kept in a small file beside the components, so that no server can make the updater go
// back to an older release (one with a known hole) that the game maker once signed. Only an
// updater built with a release key reads or writes it.
//
// The file, kReleaseStateFile in the game folder: its format, and how it is written and read,
// in docs/formats.md ("The release state file").
//
// A run can end at any moment (killed, the machine stopped) between a file's install and its
// record: each start first reconciles the state with the files (reconcileReleaseState). A pending
// component whose file has the pending SHA-256 was installed: it is recorded under its number,
// which the state takes when it is higher; one whose file does not was not, and its line goes. So
// the number is never below what the installed files are.
//
// The rules a job follows before it installs a component from release R (the version answer's
// number, which the component's signature must carry), S being the state's number or, when a
// pending line has a higher one, that number:
//   - S above R: refused ("release R is older than release S already installed");
//   - R equal to S: refused when the state records the component under S with another version
//     text or other bytes (a number names one release); a component that S does not record yet
//     (the rest of a release whose installation was cut) is installed and recorded;
//   - R above S: installed; only then does the state become R, recording that component alone.
// Only a missing file counts as 0 (logged), replaced by the next number stored. A file that exists
// and cannot be read (refused by the system, a link, a folder, a read error) or does not parse
// refuses every signed file and is left as it is until someone repairs or removes it: its number is
// unknown, so going on could install an older release and replacing it could lower it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/signature.h"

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
  struct Pending {
    uint64_t release = 0;
    std::string name;
    Sha256Digest digest{};
    std::string version;
  };
  uint64_t release = 0;
  std::vector<Installed> installed;
  std::vector<Pending> pending;

  const Installed* find(std::string_view name) const;
  // The highest number that an installed file may already have: release, or a pending number above
  // it (a state that a failed write left pending until the next start reconciles it).
  uint64_t highest() const;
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

// The state once the component is installed from release `release` (its pending line gone).
ReleaseState afterInstalling(const ReleaseState& state, uint64_t release, std::string_view name,
                             std::string_view version, const Sha256Digest& digest);
// The state with the component pending from release `release`, as it is written just before the
// component's new file takes its place.
ReleaseState withPending(const ReleaseState& state, uint64_t release, std::string_view name,
                         std::string_view version, const Sha256Digest& digest);

// Finishes or drops the pending lines of the state at path, from the components' files beside it
// (each pending file's SHA-256 is read), and writes the state back when that changed it; logs one
// line per component recorded and one per failure. Nothing to do for a missing, unreadable or
// unparsable state, or one with nothing pending. A pending component whose file cannot be read
// stays pending (its number keeps counting).
void reconcileReleaseState(const std::string& path);

// The key built into this program, or none when it was built without QUILLMERE_RELEASE_PUBLIC_KEY
// (then nothing asks for or checks a signature).
std::optional<ReleaseKey> builtInReleaseKey();

}  // namespace quill
