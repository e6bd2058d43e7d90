#include "update/chunk_update.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "formats/chunk_index.h"
#include "net/http_rules.h"
#include "platform/files.h"
#include "update/chunk_copy.h"
#include "update/chunk_fetch.h"
#include "update/chunk_served.h"
#include "update/chunk_sources.h"
#include "update/chunk_writer.h"
#include "update/download.h"
#include "update/file_digest.h"
#include "update/partial.h"
#include "update/progress.h"

namespace quill {

namespace {

class ChunkBuild : private FetchHost {
 public:
  ChunkBuild(HttpsClient& client, const std::string& path, const std::string& url,
             const std::string& name, const ReplacementRules& rules,
             const DigestCheck& signedDigest, std::optional<ReopenedPartial>& reopened)
      : client_(client),
        path_(path),
        url_(url),
        name_(name),
        rules_(rules),
        signedDigest_(signedDigest),
        reopened_(reopened) {}

  ChunkUpdate run() {
    const ChunkUpdate outcome = build();
    if (outcome != ChunkUpdate::Installed) endBuild();
    return outcome;
  }
  // The SHA-256 that the index announced for the whole file, once it was read (and, with a key,
  // signed) and not shown to contradict itself.
  const std::optional<Sha256Digest>& trustedDigest() const { return served_.trusted(); }

 private:
  // The steps, each of which may end the path with its outcome.
  ChunkUpdate build() {
    if (std::optional<ChunkUpdate> ended = readIndex()) return *ended;
    ChunkFinder finder(index_);
    if (std::optional<ChunkUpdate> ended = findHeld(finder)) return *ended;
    FetchSchedule schedule;
    if (std::optional<ChunkUpdate> ended = choosePath(finder.plan(), schedule)) return *ended;
    if (std::optional<ChunkUpdate> ended = fetchAndCopy(schedule)) return *ended;
    return install();
  }

  // The index, read (and with a key, signed) before anything else is fetched.
  std::optional<ChunkUpdate> readIndex() {
    std::optional<std::string> refused = served_.readIndex(index_, rules_.sha256, signedDigest_);
    if (refused) return fallBack(*refused);
    return std::nullopt;
  }

  // What is held here: an earlier build's chunks at their places, the kept partial's, then the
  // installed file's, written into the new file as the scan finds them.
  std::optional<ChunkUpdate> findHeld(ChunkFinder& finder) {
    writer_.resetChunks();
    held_.findBuiltChunks(finder);
    const uint64_t held = held_.findPartialChunks(finder);
    // The bytes already in place are not written again: they need no room.
    if (std::optional<std::string> lack =
            lackOfSpace(path_, name_, index_.length - writer_.earlierBytes())) {
      // An index of another file's length fails nothing: the whole download, which checks the
      // server's own length, follows.
      if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
      // The whole download goes on from the kept partial, beside which it needs less room.
      if (held > 0 && !lackOfSpace(path_, name_, index_.length - held)) return fallBack(*lack);
      held_.close();
      logln(*lack);
      return ChunkUpdate::Failed;
    }
    // The new file is opened before the installed file is scanned, so that each chunk found there
    // is written where the new file wants it while its bytes are still at hand: the installed
    // file is read once. Should the whole download turn out the faster, they stay in the build's
    // file for a later start, as fetched bytes do.
    if (std::optional<std::string> error = writer_.open()) return writeFailure(*error);
    writer_.startDigest();
    writer_.reportInPlace();
    // Asked for once something is held (here, or when the scan finds the first chunk): a file of
    // which nothing is held is downloaded whole, without it.
    if (held > 0 || writer_.earlierBytes() > 0) served_.askFirstByte();
    return held_.findInstalledChunks(finder, [this] { served_.askFirstByte(); });
  }

  // The parts to fetch, and whether the build from chunks is the faster path; else the whole
  // download follows.
  std::optional<ChunkUpdate> choosePath(const AssemblyPlan& plan, FetchSchedule& schedule) {
    if (plan.localBytes == 0) return fallBackToWhole("none of the new file's chunks is held here");
    if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
    // What the scan wrote goes to the disk while the parts come.
    writer_.startFlush();

    const LinkMeasure link = served_.linkBefore();
    link_ = link;
    schedule = scheduleFetches(plan, index_, link, kRangesInFlight);
    const PathEstimate estimate =
        estimatePaths(link, schedule, index_.length, kRangesInFlight, client_.rangesPerRequest());
    const std::string why = describePaths(schedule, index_.length, estimate, link);
    if (!estimate.chunksFaster) {
      // What an earlier build left is still of this file, should the whole download fail. A build
      // file that this run made goes, with the chunks that the scan wrote into it: the whole
      // download needs the room for its own copy of the file.
      keepBuild_ = writer_.earlierBytes() > 0;
      return fallBack("the whole file is the faster: " + why);
    }
    logln(format("building %v from its chunks: %v", name_, why));
    if (writer_.earlierBytes() > 0) {
      logln(format("%v bytes of %v left by an earlier build are in place", writer_.earlierBytes(),
                   name_));
    }
    return std::nullopt;
  }

