#include "update/update_jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config.h"
#include "platform/files.h"
#include "update/chunk_update.h"
#include "update/download.h"
#include "update/launch.h"
#include "update/partial.h"
#include "update/probe.h"
#include "update/progress.h"
#include "update/release_state.h"

namespace quill {

namespace {
constexpr std::chrono::nanoseconds kPause(1'500'000'000);
}

std::string downloadUrl(const std::string& origin, Component c) {
  return origin + "/distribution-windows/quillmere/" + componentInfo(c).name + ".exe";
}

namespace {

// The 32 bytes of a SHA-256 that isSha256Hex took.
Sha256Digest digestOfHex(const std::string& hex) {
  Sha256Digest digest{};
  const std::string bytes = bytesOfHex(hex).value_or(std::string());
  std::copy_n(bytes.begin(), std::min(bytes.size(), digest.size()), digest.begin());
  return digest;
}

}  // namespace

std::optional<std::string> contentUrl(const std::string& origin, const std::string& sha256) {
  if (!isSha256Hex(sha256)) return std::nullopt;
  return origin + kContentPrefix + sha256;
}

Result<Unit> checkNewUpdater(const std::string& newFile, const std::string& announcedVersion) {
  Result<std::string> answer = queryVersion(newFile, kProbeTimeLimit);
  if (!answer.ok()) {
    return Result<Unit>::failure("the new updater did not answer --version (" + *answer.error +
                                 "); keeping the running one");
  }
  if (answer.value != announcedVersion) {
    return Result<Unit>::failure("the new updater answers \"" + answer.value +
                                 "\" to --version, not the announced \"" + announcedVersion +
                                 "\"; keeping the running one");
  }
  return Result<Unit>::success({});
}

bool replaceComponent(HttpsClient& client, const std::string& path, const std::string& url,
                      const std::string& name, const ReplacementRules& rules,
                      const DigestCheck& signedDigest, bool chunkIndexes) {
  // Installed whole, the component needs nothing that an earlier build from chunks left.
  auto installedWhole = [&](bool installed) {
    if (installed) dropChunkBuild(path);
    return installed;
  };
  if (!chunkIndexes) return installedWhole(replaceFile(client, path, url, rules));
  // The kept partial, once the chunk path has read it: the whole download goes on with it as it is.
  std::optional<ReopenedPartial> reopened;
  std::optional<Sha256Digest> indexDigest;
  const ChunkUpdate fromChunks =
      replaceFromChunks(client, path, url, name, rules, signedDigest, reopened, &indexDigest);
  if (fromChunks != ChunkUpdate::FallBack) return fromChunks == ChunkUpdate::Installed;
  ReplacementRules whole = rules;
  // The digest of the content's address when the bytes come from one, else the index's once the
  // index is known to be of the server's file.
  if (!whole.sha256) whole.sha256 = indexDigest;
  return installedWhole(replaceFile(client, path, url, whole, std::move(reopened)));
}

void runUpdateJobFrom(Component c, const std::string& announcedVersion, HttpsClient& client,
                      const std::string& origin, const std::optional<ReleaseKey>& releaseKey,
                      const std::vector<std::chrono::milliseconds>& resumeWaits, bool chunkIndexes,
                      uint64_t release, const std::string& sha256) {
  const std::string name = componentInfo(c).name;
  // The signature changes with each release and stays at the fixed name; the bytes, at their
  // content's address when the answer gives it, are the same for every release that has them.
  const std::string fixedUrl = downloadUrl(origin, c);
  const std::optional<std::string> content = contentUrl(origin, sha256);
  const std::string url = content.value_or(fixedUrl);
  ReplacementRules rules;
  rules.announcedVersion = announcedVersion;
  rules.resumeWaits = resumeWaits;
  // The bytes at a content's address are those of that SHA-256 or none: a cache or origin that
  // serves others there is caught before they are installed, as a file that does not have its
  // index's digest is.
  if (content) {
    rules.sha256 = digestOfHex(sha256);
    rules.sha256Of = "its content's address";
  }
  bool replaced = false;
  bool mayInstall = true;
  std::string signature;
  Sha256 hash;
  uint64_t hashed = 0;
  DigestCheck signedDigest;
  ReleaseStateRead state;
  // The digest of the file that was installed, for the release state.
  std::optional<Sha256Digest> installedDigest;
  const std::string statePath = releaseStatePath();
  if (releaseKey) {
    // Before anything is fetched: an older release, or one without a number, is never installed.
    state = readReleaseState(statePath);
    if (state.kind == ReleaseStateRead::Kind::Missing) {
      logln(format("release state %v: %v; taken as no release installed", kReleaseStateFile,
                   state.problem));
    }
    if (std::optional<std::string> refused =
            releaseRefusal(state, release, name, announcedVersion)) {
      logln(*refused);
      mayInstall = false;
    }
  }
  if (releaseKey && mayInstall) {
    // Fetched first: without it nothing could be installed, so nothing is downloaded.
    Result<std::string> fetched = fetchSignature(client, fixedUrl + ".sig");
    Result<SignatureFile> parsed =
        fetched.ok() ? parseSignatureFile(fetched.value) : Result<SignatureFile>{};
    if (!fetched.ok()) {
      logln("failed to get signature of " + name + ", error:", *fetched.error);
      mayInstall = false;
    } else if (!parsed.ok()) {
      logln("failed to verify signature of " + name + ", error:", *parsed.error);
      mayInstall = false;
    } else if (parsed.value.release != release) {
      // A piece of another release than the one announced: a release is installed whole or not.
      logln(
          format("%v: signed for release %v, not for release %v that the server announces; "
                 "not updating",
                 name, parsed.value.release, release));
      mayInstall = false;
    } else {
      signature = std::move(fetched.value);
      rules.signedLength = parsed.value.length;
      signedDigest = [&](const Sha256Digest& digest, uint64_t length) {
        Result<Unit> verified =
            verifyRelease(*releaseKey, release, name, announcedVersion, length, digest, signature);
        if (!verified.ok()) {
          return Result<Unit>::failure("failed to verify signature of " + name +
                                       ", error: " + *verified.error);
        }
        if (std::optional<std::string> refused =
                releaseBytesRefusal(state, release, name, digest)) {
          return Result<Unit>::failure(*refused);
        }
        installedDigest = digest;
        return Result<Unit>::success({});
      };
      rules.onPiece = [&](const char* data, size_t size) {
        hash.update(data, size);
        hashed += size;
      };
      rules.onRestart = [&] {
        hash = Sha256();
        hashed = 0;
      };
      rules.accept = [&] {
        Result<Sha256Digest> digest = hash.finish();
        Result<Unit> verified = digest.ok()
                                    ? signedDigest(digest.value, hashed)
                                    : Result<Unit>::failure("failed to verify signature of " +
                                                            name + ", error: " + *digest.error);
        if (!verified.ok()) logln(*verified.error);
        return verified.ok();
      };
    }
  }
  if (c == Component::Updater) {
    rules.check = [&](const std::string& newFile) {
      return checkNewUpdater(newFile, announcedVersion);
    };
  }
  // The state as written just before the install, which the record after it builds on.
  ReleaseState pending;
  if (releaseKey) {
    // A run that ends between the install and its record leaves the install recorded as pending,
    // which the next start finishes: the number never stays below what the files are.
    rules.beforeInstall = [&]() -> Result<Unit> {
      if (!installedDigest) return Result<Unit>::failure("no checked digest to record");
      pending = withPending(state.state, release, name, announcedVersion, *installedDigest);
      Result<Unit> stored = writeReleaseState(statePath, pending);
      if (!stored.ok()) {
        return Result<Unit>::failure(format("store release %v pending in %v: %v", release,
                                            kReleaseStateFile, *stored.error));
      }
      return stored;
    };
  }
  if (mayInstall) {
    replaced = replaceComponent(client, localFile(c), url, name, rules, signedDigest, chunkIndexes);
  }
  if (replaced && releaseKey && installedDigest) {
    // Only now, with the file in place (the new updater's too, before its restart), does the
    // state take the release's number.
    Result<Unit> stored = writeReleaseState(
        statePath, afterInstalling(pending, release, name, announcedVersion, *installedDigest));
    if (!stored.ok()) {
      logln(format("failed to store release %v in %v, error:", release, kReleaseStateFile),
            *stored.error);
    }
    config::testPoint("recorded");
  }
  // A restart without a new file would probe the same old version and try again for ever.
  if (c == Component::Updater && replaced) {
    restartApp();
    return;
  }
  std::this_thread::sleep_for(config::pause(kPause));
  progressChan.send(makeCompletionRecord());
}

void runUpdateJob(Component c, const std::string& announcedVersion, bool chunkIndexes,
                  uint64_t release, const std::string& sha256) {
  runUpdateJobFrom(c, announcedVersion, sharedClient(), config::kDistributionOrigin,
                   builtInReleaseKey(), kResumeWaits, chunkIndexes, release, sha256);
}

void updateUpdater(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                   const std::string& sha256) {
  runUpdateJob(Component::Updater, announcedVersion, chunkIndexes, release, sha256);
}
void updateBinasset4k(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                      const std::string& sha256) {
  runUpdateJob(Component::Binasset4k, announcedVersion, chunkIndexes, release, sha256);
}
void updateBinassetHigh(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                        const std::string& sha256) {
  runUpdateJob(Component::BinassetHigh, announcedVersion, chunkIndexes, release, sha256);
}
void updateBinassetLow(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                       const std::string& sha256) {
  runUpdateJob(Component::BinassetLow, announcedVersion, chunkIndexes, release, sha256);
}
void updateBinaudio(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                    const std::string& sha256) {
  runUpdateJob(Component::Binaudio, announcedVersion, chunkIndexes, release, sha256);
}
void updateApplication(const std::string& announcedVersion, bool chunkIndexes, uint64_t release,
                       const std::string& sha256) {
  runUpdateJob(Component::Application, announcedVersion, chunkIndexes, release, sha256);
}

UpdateJob updateJobOf(Component c) {
  switch (c) {
    case Component::Updater:
      return updateUpdater;
    case Component::Binasset4k:
      return updateBinasset4k;
    case Component::BinassetHigh:
      return updateBinassetHigh;
    case Component::BinassetLow:
      return updateBinassetLow;
    case Component::Binaudio:
      return updateBinaudio;
    case Component::Application:
      break;
  }
  return updateApplication;
}

}  // namespace quill
