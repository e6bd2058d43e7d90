#pragma once
// Replacing one component file with the server's copy, downloaded whole: the rules a replacement
// must pass, its tries, the space it may take, and putting the new file in place.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "formats/signature.h"
#include "net/https_client.h"
#include "platform/files.h"
#include "update/download.h"
#include "update/partial.h"

namespace quill {

// Looks at the complete new file, by the temporary name it has before it takes the target's place;
// an error keeps the old file and is logged as a write failure.
using ReplacementCheck = std::function<Result<Unit>(const std::string& newFile)>;

// How long a transfer cut after its first byte waits before each request for the rest of the file
// in the same run: three tries, 1 s, 2 s then 4 s apart.
extern const std::vector<std::chrono::milliseconds> kResumeWaits;

// When a transfer of a component's bytes that ended without its whole body is tried again in the
// same run, for every path that fetches them: while tries are left, after a cut while the body
// came (a read error), or after a failure to reach the server again once a transfer of the run was
// cut, unless that failure is one that another try would meet again (a refused certificate...).
// Anything else (a status, a failure before any cut) is not tried again.
class ResumeTries {
 public:
  explicit ResumeTries(const std::vector<std::chrono::milliseconds>& waits) : waits_(waits) {}
  // Takes how a transfer ended (not complete): whether it may be tried again, after wait().
  bool again(const HttpsOutcome& outcome) {
    return again(outcome.kind == HttpsOutcome::Kind::ReadError,
                 outcome.kind == HttpsOutcome::Kind::NoResponse, outcome.lasting);
  }
  bool again(const DownloadOutcome& outcome) {
    return again(outcome.kind == DownloadOutcome::Kind::ReadError,
                 outcome.kind == DownloadOutcome::Kind::NoResponse, outcome.lasting);
  }
  // Whether a transfer of this run was cut while its body came.
  bool cut() const { return cut_; }
  // Waits before the next try, and counts it.
  void wait();

 private:
  bool again(bool readError, bool noResponse, bool lasting) {
    cut_ = cut_ || readError;
    return tries_ < waits_.size() && (readError || (noResponse && cut_ && !lasting));
  }
  const std::vector<std::chrono::milliseconds>& waits_;
  size_t tries_ = 0;
  bool cut_ = false;
};

// What a replacement must pass besides a complete download, in this order.
struct ReplacementRules {
  // The version text that the server announced for the file: a part of it kept for a later run is
  // tied to it.
  std::string announcedVersion;
  // The waits before each request for the rest of a cut transfer; their number is the number of
  // tries.
  std::vector<std::chrono::milliseconds> resumeWaits = kResumeWaits;
  // Sees every byte of the new file once, in order, as it is written or, for bytes kept by an
  // earlier run, as they are read back before the transfer goes on.
  std::function<void(const char* data, size_t size)> onPiece;
  // The file starts over from its first byte (the server sent the whole of a changed file): what
  // onPiece saw so far is no part of it.
  std::function<void()> onRestart;
  // Once the whole body is written, before the file is completed or run: false refuses it (and has
  // logged why).
  std::function<bool()> accept;
  // The completed file, before it takes the target's place.
  ReplacementCheck check;
  // Last, once the file is checked, just before it takes the target's place: an error keeps the
  // old file (the release state records the install to come here).
  std::function<Result<Unit>()> beforeInstall;
  // The file's length that its signature gives, read before the download: an answer that
  // announces another length is refused before anything is written, and a body is never written
  // past it (so that a server replaying a real signature cannot fill the drive).
  std::optional<uint64_t> signedLength;
  // The SHA-256 that the whole file must have (its content's address's, or its chunk index's when
  // the job read one): a server that keeps a validator for a changed file would otherwise have a
  // part of the old file and the rest of the new one installed. A file that does not have it starts
  // over from its first byte once, then fails. sha256Of names where it came from in that line.
  std::optional<Sha256Digest> sha256;
  std::string sha256Of = "its index";
};

// What an earlier run kept of the new file of target (fetched from url, of the announced version),
// its bytes given to alsoSee then to rules.onPiece as they are read back; when it is found wanting
// after some were given, rules.onRestart is told. None when nothing is kept. Both paths look for
// it through this.
std::optional<KeptPartial> reopenKept(const std::string& target, const std::string& url,
                                      const ReplacementRules& rules,
                                      const std::function<void(const char*, size_t)>& alsoSee = {});

// What an earlier run kept of a component's new file, as a caller that looked for it first found
// it: the partial, its bytes already given to rules.onPiece, or none.
struct ReopenedPartial {
  std::optional<KeptPartial> kept;
  // The SHA-256 of the bytes held so far, for a download that must meet rules.sha256.
  Sha256 sha256;
};

// The same through a given client; true when the new file is in place. The body goes into a
// temporary file beside path as it arrives and replaces path in one step once it is complete and
// has passed the rules, so a failure at any point leaves the old file whole. An empty body is a
// failed download: a component is an executable, and no release of one is empty.
//
// When the server's answer names a validator and the file's length, the file is written as a kept
// partial (partial.h): a transfer cut after its first byte asks for the rest, after each of
// rules.resumeWaits, and what was written survives the run for the next one, which goes on with it
// when the server confirms the validator. Only the last failure is logged. Statuses, a refused
// certificate (and the other failures that another try would meet again) and write failures are
// not tried again; a TLS handshake cut by the network is. A part that does not
// continue what is held (another start, another length, several parts, 416) drops it, and the file
// is fetched whole once more in the same run.
//
// A file whose announced length does not fit in the free space of its drive is not written (one
// line says so); a write that fails for want of room removes everything written for it, the kept
// partial included, so that the drive is left as the run found it.
//
// With reopened, the caller has already looked for the kept partial (and found reopened->kept,
// whose bytes reopened->sha256 has hashed); without, it is looked for here.
bool replaceFile(HttpsClient& client, const std::string& path, const std::string& url,
                 const ReplacementRules& rules = {},
                 std::optional<ReopenedPartial> reopened = std::nullopt);

// What a download always leaves free on the drive it writes to, so that the game and the system
// can still write (a save, a log) while it runs and after: a twentieth of the drive, at most
// kMostKeptFree. A download that would cross it is not begun, or stops and drops what it wrote.
inline constexpr uint64_t kMostKeptFree = 256 * 1024 * 1024;
inline uint64_t keptFree(uint64_t driveSize) {
  return driveSize / 20 < kMostKeptFree ? driveSize / 20 : kMostKeptFree;
}
// What a drive keeps free (keptFree), or 0 when its size cannot be read.
uint64_t keptFreeOn(const std::string& folder);

// Why a new file of `needed` more bytes for the component named `name`, at path, does not fit on
// its drive with keptFree left over, of which `freed` bytes are first made free by dropping what
// they replace: "not enough space for <name>: needs <needed>, <free> free, of which <kept> stays
// free". None when it fits, or when the drive's free space cannot be read (the writes will tell).
std::optional<std::string> lackOfSpace(const std::string& path, const std::string& name,
                                       uint64_t needed, uint64_t freed = 0);

// Watches the free space of a drive while a file is written on it: each write is allowed only while
// it leaves keptFree free. The space is read again after every kFreeSpaceRecheck bytes, and when a
// write would not fit what was read, so that other writers on the drive (the game) count too.
class FreeSpaceWatch {
 public:
  static constexpr uint64_t kFreeSpaceRecheck = 1024 * 1024;
  explicit FreeSpaceWatch(std::string folder);
  // Whether `size` more bytes may be written; false once they would cross what stays free.
  bool allow(uint64_t size);
  // What stays free on the drive.
  uint64_t kept() const { return kept_; }

