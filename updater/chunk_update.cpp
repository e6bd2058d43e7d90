#include "chunk_update.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_index.h"
#include "download.h"
#include "files.h"
#include "log.h"
#include "partial.h"
#include "state.h"

namespace quill {

namespace {

// How much of a local file is read at a time to be copied.
constexpr size_t kCopyBlock = 1024 * 1024;

// Checks bytes given in pieces against consecutive chunks of the index, from a first one on.
class ChunkChecker {
 public:
  ChunkChecker(const ChunkIndex& index, size_t firstChunk) : index_(index), chunk_(firstChunk) {}

  // False when a chunk that these bytes complete does not match its hash; badChunk() is then it.
  // The bytes given must not run past the index's last chunk.
  bool update(const char* data, size_t size) {
    while (size > 0) {
      const ChunkEntry& entry = index_.chunks[chunk_];
      const size_t take = std::min<uint64_t>(size, entry.length - inChunk_);
      hasher_.update(data, take);
      inChunk_ += take;
      data += take;
      size -= take;
      if (inChunk_ == entry.length) {
        if (hasher_.finish() != entry.hash) return false;
        ++chunk_;
        inChunk_ = 0;
      }
    }
    return true;
  }
  size_t badChunk() const { return chunk_; }

 private:
  const ChunkIndex& index_;
  size_t chunk_;
  uint64_t inChunk_ = 0;
  ChunkHasher hasher_;
};

// A file held here whose chunks the new file may reuse: its first `usable` bytes may be copied.
// The kept partial is read through its own open files (on Windows nobody else may open them).
struct Source {
  KeptFile file;
  KeptPartial* partial = nullptr;
  uint64_t usable = 0;

  Result<size_t> read(uint64_t offset, char* buffer, size_t size) {
    return partial ? partial->read(offset, buffer, size) : file.read(offset, buffer, size);
  }
};

class ChunkBuild {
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
    Result<std::string> bytes =
        fetchSmallFile(client_, url_ + kChunkIndexSuffix, kMaxChunkIndexSize, "the chunk index");
    if (!bytes.ok()) return fallBack("cannot get its chunk index: " + *bytes.error);
    Result<ChunkIndex> decoded = decodeChunkIndex(bytes.value);
    bytes.value = std::string();
    if (!decoded.ok()) return fallBack(*decoded.error);
    index_ = std::move(decoded.value);
    if (signedDigest_) {
      Result<Unit> signedIndex = signedDigest_(index_.sha256);
      if (!signedIndex.ok()) {
        return fallBack("its chunk index announces a file that the release did not sign (" +
                        *signedIndex.error + ")");
      }
    }

    ChunkFinder finder(index_);
    const uint64_t held = findPartialChunks(finder);
    if (std::optional<std::string> lack = lackOfSpace(path_, name_, index_.length)) {
      // An index of another file's length fails nothing: the whole download, which checks the
      // server's own length, follows.
      if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
      // The whole download goes on from the kept partial, beside which it needs less room.
      if (held > 0 && !lackOfSpace(path_, name_, index_.length - held)) return fallBack(*lack);
      sources_.clear();
      logln(*lack);
      return ChunkUpdate::Failed;
    }
    findInstalledChunks(finder);
    const AssemblyPlan plan = finder.plan();
    if (plan.localBytes == 0) return fallBackToWhole("none of the new file's chunks is held here");
    if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
    logln(format(
        "building %v from its chunks: %v of its %v bytes held here, %v to fetch (ranges: %v)",
        name_, plan.localBytes, index_.length, plan.fetchBytes, plan.fetchRanges));

    Result<ReplacementFile> created = ReplacementFile::create(path_);
    if (!created.ok()) return writeFailure(*created.error);
    file_ = std::move(created.value);
    record_->total_size = static_cast<double>(index_.length);
    record_->received_size = 0;
    record_->ended = false;
    progressChan.offer(record_);

    for (const AssemblyPiece& piece : plan.pieces) {
      std::optional<ChunkUpdate> stopped = piece.local ? copy(piece) : fetch(piece);
      if (stopped) {
        file_.discard();
        return *stopped;
      }
    }
    sources_.clear();  // closed before the new file takes the place of one of them

