#include "update/replacement.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <thread>

#include "base/log.h"
#include "config.h"
#include "platform/files.h"
#include "update/download.h"
#include "update/partial.h"
#include "update/progress.h"

namespace quill {

namespace {

std::string sizeText(uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return std::string(text);
}

// The component's name in the log: its file's name without ".exe".
std::string componentNameOf(const std::string& path) {
  std::string name = fileNameOf(path);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

// What an answer being written may take: no more than the length signed, and no more of the drive
// than it keeps free. Why it was stopped, when it was.
class WriteLimits {
 public:
  WriteLimits(const std::string& target, const std::string& url, const ReplacementRules& rules)
      : target_(target), url_(url), rules_(rules) {}

  // The head of an answer, with `held` bytes held before it: false when it is not of the length
  // signed (refused()), or when what it sends does not fit on the drive (lackOfSpace()).
  bool admit(const DownloadStart& start, uint64_t held) {
    if (rules_.signedLength && start.completeLength &&
        *start.completeLength != *rules_.signedLength) {
      refused_ = "GET " + url_ + ": the server's file is " + std::to_string(*start.completeLength) +
                 " bytes long, not the " + std::to_string(*rules_.signedLength) +
                 " that its signature gives";
      return false;
    }
    // Without a length in the answer, the signed one is what will be written at most.
    std::optional<uint64_t> length = start.completeLength;
    if (!length && rules_.signedLength && start.offset == 0) length = rules_.signedLength;
    if (length) {
      // The whole file replaces what is held, which then leaves its room to it.
      const uint64_t freed = start.offset == 0 ? held : 0;
      lackOfSpace_ =
          quill::lackOfSpace(target_, componentNameOf(target_), *length - start.offset, freed);
      if (lackOfSpace_) return false;
    }
    watch_.emplace(folderOf(target_));
    return true;
  }

  // Whether `size` more bytes may follow the `held` ones; else why not, in refused() or in
  // writeError.
  bool allow(uint64_t held, size_t size, std::optional<std::string>& writeError) {
    if (rules_.signedLength && held + size > *rules_.signedLength) {
      refused_ = "GET " + url_ + ": the server sent more than the " +
                 std::to_string(*rules_.signedLength) + " bytes that its signature gives";
      return false;
    }
    if (watch_ && !watch_->allow(size)) {
      // A body without a length, one longer than it said, or a drive that others fill meanwhile.
      writeError = "write " + target_ + ": stopped before the drive has less than " +
                   sizeText(watch_->kept()) + " free";
      crossed_ = true;
      return false;
    }
    return true;
  }

  const std::optional<std::string>& lackOfSpace() const { return lackOfSpace_; }
  const std::optional<std::string>& refused() const { return refused_; }
  // Whether a write stopped at what the drive keeps free.
  bool crossed() const { return crossed_; }

 private:
  const std::string& target_;
  const std::string& url_;
  const ReplacementRules& rules_;
  std::optional<std::string> lackOfSpace_;
  std::optional<std::string> refused_;
  std::optional<FreeSpaceWatch> watch_;
  bool crossed_ = false;
};

// The new file while it is written: a kept partial when the server's answer lets a later request go
// on with it (a validator and a length), else a replacement file that vanishes with the process.
class NewFile {
 public:
  NewFile(const std::string& target, const std::string& url, const ReplacementRules& rules)
      : target_(target), url_(url), rules_(rules), limits_(target, url, rules) {}

  // What an earlier run kept of this very file, its bytes seen by onPiece (here, unless the caller
  // already reopened it); none when nothing is.
  std::optional<ResumeFrom> reopen(std::optional<ReopenedPartial> reopened) {
    std::optional<KeptPartial> kept;
    if (reopened) {
      kept = std::move(reopened->kept);
    } else {
      kept = reopenKept(target_, url_, rules_);
    }
    if (!kept) return std::nullopt;
    kept_ = std::move(kept);
    identity_ = kept_->identity();
    held_ = kept_->held();
    resumable_ = true;
    return resume();
  }

  // Where a request for the rest goes on from.
  ResumeFrom resume() const { return {held_, identity_.validator, identity_.completeLength}; }

  // The head of an accepted answer; false when there is nowhere to write it, or when it is not of
  // the length signed.
  bool start(const DownloadStart& start) {
    if (!limits_.admit(start, held_)) {
      // What is held is of another file once the whole of this one is sent.
      if (limits_.lackOfSpace() && start.offset == 0) drop();
      return false;
    }
    // A part that continues what is held (the download checked where it starts).
    if (start.offset > 0) return true;
    // The whole file, from its first byte, in place of anything held.
    if ((held_ > 0 || kept_ || unkept_) && rules_.onRestart) rules_.onRestart();
    held_ = 0;
    identity_ = {fileNameOf(target_), url_, rules_.announcedVersion, start.validator,
                 start.completeLength.value_or(0)};
    resumable_ = !start.validator.empty() && identity_.completeLength > 0;
    if (unkept_) unkept_->discard();
    unkept_.reset();
    if (resumable_ && canRecord(identity_)) {
      Result<Unit> ready = Result<Unit>::success({});
      if (kept_) {
        ready = kept_->restart(identity_);
      } else {
        Result<KeptPartial> begun = KeptPartial::begin(target_, identity_);
        if (begun.ok()) kept_ = std::move(begun.value);
        ready.error = begun.error;
      }
      if (ready.ok()) return true;
      // Nowhere to keep it (a read-only folder, something in the way): written as any other.
    }
    if (kept_) kept_->drop();
    kept_.reset();
    Result<ReplacementFile> created = ReplacementFile::create(target_);
    if (!created.ok()) {
      writeError_ = created.error;
      return false;
    }
    unkept_ = std::move(created.value);
    return true;
  }

  bool write(const char* data, size_t size) {
    if (!limits_.allow(held_, size, writeError_)) return false;
    Result<Unit> written = kept_ ? kept_->append(data, size) : unkept_->write(data, size);
    if (!written.ok()) {
      writeError_ = written.error;
      return false;
    }
    if (rules_.onPiece) rules_.onPiece(data, size);
    held_ += size;
    config::testPoint("written");
    return true;
  }

  uint64_t held() const { return held_; }
  // Whether a request may go on with what is held.
  bool resumable() const { return resumable_ && held_ > 0; }
  std::optional<uint64_t> completeLength() const {
    if (identity_.completeLength == 0) return std::nullopt;
    return identity_.completeLength;
  }
  const std::optional<std::string>& writeError() const { return writeError_; }
  // Why the file was not written at all: it does not fit on the drive.
  const std::optional<std::string>& lackOfSpace() const { return limits_.lackOfSpace(); }
  // Why the server's answer was refused: it is not of the length signed.
  const std::optional<std::string>& refused() const { return limits_.refused(); }
  // Whether a write found the drive full.
  bool full() const {
    return limits_.crossed() || (kept_ ? kept_->full() : unkept_ && unkept_->full());
  }

  // Drops everything held, so that the next answer is taken as the whole file from its first byte.
  void startOver() {
    drop();
    identity_ = {};
    if (rules_.onRestart) rules_.onRestart();
  }

  // Leaves a kept partial for a later run; anything else goes, and so does a partial of nothing.
  void leaveForLaterRun() {
    if (kept_ && held_ > 0) kept_->keep();
    if (kept_ && held_ == 0) kept_->drop();
    kept_.reset();
    if (unkept_) unkept_->discard();
    unkept_.reset();
  }
  // Removes whatever is held: what comes next starts from the file's first byte.
  void drop() {
    if (kept_) kept_->drop();
    kept_.reset();
    if (unkept_) unkept_->discard();
    unkept_.reset();
    held_ = 0;
    resumable_ = false;
  }
  // The whole file, to be sealed, checked and committed (or discarded).
  Result<ReplacementFile> complete() {
    if (kept_) {
      KeptFile bytes = kept_->finish();
      kept_.reset();
      return ReplacementFile::adopt(target_, std::move(bytes));
    }
    if (!unkept_) return Result<ReplacementFile>::failure("no file was written");
    ReplacementFile file = std::move(*unkept_);
    unkept_.reset();
    return Result<ReplacementFile>::success(std::move(file));
  }

 private:
  const std::string& target_;
  const std::string& url_;
  const ReplacementRules& rules_;
  std::optional<KeptPartial> kept_;
  // The file written when the download cannot be kept for a later run (no validator or length,
  // no room for its record): a temporary that goes with the run.
  std::optional<ReplacementFile> unkept_;
  PartialIdentity identity_;
  uint64_t held_ = 0;
  bool resumable_ = false;
  std::optional<std::string> writeError_;
  WriteLimits limits_;
};

}  // namespace

const std::vector<std::chrono::milliseconds> kResumeWaits = {std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000),
                                                             std::chrono::milliseconds(4000)};

void ResumeTries::wait() {
  if (tries_ < waits_.size()) std::this_thread::sleep_for(waits_[tries_]);
  ++tries_;
}

uint64_t keptFreeOn(const std::string& folder) {
  Result<uint64_t> size = driveSize(folder);
  return size.ok() ? keptFree(size.value) : 0;
}

std::optional<std::string> lackOfSpace(const std::string& path, const std::string& name,
                                       uint64_t needed, uint64_t freed) {
  Result<uint64_t> free = freeSpace(folderOf(path));
  if (!free.ok()) return std::nullopt;
  const uint64_t room = free.value + freed;
  const uint64_t kept = keptFreeOn(folderOf(path));
  if (room >= kept && needed <= room - kept) return std::nullopt;
  return "not enough space for " + name + ": needs " + sizeText(needed) + ", " + sizeText(room) +
         " free, of which " + sizeText(kept) + " stays free";
}

FreeSpaceWatch::FreeSpaceWatch(std::string folder)
    : folder_(std::move(folder)), kept_(keptFreeOn(folder_)) {
  measure();
}

void FreeSpaceWatch::measure() {
  sinceReading_ = 0;
  Result<uint64_t> free = freeSpace(folder_);
  if (!free.ok()) {
    budget_.reset();
  } else {
    budget_ = free.value > kept_ ? free.value - kept_ : 0;
  }
}

bool FreeSpaceWatch::allow(uint64_t size) {
  if (sinceReading_ >= kFreeSpaceRecheck || (budget_ && size > *budget_)) measure();
  // A drive whose space cannot be read: the writes will tell.
  if (!budget_) return true;
  if (size > *budget_) return false;
  *budget_ -= size;
  sinceReading_ += size;
  return true;
}

bool replaceFile(HttpsClient& client, const std::string& path, const std::string& url,
                 const ReplacementRules& given, std::optional<ReopenedPartial> reopened) {
  // With a SHA-256 to meet, every byte of the file (those kept by an earlier run too) is hashed;
  // those that the caller already read from the kept partial come hashed with it.
  ReplacementRules rules = given;
  Sha256 whole;
  if (given.sha256) {
    if (reopened && reopened->kept) whole = std::move(reopened->sha256);
    rules.onPiece = [&](const char* data, size_t size) {
      whole.update(data, size);
      if (given.onPiece) given.onPiece(data, size);
    };
    rules.onRestart = [&] {
      whole = Sha256();
      if (given.onRestart) given.onRestart();
    };
  }
  const std::string name = componentNameOf(path);
  auto record = std::make_shared<VerifUpdate>();
  NewFile file(path, url, rules);
  std::optional<ResumeFrom> resume = file.reopen(std::move(reopened));
  ResumeTries tries(rules.resumeWaits);
  // Whether the file already started over after a part that did not continue it, and after a
  // whole file that did not have rules.sha256: once each in a run.
  bool restarted = false;
  bool startedOver = false;
  for (;;) {
    DownloadOutcome got = downLoadExec(
        client, url, resume, record, [&](const DownloadStart& start) { return file.start(start); },
        [&](const char* data, size_t size) { return file.write(data, size); });
    if (file.lackOfSpace()) {
      file.leaveForLaterRun();
      logln(*file.lackOfSpace());
      return false;
    }
    if (file.refused()) {
      // Not the file that was signed: nothing of it is worth keeping.
      file.drop();
      logDownloadFailure(*file.refused(), name);
      return false;
    }
    if (file.writeError()) {
      // A piece that could not be written ended the transfer: what was written is still good for
      // a later run, unless the drive is full, where it would keep the player's game from writing.
      if (file.full()) {
        file.drop();
      } else {
        file.leaveForLaterRun();
      }
      logWriteFailure(*file.writeError(), name);
      // What had arrived when the write failed.
      record->writed_size = record->received_size.load();
      return false;
    }
    if (got.kind == DownloadOutcome::Kind::Complete) {
      if (!rules.sha256 || file.held() == 0) break;
      Result<Sha256Digest> digest = whole.finish();
      whole = Sha256();
      if (digest.ok() && digest.value == *rules.sha256) break;
      const std::string why =
          "GET " + url + ": the file does not have the SHA-256 of " + rules.sha256Of;
      if (startedOver) {
        file.drop();
        logDownloadFailure(why, name);
        return false;
      }
      // What was held came from another file under the same validator: all of it goes.
      logln(why + "; downloading it again from its first byte");
      startedOver = true;
      file.startOver();
      resume.reset();
      continue;
    }
    const bool again = tries.again(got) && file.resumable();
    if (got.kind == DownloadOutcome::Kind::RangeRefused && !restarted) {
      // A server that cannot continue the part held (416, a wrong part) would refuse it again, but
      // it may still serve the whole file: once a run, the file starts over from its first byte.
      file.startOver();
      logln("downloading " + name + " whole again, from its first byte:", got.error);
      restarted = true;
      resume.reset();
      continue;
    }
    if (!again) {
      if (got.kind == DownloadOutcome::Kind::RangeRefused) {
        file.drop();
      } else {
        file.leaveForLaterRun();
      }
      logDownloadFailure(got.error, name);
      return false;
    }
    tries.wait();
    resume = file.resume();
  }

  const uint64_t size = file.held();
  std::optional<std::string> downloadError;
  if (size == 0) {
    downloadError = "GET " + url + ": the server sent an empty file, which is no component";
  } else if (file.completeLength() && *file.completeLength() != size) {
    downloadError = "GET " + url + ": the file ended after " + std::to_string(size) + " of " +
                    std::to_string(*file.completeLength()) + " bytes";
  }
  if (downloadError) {
    file.drop();
    logDownloadFailure(*downloadError, name);
    return false;
  }
  // Before the file is completed: a file that is refused here is never run nor named.
  if (rules.accept && !rules.accept()) {
    file.drop();
    return false;
  }
  std::optional<std::string> writeError;
  Result<ReplacementFile> made = file.complete();
  if (!made.ok()) {
    file.drop();
    writeError = made.error;
  } else {
    writeError = installReplacement(made.value, rules);
  }
  if (writeError) logWriteFailure(*writeError, name);
  // The loop already holds the record and draws the new value at its next tick.
  record->writed_size = static_cast<double>(size);
  return !writeError;
}

std::optional<std::string> installReplacement(ReplacementFile& replacement,
                                              const ReplacementRules& rules) {
  std::optional<std::string> writeError;
  Result<std::string> sealed = replacement.seal();
  if (!sealed.ok()) {
    writeError = sealed.error;
  } else if (rules.check) {
    Result<Unit> checked = rules.check(sealed.value);
    if (!checked.ok()) writeError = checked.error;
  }
  config::testPoint("sealed");
  if (!writeError && rules.beforeInstall) {
    Result<Unit> ready = rules.beforeInstall();
    if (!ready.ok()) writeError = ready.error;
  }
  if (!writeError) {
    config::testPoint("pending");
    Result<Unit> committed = replacement.commit();
    if (!committed.ok()) writeError = committed.error;
  }
  if (!writeError) config::testPoint("installed");
  replacement.discard();
  return writeError;
}

Result<std::string> fetchSmallFile(HttpsClient& client, const std::string& url, uint64_t limit,
                                   const std::string& what) {
  std::string text;
  std::optional<std::string> refused;
  const std::string tooLong = what + " is longer than " + std::to_string(limit) + " bytes";
  HttpsOutcome outcome = client.get(
      url,
      [&](const HttpsHead& head) {
        if (head.status != 200) {
          refused = format("server returned: %v", head.statusText);
        } else if (head.contentLength && *head.contentLength > limit) {
          refused = tooLong;
        }
        return !refused;
      },
      [&](const char* data, size_t size) {
        if (text.size() + size > limit) {
          refused = tooLong;
          return false;
        }
        text.append(data, size);
        return true;
      });
  return smallFileOutcome(outcome, std::move(text), refused);
}

Result<std::string> smallFileOutcome(const HttpsOutcome& outcome, std::string body,
                                     const std::optional<std::string>& refused) {
  switch (outcome.kind) {
    case HttpsOutcome::Kind::Complete:
      return Result<std::string>::success(std::move(body));
    case HttpsOutcome::Kind::Stopped:
      return Result<std::string>::failure(refused.value_or("stopped"));
    case HttpsOutcome::Kind::NoResponse:
    case HttpsOutcome::Kind::ReadError:
      break;
  }
  return Result<std::string>::failure(outcome.error);
}

Result<std::string> fetchSignature(HttpsClient& client, const std::string& url) {
  return fetchSmallFile(client, url, kMaxSignatureFileSize, "the signature file");
}

std::optional<KeptPartial> reopenKept(const std::string& target, const std::string& url,
                                      const ReplacementRules& rules,
                                      const std::function<void(const char*, size_t)>& alsoSee) {
  bool seen = false;
  std::optional<KeptPartial> kept =
      KeptPartial::reopen(target, url, rules.announcedVersion, [&](const char* data, size_t size) {
        seen = true;
        if (alsoSee) alsoSee(data, size);
        if (rules.onPiece) rules.onPiece(data, size);
      });
  // Blocks seen before the partial was found wanting are no part of the file.
  if (!kept && seen && rules.onRestart) rules.onRestart();
  return kept;
}

void logDownloadFailure(const std::string& error, const std::string& name) {
  logln("failed to download update of application, error:", error + ofComponent(name));
}

void logWriteFailure(const std::string& error, const std::string& name) {
  logln("Failed to write file updater, error:", error + ofComponent(name));
}

}  // namespace quill
