#pragma once
// Signing a release folder and checking one. The folder is read by the distribution server's own
// reader (release.h), under the same rules as the servers that serve it; the version texts it
// gives are checked with the updater's decoder of the answer (parseVersions). Signatures are
// checked with the updater's own verifyRelease, so that what passes here passes in the updater.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_progress.h"
#include "formats/signature.h"
#include "keys.h"

namespace quill::signing {

// The SHA-256 of a file's bytes, read in pieces, opened as a release file (a regular file, never
// through a symbolic link).
Result<Sha256Digest> hashFile(const std::string& path);

// One component of a release folder, as sign and verify report it.
struct ComponentLine {
  std::string name;
  std::string version;  // as the updater will see it
  bool ok = false;
  std::string detail;    // the digest when signed, why not otherwise
  uint64_t release = 0;  // the release number its signature holds; 0 when none holds
};

// How a file is renamed over another: ::rename, or in the tests one that fails on demand, as a
// disk that fails would.
using Rename = std::function<int(const char* from, const char* to)>;

// Reads the release folder, and for each of the six components hashes <name>.exe and signs it
// with its version text and the release number. Only once all six are signed are the six
// <name>.exe.sig written: all or none. Each is written under a temporary name and flushed, and
// renamed into place; when a rename fails, those already replaced are put back. The error says what
// was written: "; no signature written" when nothing was, else which signatures hold new ones.
// Temporaries that an earlier run left (killed mid-way) are removed first. Each component hashed is
// told to progress when given.
Result<std::vector<ComponentLine>> signReleaseFolder(const PrivateKey& key,
                                                     const std::string& folder, uint64_t release,
                                                     const Rename& rename = ::rename,
                                                     quilldist::FileProgress* progress = nullptr);

// Checks the six <name>.exe.sig of folder against the key, the version texts of versions.json,
// the files' bytes and the release number each carries. Fails only when versions.json cannot be
// read; each component's outcome is in its line. When the signatures carry different numbers, the
// lines of those that do not carry the highest one fail (an updater would refuse the release).
Result<std::vector<ComponentLine>> verifyReleaseFolder(const ReleaseKey& key,
                                                       const std::string& folder);

// A version text in one line, as a JSON string: line breaks and other control characters escaped.
std::string quoted(std::string_view text);

}  // namespace quill::signing