    Result<Sha256Digest> digest = digest_.finish();
    if (!digest.ok()) return writeFailure(*digest.error);
    if (placed_ != index_.length || digest.value != index_.sha256) {
      file_.discard();
      // Every chunk matched: the index contradicts itself, and its SHA-256 proves nothing.
      trusted_.reset();
      return fallBack("the file built from its chunks does not have the index's SHA-256");
    }
    if (signedDigest_) {
      Result<Unit> verified = signedDigest_(digest.value);
      if (!verified.ok()) {
        file_.discard();
        logln(*verified.error);
        return ChunkUpdate::Failed;
      }
    }
    std::optional<std::string> writeError = installReplacement(file_, rules_);
    record_->writed_size = static_cast<double>(placed_);
    if (writeError) {
      logln("Failed to write file updater, error:", *writeError);
      return ChunkUpdate::Failed;
    }
    // The announced file is installed: a part of it kept by an earlier run is of no more use.
    dropKept();
    return ChunkUpdate::Installed;
  }

  // The SHA-256 that the index announced for the whole file, once it was read (and, with a key,
  // signed) and not shown to contradict itself.
  const std::optional<Sha256Digest>& trustedDigest() const { return trusted_; }

 private:
  // The server's file must be of the index's length before anything is read or written for it: an
  // index of another length, however consistent, would otherwise have the path copy and write a
  // file of that length (millions of copies of one held chunk) before the SHA-256 refuses it. The
  // first byte is asked for, and the part's validator ties every later part to the same file.
  std::optional<ChunkUpdate> confirmLength() {
    if (index_.length == 0) return fallBack("its chunk index describes an empty file");
    std::optional<ChunkUpdate> refused;
    uint64_t got = 0;
    auto onHead = [&](const HttpsHead& head) { return acceptPart(head, 0, 1, refused); };
    // The byte itself is read, so that the connection stays open for the parts that follow (an
    // answer stopped after its head costs a new connection: a handshake, two round trips).
    auto onData = [&](const char*, size_t size) {
      got += size;
      if (got <= 1) return true;
      refused = fallBack("the server sent more of " + url_ + " than its first byte");
      return false;
    };
    HttpsOutcome outcome = client_.getRange(url_, HttpsRange{0, "", 0}, onHead, onData);
    if (refused) return refused;
    if (outcome.kind != HttpsOutcome::Kind::Complete) {
      return fallBack(outcome.error.empty() ? "the request for its first byte stopped"
                                            : outcome.error);
    }
    if (got != 1) return fallBack("the server's part of " + url_ + " ended before its first byte");
    // The server serves a file of the index's length: from here on the index names the file that
    // a whole download must have too, unless a byte of the server's shows it to be another's.
    trusted_ = index_.sha256;
    return std::nullopt;
  }

  // Whether an answer's head is bytes [from, end) of a file of the index's length and, when a part
  // was received before, of the same version of it; else why not, in refused.
  bool acceptPart(const HttpsHead& head, uint64_t from, uint64_t end,
                  std::optional<ChunkUpdate>& refused) {
    if (head.status == 200) {
      refused =
          fallBack("the server answered a request for a part of " + url_ + " with the whole file");
      return false;
    }
    if (head.status != 206) {
      refused = fallBack(
          format("the server returned %v to a request for a part of %v", head.statusText, url_));
      return false;
    }
    std::optional<ContentRange> range = parseContentRange(head.contentRange);
    if (!range || range->first != from || range->last + 1 != end ||
        range->complete != index_.length ||
        (head.contentLength && *head.contentLength != end - from)) {
      refused =
          fallBack(format("the server's part of %v (Content-Range: %v) is not bytes %v "
                          "to %v of %v",
                          url_, head.contentRange, from, end - 1, index_.length));
      return false;
    }
    if (validator_.empty()) {
      validator_ = rangeValidator(head);
    } else if (std::optional<std::string> other = anotherVersion(head, validator_)) {
      refused = fallBack("the server's parts of " + url_ + " belong to different versions (" +
                         *other + ")");
      return false;
    }
    return true;
  }

