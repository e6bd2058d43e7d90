/*
 * Replaces one component's executable with the copy on the distribution server. A job fetches the
 * signature when there is a release key, gathers its checks as hooks in a ReplacementRules and
 * passes them to replaceFile. That function streams the download into a temporary file, then runs
 * accept, seal, check and commit in that order, so the old file stays until every check has
 * passed. Failures are logged where they happen and travel up as a bool. The hooks capture the
 * job's locals by reference and are valid only while that job runs.
 */
#include "update_jobs.h"

#include <chrono>
#include <optional>
#include <thread>

#include "config.h"
#include "download.h"
#include "files.h"
#include "launch.h"
#include "log.h"
#include "probe.h"
#include "state.h"

namespace quill {

namespace {
// 1.5 s in nanoseconds, slept on the job's own thread.
constexpr std::chrono::nanoseconds kPause(1'500'000'000);
}

// Parts are joined as they are, so origin must come without a trailing slash.
std::string downloadUrl(const std::string& origin, Component c) {
  return origin + "/distribution-windows/quillmere/" + componentInfo(c).name + ".exe";
}

bool replaceFile(HttpsClient& client, const std::string& path, const std::string& url,
                 const ReplacementRules& rules) {
  // Shared ownership, because the progress loop may still read the record after this function has
  // returned.
  auto record = std::make_shared<VerifUpdate>();

  Result<ReplacementFile> created = ReplacementFile::create(path);
  std::optional<std::string> writeError = created.error;
  // Bound even when creation failed. In that case the sink refuses the first piece, so nothing but
  // discard is called on it.
  ReplacementFile& file = created.value;
  // A piece that cannot be kept ends the transfer: nothing read after it could be used. A download
  // that fails before its first piece is reported as such, even when the file could not be made.
  bool stoppedByWrite = false;
  // onPiece runs after a successful write, so a hash fed by it covers just the bytes that reached
  // the file. A creation error is already in writeError here and stops the transfer at the first
  // piece.
  auto sink = [&](const char* data, size_t size) {
    if (!writeError) {
      Result<Unit> written = file.write(data, size);
      if (written.ok()) {
        if (rules.onPiece) rules.onPiece(data, size);
        return true;
      }
      writeError = written.error;
    }
    stoppedByWrite = true;
    return false;
  };

  Result<uint64_t> downloaded = downLoadExec(client, url, record, sink);
  // Tested before the download's own result, so that a full disk, say, is logged as a write error
  // and not as a failed download.
  if (stoppedByWrite) {
    file.discard();
    logln("Failed to write file updater, error:", *writeError);
    // What had arrived when the write failed.
    record->writed_size = record->received_size.load();
    return false;
  }
  // An empty body never calls the sink, so a creation error would go unnoticed. Turning zero bytes
  // into a failure means that writeError is empty whenever the code gets as far as seal.
  if (downloaded.ok() && downloaded.value == 0) {
    downloaded = Result<uint64_t>::failure(
        "GET " + url + ": the server sent an empty file, which is no component");
  }
  if (!downloaded.ok()) {
    file.discard();
    logln("failed to download update of application, error:", *downloaded.error);
    return false;
  }
  // Before the file is completed: a file that is refused here is never run nor named.
  if (rules.accept && !rules.accept()) {
    // Nothing is logged here: the accept hook reports its own reason.
    file.discard();
    return false;
  }
  // Sealing yields the path that check receives, so a new program can be run under its temporary
  // name while the old file is still in place.
  Result<std::string> sealed = file.seal();
  if (!sealed.ok()) {
    writeError = sealed.error;
  } else if (rules.check) {
    Result<Unit> checked = rules.check(sealed.value);
    if (!checked.ok()) writeError = checked.error;
  }
  // Skipped after a failed seal or check, which leaves the file at path as it was.
  if (!writeError) {
    Result<Unit> committed = file.commit();
    if (!committed.ok()) writeError = committed.error;
  }
  // Also reached after a successful commit, so discard must leave a committed file alone.
  file.discard();
  if (writeError) logln("Failed to write file updater, error:", *writeError);
  // The loop already holds the record and draws the new value at its next tick.
  record->writed_size = static_cast<double>(downloaded.value);
  return !writeError;
}

// Runs the downloaded program with --version under a time limit. The answer must equal the
// announced text exactly: "1.2" does not match "1.2.0". An updater that answers something else
// could look outdated again after the restart and be replaced over and over.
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

// The result is dropped, since replaceFile has already logged a failure.
void updateFile(const std::string& path, const std::string& url) {
  replaceFile(sharedClient(), path, url);
}

// Collects a small text in memory. Whichever callback ends the request first stores its reason in
// refused, which the Stopped case below returns.
Result<std::string> fetchSignature(HttpsClient& client, const std::string& url) {
  std::string text;
  std::optional<std::string> refused;
  const std::string tooLong =
      "the signature file is longer than " + std::to_string(kMaxSignatureFileSize) + " bytes";
  HttpsOutcome outcome = client.get(
      url,
      [&](const HttpsHead& head) {
        if (head.status != 200) {
          // A declared length over the limit is refused before any of the body is read.
          refused = format("server returned: %v", head.statusText);
        } else if (head.contentLength && *head.contentLength > kMaxSignatureFileSize) {
          refused = tooLong;
        }
        return !refused;
      },
      [&](const char* data, size_t size) {
        // Still needed after the length check, as the header can be absent. The sum is tested
        // before appending, so text never exceeds the limit, and a file of exactly that size
        // passes.
        if (text.size() + size > kMaxSignatureFileSize) {
          refused = tooLong;
          return false;
        }
        text.append(data, size);
        return true;
      });
  switch (outcome.kind) {
    case HttpsOutcome::Kind::Complete:
      return Result<std::string>::success(std::move(text));
    case HttpsOutcome::Kind::Stopped:
      return Result<std::string>::failure(refused.value_or("stopped"));
    case HttpsOutcome::Kind::NoResponse:
    case HttpsOutcome::Kind::ReadError:
      break;
  }
  return Result<std::string>::failure(outcome.error);
}

// A failed signature fetch skips the download but not the ending: the job still pauses and sends
// its completion.
void runUpdateJobFrom(Component c, const std::string& announcedVersion, HttpsClient& client,
                      const std::string& origin, const std::optional<ReleaseKey>& releaseKey) {
  const std::string name = componentInfo(c).name;
  const std::string url = downloadUrl(origin, c);
  ReplacementRules rules;
  bool replaced = false;
  bool signatureAtHand = true;
  std::string signature;
  // Filled piece by piece through onPiece and finished once in accept, so the file need not be
  // read again to get its digest.
  Sha256 hash;
  if (releaseKey) {
    // Fetched first: without it nothing could be installed, so nothing is downloaded.
    Result<std::string> fetched = fetchSignature(client, url + ".sig");
    if (fetched.ok()) {
      signature = std::move(fetched.value);
      rules.onPiece = [&](const char* data, size_t size) { hash.update(data, size); };
      // The component's name and the announced version go into the verification along with the
      // digest, so a signature is judged for this component at this version and not for the bytes
      // alone.
      rules.accept = [&] {
        Result<Sha256Digest> digest = hash.finish();
        Result<Unit> verified = digest.ok() ? verifyRelease(*releaseKey, name, announcedVersion,
                                                            digest.value, signature)
                                            : Result<Unit>::failure(*digest.error);
        if (!verified.ok()) {
          logln("failed to verify signature of " + name + ", error:", *verified.error);
        }
        return verified.ok();
      };
    } else {
      logln("failed to get signature of " + name + ", error:", *fetched.error);
      signatureAtHand = false;
    }
  }
  // Added for the updater alone. It runs after accept, so with a release key the new program is
  // not started until its signature has been verified.
  if (c == Component::Updater) {
    rules.check = [&](const std::string& newFile) {
      return checkNewUpdater(newFile, announcedVersion);
    };
  }
  if (signatureAtHand) replaced = replaceFile(client, localFile(c), url, rules);
  // A restart without a new file would probe the same old version and try again for ever.
  if (c == Component::Updater && replaced) {
    // No completion is sent on this path.
    restartApp();
    return;
  }
  std::this_thread::sleep_for(kPause);
  // Sent whether or not the file was replaced, so a completion does not tell the receiver that the
  // update succeeded.
  progressChan.send(makeCompletionRecord());
}

// Binds the job to the shared client, the configured origin and the built-in key. Tests can call
// runUpdateJobFrom with their own.
void runUpdateJob(Component c, const std::string& announcedVersion) {
  runUpdateJobFrom(c, announcedVersion, sharedClient(), config::kDistributionOrigin,
                   builtInReleaseKey());
}

// This wrapper and the five below differ only in the component they pass on. What sets the updater
// apart is decided inside runUpdateJobFrom.
void updateUpdater(const std::string& announcedVersion) {
  runUpdateJob(Component::Updater, announcedVersion);
}
void updateBinasset4k(const std::string& announcedVersion) {
  runUpdateJob(Component::Binasset4k, announcedVersion);
}
void updateBinassetHigh(const std::string& announcedVersion) {
  runUpdateJob(Component::BinassetHigh, announcedVersion);
}
void updateBinassetLow(const std::string& announcedVersion) {
  runUpdateJob(Component::BinassetLow, announcedVersion);
}
void updateBinaudio(const std::string& announcedVersion) {
  runUpdateJob(Component::Binaudio, announcedVersion);
}
void updateApplication(const std::string& announcedVersion) {
  runUpdateJob(Component::Application, announcedVersion);
}

}  // namespace quill
