#pragma once
// The six update jobs, and the replacement of a component as its job makes it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "formats/components.h"
#include "formats/signature.h"
#include "net/https_client.h"
#include "platform/files.h"
#include "update/replacement.h"

namespace quill {

// Whether the new updater at newFile answers "--version" (within the probe's time limit) with
// exactly the version text that the server announced for it. The running updater is the only
// program that can repair a broken install, so a download that is complete but not a working
// updater of the announced version (a truncated upload, a wrong file, a build for another system)
// never replaces it.
Result<Unit> checkNewUpdater(const std::string& newFile, const std::string& announcedVersion);

// The replacement of a component's file (the component named `name`) as its job makes it: with
// chunkIndexes, built from its chunks (chunk_update.h), and downloaded whole when that path falls
// back; without, downloaded whole. With a key, signedDigest is the check of the new file's
// SHA-256, which rules.accept makes on the whole path. True when the new file is in place.
// With indexes, the whole download that follows a fall-back must have the index's SHA-256 (see
// replaceFromChunks).
bool replaceComponent(HttpsClient& client, const std::string& path, const std::string& url,
                      const std::string& name, const ReplacementRules& rules,
                      const DigestCheck& signedDigest, bool chunkIndexes);

// origin + "/distribution-windows/quillmere/" + name + ".exe"
std::string downloadUrl(const std::string& origin, Component c);
// Where a component's bytes are when the version answer gives their SHA-256: origin +
// kContentPrefix + sha256, on the same origin whatever the answer holds. None when sha256 is not 64
// digits from 0-9a-f: nothing else from the answer ever becomes part of a path.
std::optional<std::string> contentUrl(const std::string& origin, const std::string& sha256);

// The six jobs, one per component, as the sequencer starts them (each on a task of its own): the
// version text that the server announced for the component, whether the release has chunk
// indexes, the release number of the version answer (0: none) and the SHA-256 that the answer
// gives the component's file (empty: none). Each is runUpdateJob for its component.
using UpdateJob = void (*)(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                           const std::string& sha256);
void updateUpdater(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                   const std::string& sha256);
void updateBinasset4k(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                      const std::string& sha256);
void updateBinassetHigh(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                        const std::string& sha256);
void updateBinassetLow(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                       const std::string& sha256);
void updateBinaudio(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                    const std::string& sha256);
void updateApplication(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                       const std::string& sha256);
// The job of a component.
UpdateJob updateJobOf(Component c);

// The job of a component; with chunkIndexes, the release has said that it has chunk indexes;
// release is the release number that the version answer gave (0: none); sha256, when the answer
// gave one, puts the component's bytes (and its chunk index beside them) at contentUrl, while its
// signature stays beside the fixed name (downloadUrl).
void runUpdateJob(Component c, const std::string& announcedVersion, bool chunkIndexes = false,
                  uint64_t release = 0, const std::string& sha256 = {});
// The same through a given client, origin and release key. With a key, the release state
// (release_state.h) is read first and the component is not installed from a release older than
// the one installed, nor from one without a number; then the component's signature file is
// fetched, must carry the announced release number, and the download is installed only if the
// signature covers its bytes, the component, the announced version and that number; the updater's
// new file is checked before it is ever run. Just before it takes its place, the release state
// records it as pending (a state that cannot be written keeps the old file); once it is in place,
// the state takes its number (the updater's before its restart). A state that cannot be written
// then is left pending, which the next start reconciles.
// With chunkIndexes, the new file is first built from the chunks already held here, as
// chunk_update.h says, and downloaded whole only when that path fails.
// The updater's job checks its new file and restarts the program once that file is in place; every
// other outcome, and every other job, ends with a 1.5 s pause and one completion on progressChan.
void runUpdateJobFrom(Component c, const std::string& announcedVersion, HttpsClient& client,
                      const std::string& origin, const std::optional<ReleaseKey>& releaseKey,
                      const std::vector<std::chrono::milliseconds>& resumeWaits = kResumeWaits,
                      bool chunkIndexes = false, uint64_t release = 0,
                      const std::string& sha256 = {});

}  // namespace quill