  // A fall-back to the whole download, which goes on from the kept partial, if any: with the index
  // confirmed first, that download must then have the index's SHA-256, whatever the server's
  // validator says of the partial.
  ChunkUpdate fallBackToWhole(const std::string& why) {
    if (partialKept_) {
      if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
    }
    return fallBack(why);
  }

  ChunkUpdate fallBack(const std::string& why) {
    file_.discard();
    sources_.clear();
    logln("not building " + name_ + " from its chunks, downloading it whole:", why);
    return ChunkUpdate::FallBack;
  }

  ChunkUpdate writeFailure(const std::string& error) {
    // A full drive is left as the run found it: the kept partial goes too.
    if (file_.full()) dropKept();
    file_.discard();
    logln("Failed to write file updater, error:", error);
    record_->writed_size = record_->received_size.load();
    return ChunkUpdate::Failed;
  }

  // The kept partial and whatever reads it are gone.
  void dropKept() {
    sources_.clear();
    if (reopened_ && reopened_->kept) reopened_->kept->drop();
    reopened_.reset();
    dropPartial(path_);
  }

  // Offers the chunks of the kept partial of the new file, read once: its bytes are given to
  // rules.onPiece and hashed as well, and the partial is left open for the whole download, should
  // this path fall back. The partial's chunks, at their own places, make the longest runs, so they
  // are offered before the installed file's; and only once the partial is open and numbered as a
  // source (they are gathered while its record vouches for its blocks). Returns the bytes held.
  uint64_t findPartialChunks(ChunkFinder& finder) {
    ChunkScanner scanner(index_.params);
    std::vector<Chunk> found;
    bool seen = false;
    reopened_.emplace();
    reopened_->kept = KeptPartial::reopen(path_, url_, rules_.announcedVersion,
                                          [&](const char* data, size_t size) {
                                            scanner.update(data, size, found);
                                            reopened_->sha256.update(data, size);
                                            if (rules_.onPiece) rules_.onPiece(data, size);
                                            seen = true;
                                          });
    if (!reopened_->kept) {
      // Blocks seen before the partial was found wanting are no part of the file.
      if (seen && rules_.onRestart) rules_.onRestart();
      return 0;
    }
    const uint64_t held = reopened_->kept->held();
    if (held == 0) return 0;
    scanner.finish(found);
    const auto source = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{KeptFile(), &*reopened_->kept, held});
    partialKept_ = true;
    for (const Chunk& c : found) finder.offer(source, c);
    return held;
  }