 private:
  void measure();
  std::string folder_;
  uint64_t kept_ = 0;
  // What may still be written before the next reading; none when the space cannot be read.
  std::optional<uint64_t> budget_;
  uint64_t sinceReading_ = 0;
};

// The completed new file: sealed, checked by rules.check, passed to rules.beforeInstall, then put
// in place of its target; the error of the step that failed, if one did (the new file is then gone
// and the target untouched).
std::optional<std::string> installReplacement(ReplacementFile& replacement,
                                              const ReplacementRules& rules);

// What a transfer that gathered a small file's body into `body` came to: the body when complete,
// else the refusal that stopped it, or the transfer's own error.
Result<std::string> smallFileOutcome(const HttpsOutcome& outcome, std::string body,
                                     const std::optional<std::string>& refused);

// The body of a small file at url (status 200, at most limit bytes: a longer one is refused as it
// arrives, `what` naming it in that error), or why it cannot be had.
Result<std::string> fetchSmallFile(HttpsClient& client, const std::string& url, uint64_t limit,
                                   const std::string& what);

// The text of a component's signature file at url (at most kMaxSignatureFileSize bytes, status
// 200), or why it cannot be had.
Result<std::string> fetchSignature(HttpsClient& client, const std::string& url);

// With a release key: whether a new file of this length and SHA-256 may be installed (its
// signature, its release number); the error is the line to log. Empty without a key.
using DigestCheck = std::function<Result<Unit>(const Sha256Digest& digest, uint64_t length)>;

// The end of a failure's log line that names its component: the lines' first words
// ("failed to download update of application, error:", "Failed to write file updater, error:")
// are the same for all six, so that readers of the log can match them.
inline std::string ofComponent(const std::string& name) {
  return "; component " + name;
}

// The two failure lines of a component's replacement, the same on every path: "failed to download
// update of application, error: <error>; component <name>" when its bytes could not be had,
// "Failed to write file updater, error: ..." when they could not be written or installed.
void logDownloadFailure(const std::string& error, const std::string& name);
void logWriteFailure(const std::string& error, const std::string& name);

}  // namespace quill