  // The parts fetched, then what is held and not yet in place copied.
  std::optional<ChunkUpdate> fetchAndCopy(const FetchSchedule& schedule) {
    record_->total_size = static_cast<double>(index_.length);
    record_->received_size = static_cast<double>(writer_.placed());
    record_->ended = false;
    progressChan.offer(record_);

    RangeFetcher fetcher(client_, url_, name_, index_, rules_.resumeWaits, served_.validator(),
                         writer_, *this);
    if (std::optional<ChunkUpdate> stopped = fetcher.fetchAll(schedule.fetches, link_)) {
      return *stopped;
    }
    HeldCopier copier(index_, held_, writer_, *this);
    for (const AssemblyPiece& piece : schedule.locals) {
      if (std::optional<ChunkUpdate> stopped = copier.copy(piece)) return *stopped;
    }
    held_.close();  // closed before the new file takes the place of one of them
    return std::nullopt;
  }

  // The new file, whole: flushed, of the index's SHA-256 (and with a key, signed), in place.
  ChunkUpdate install() {
    Result<Sha256Digest> digest = writer_.finish();
    if (!digest.ok()) return writeFailure(*digest.error);
    if (writer_.placed() != index_.length || digest.value != index_.sha256) {
      // Every chunk matched: the index contradicts itself, and its SHA-256 proves nothing.
      served_.distrust();
      return fallBack("the file built from its chunks does not have the index's SHA-256");
    }
    if (signedDigest_) {
      Result<Unit> verified = signedDigest_(digest.value, index_.length);
      if (!verified.ok()) {
        logln(*verified.error);
        return ChunkUpdate::Failed;
      }
    }
    std::optional<std::string> writeError = installReplacement(writer_.file(), rules_);
    record_->writed_size = static_cast<double>(writer_.placed());
    if (writeError) {
      logWriteFailure(*writeError, name_);
      return ChunkUpdate::Failed;
    }
    // The announced file is installed: a part of it kept by an earlier run is of no more use.
    dropKept();
    return ChunkUpdate::Installed;
  }

  // The server's file must be of the index's length before anything is read or written for it
  // (ServedFile::confirmLength).
  std::optional<ChunkUpdate> confirmLength() {
    std::optional<ServedFile::Refusal> refused = served_.confirmLength();
    if (!refused) return std::nullopt;
    if (refused->linkFailed) keepBuild_ = true;
    return fallBack(refused->why);
  }

  bool acceptPart(const HttpsHead& head, uint64_t from, uint64_t end,
                  std::optional<ChunkUpdate>& refused) override {
    std::optional<std::string> why = served_.acceptPart(head, from, end);
    if (why) refused = fallBack(*why);
    return !why;
  }

  // A fall-back to the whole download, which goes on from the kept partial, if any: with the index
  // confirmed first, that download must then have the index's SHA-256, whatever the server's
  // validator says of the partial.
  ChunkUpdate fallBackToWhole(const std::string& why) {
    if (held_.partialKept()) {
      if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
    }
    return fallBack(why);
  }

  void distrustIndex() override { served_.distrust(); }
  void keepBuild() override { keepBuild_ = true; }

  ChunkUpdate fallBack(const std::string& why) override {
    held_.close();
    logln("not building " + name_ + " from its chunks, downloading it whole:", why);
    return ChunkUpdate::FallBack;
  }

  ChunkUpdate writeFailure(const std::string& error) override {
    // A full drive is left as the run found it: the kept partial goes too, and the new file below.
    if (writer_.file().full()) dropKept();
    keepBuild_ = false;
    logWriteFailure(error, name_);
    record_->writed_size = record_->received_size.load();
    return ChunkUpdate::Failed;
  }

  // The path ends without installing: the new file is kept for the next start when the link
  // failed (or the run was stopped) and it holds bytes of the new file; it goes when what was
  // received lied, when the drive is full, and when the index is gone or of another file.
  void endBuild() {
    writer_.stop();
    held_.close();
    writer_.end(keepBuild_);
  }

  // The kept partial and whatever reads it are gone.
  void dropKept() {
    held_.close();
    if (reopened_ && reopened_->kept) reopened_->kept->drop();
    reopened_.reset();
    dropPartial(path_);
  }

  HttpsClient& client_;
  const std::string& path_;
  const std::string& url_;
  const std::string& name_;
  const ReplacementRules& rules_;
  const DigestCheck& signedDigest_;
  std::optional<ReopenedPartial>& reopened_;

  ChunkIndex index_;
  // Whether the new file is kept, should the path end without installing.
  bool keepBuild_ = false;
  std::shared_ptr<VerifUpdate> record_ = std::make_shared<VerifUpdate>();
  NewFileWriter writer_{index_, path_, chunkBuildPath(path_), name_, record_};
  HeldChunks held_{index_, path_, url_, name_, rules_, reopened_, writer_, record_, *this};
  // The link as measured before the parts are fetched.
  LinkMeasure link_;
  // Ended (its request with it) before the build is.
  ServedFile served_{client_, url_, index_};
};

}  // namespace

std::string chunkBuildPath(const std::string& target) {
  return target + ".chunked";
}

void dropChunkBuild(const std::string& target) {
  removeKeptFile(chunkBuildPath(target));
}

ChunkUpdate replaceFromChunks(HttpsClient& client, const std::string& path, const std::string& url,
                              const std::string& name, const ReplacementRules& rules,
                              const DigestCheck& signedDigest,
                              std::optional<ReopenedPartial>& reopened,
                              std::optional<Sha256Digest>* indexDigest) {
  ChunkBuild build(client, path, url, name, rules, signedDigest, reopened);
  const ChunkUpdate outcome = build.run();
  if (indexDigest) *indexDigest = build.trustedDigest();
  return outcome;
}

}  // namespace quill