  // Offers the chunks of the installed file, when the partial left some to find. The bars show the
  // scan: the bytes read against the length read.
  void findInstalledChunks(ChunkFinder& finder) {
    if (finder.complete()) return;
    Result<KeptFile> installed = KeptFile::openForReading(path_);
    if (!installed.ok()) return;
    const auto installedSource = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{std::move(installed.value), nullptr, 0});
    Source& source = sources_.back();
    // Past twice the new file's length, what an installed file holds is rarely of the new one:
    // a much larger file is not read to its end for a few chunks (the read costs more than they
    // save), and the scan stops once every chunk is found.
    const uint64_t worthReading = 2 * index_.length + index_.params.maxSize;
    source.usable = std::min(source.file.size(), worthReading);
    record_->total_size = static_cast<double>(source.usable);
    record_->received_size = 0;
    record_->ended = false;
    progressChan.offer(record_);
    uint64_t at = 0;
    // A file that cannot be read to its end offers the chunks read so far.
    (void)scanChunks(
        index_.params,
        [&](uint8_t* data, size_t size) -> Result<size_t> {
          if (finder.complete()) return Result<size_t>::success(0);
          const size_t want = static_cast<size_t>(std::min<uint64_t>(size, source.usable - at));
          if (want == 0) return Result<size_t>::success(0);
          Result<size_t> n = source.file.read(at, reinterpret_cast<char*>(data), want);
          if (n.ok()) {
            at += n.value;
            record_->received_size = static_cast<double>(at);
            progressChan.offer(record_);
          }
          return n;
        },
        [&](const Chunk& c) { finder.offer(installedSource, c); });
  }

  bool place(const char* data, size_t size) {
    Result<Unit> written = file_.write(data, size);
    if (!written.ok()) {
      writeError_ = written.error;
      return false;
    }
    digest_.update(data, size);
    placed_ += size;
    record_->received_size = static_cast<double>(placed_);
    progressChan.offer(record_);
    return true;
  }

  // A run of chunks held here (or one chunk repeated), read back and checked as it is copied.
  std::optional<ChunkUpdate> copy(const AssemblyPiece& piece) {
    Source& source = sources_[piece.source];
    if (piece.sourceLength == 0 || piece.sourceOffset + piece.sourceLength > source.usable) {
      return fallBack("a chunk found here lies past the end of its file");
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBlock);
    ChunkChecker checker(index_, piece.firstChunk);
    for (uint64_t done = 0; done < piece.length;) {
      const uint64_t inRun = done % piece.sourceLength;
      const size_t want = static_cast<size_t>(
          std::min({uint64_t{kCopyBlock}, piece.length - done, piece.sourceLength - inRun}));
      Result<size_t> n = source.read(piece.sourceOffset + inRun, buffer_.get(), want);
      if (!n.ok()) return fallBack("a file held here could not be read again: " + *n.error);
      if (n.value == 0) return fallBack("a file held here became shorter while it was read");
      if (!checker.update(buffer_.get(), n.value)) {
        return fallBack("a file held here changed while it was read (chunk " +
                        std::to_string(checker.badChunk()) + ")");
      }
      if (!place(buffer_.get(), n.value)) return writeFailure(*writeError_);
      done += n.value;
    }
    return std::nullopt;
  }

  // A run of missing chunks: one request, gone on with from where it was cut.
  std::optional<ChunkUpdate> fetch(const AssemblyPiece& piece) {
    const uint64_t end = piece.offset + piece.length;
    uint64_t from = piece.offset;
    ChunkChecker checker(index_, piece.firstChunk);
    for (;;) {
      std::optional<ChunkUpdate> stopped;
      uint64_t got = 0;
      auto onHead = [&](const HttpsHead& head) { return acceptPart(head, from, end, stopped); };
      auto onData = [&](const char* data, size_t size) {
        if (size > end - from - got) {
          stopped = fallBack("the server sent more of " + url_ + " than was asked for");
          return false;
        }
        if (!checker.update(data, size)) {
          trusted_.reset();
          stopped =
              fallBack(format("chunk %v of %v does not match the index", checker.badChunk(), url_));
          return false;
        }
        if (!place(data, size)) {
          stopped = writeFailure(*writeError_);
          return false;
        }
        got += size;
        return true;
      };
      HttpsOutcome outcome =
          client_.getRange(url_, HttpsRange{from, validator_, end - 1}, onHead, onData);
      if (stopped) return stopped;
      from += got;
      if (outcome.kind == HttpsOutcome::Kind::Complete) {
        if (from != end) return fallBack("the server's part of " + url_ + " ended early");
        return std::nullopt;
      }
      cut_ = cut_ || outcome.kind == HttpsOutcome::Kind::ReadError;
      const bool again =
          tries_ < rules_.resumeWaits.size() &&
          (outcome.kind == HttpsOutcome::Kind::ReadError ||
           (outcome.kind == HttpsOutcome::Kind::NoResponse && cut_ && !outcome.lasting));
      if (!again) {
        if (!cut_) return fallBack(outcome.error.empty() ? "the request stopped" : outcome.error);
        logln("failed to download update of application, error:", outcome.error);
        return ChunkUpdate::Failed;
      }
      std::this_thread::sleep_for(rules_.resumeWaits[tries_++]);
    }
  }

  HttpsClient& client_;
  const std::string& path_;
  const std::string& url_;
  const std::string& name_;
  const ReplacementRules& rules_;
  const DigestCheck& signedDigest_;
  std::optional<ReopenedPartial>& reopened_;

  ChunkIndex index_;
  std::vector<Source> sources_;
  ReplacementFile file_;
  Sha256 digest_;
  uint64_t placed_ = 0;
  std::shared_ptr<VerifUpdate> record_ = std::make_shared<VerifUpdate>();
  std::unique_ptr<char[]> buffer_;
  std::optional<std::string> writeError_;
  std::string validator_;
  std::optional<Sha256Digest> trusted_;
  bool partialKept_ = false;
  size_t tries_ = 0;
  bool cut_ = false;
};

}  // namespace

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
