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
struct Source {
  KeptFile file;
  uint64_t usable = 0;
};

class ChunkBuild {
 public:
  ChunkBuild(HttpsClient& client, const std::string& path, const std::string& url,
             const std::string& name, const ReplacementRules& rules,
             const DigestCheck& signedDigest)
      : client_(client),
        path_(path),
        url_(url),
        name_(name),
        rules_(rules),
        signedDigest_(signedDigest) {}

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
    findHeldChunks(finder);
    const AssemblyPlan plan = finder.plan();
    if (plan.localBytes == 0) return fallBack("none of the new file's chunks is held here");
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
    dropPartial(path_);
    return ChunkUpdate::Installed;
  }

 private:
  ChunkUpdate fallBack(const std::string& why) {
    file_.discard();
    sources_.clear();
    logln("not building " + name_ + " from its chunks, downloading it whole:", why);
    return ChunkUpdate::FallBack;
  }

  ChunkUpdate writeFailure(const std::string& error) {
    file_.discard();
    logln("Failed to write file updater, error:", error);
    record_->writed_size = record_->received_size.load();
    return ChunkUpdate::Failed;
  }

  // Offers the chunks of the kept partial of the new file, then those of the installed file: the
  // partial's, at their own places, make the longest runs.
  void findHeldChunks(ChunkFinder& finder) {
    ChunkScanner scanner(index_.params);
    std::vector<Chunk> found;
    auto offer = [&](uint32_t source) {
      for (const Chunk& c : found) finder.offer(source, c);
      found.clear();
    };
    const auto partialSource = static_cast<uint32_t>(sources_.size());
    std::optional<KeptPartial> kept = KeptPartial::reopen(path_, url_, rules_.announcedVersion,
                                                          [&](const char* data, size_t size) {
                                                            scanner.update(data, size, found);
                                                            offer(partialSource);
                                                          });
    if (kept) {
      const uint64_t held = kept->held();
      // Left as it is for the whole download, should this path fail.
      kept->keep();
      kept.reset();
      scanner.finish(found);
      Result<KeptFile> opened = KeptFile::openForReading(partialDataPath(path_));
      if (opened.ok() && held > 0) {
        offer(partialSource);
        sources_.push_back(Source{std::move(opened.value), held});
      }
      found.clear();
    }

    Result<KeptFile> installed = KeptFile::openForReading(path_);
    if (!installed.ok()) return;
    const auto installedSource = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{std::move(installed.value), 0});
    Source& source = sources_.back();
    source.usable = source.file.size();
    uint64_t at = 0;
    // A file that cannot be read to its end offers the chunks read so far.
    (void)scanChunks(
        index_.params,
        [&](uint8_t* data, size_t size) -> Result<size_t> {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(size, source.usable - at));
          if (want == 0) return Result<size_t>::success(0);
          Result<size_t> n = source.file.read(at, reinterpret_cast<char*>(data), want);
          if (n.ok()) at += n.value;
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

  // A run of chunks held here, read back and checked as it is copied.
  std::optional<ChunkUpdate> copy(const AssemblyPiece& piece) {
    Source& source = sources_[piece.source];
    if (piece.sourceOffset + piece.length > source.usable) {
      return fallBack("a chunk found here lies past the end of its file");
    }
    if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBlock);
    ChunkChecker checker(index_, piece.firstChunk);
    for (uint64_t done = 0; done < piece.length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, piece.length - done));
      Result<size_t> n = source.file.read(piece.sourceOffset + done, buffer_.get(), want);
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
      auto onHead = [&](const HttpsHead& head) {
        if (head.status == 200) {
          stopped = fallBack("the server answered a request for a part of " + url_ +
                             " with the whole file");
          return false;
        }
        if (head.status != 206) {
          stopped = fallBack(format("the server returned %v to a request for a part of %v",
                                    head.statusText, url_));
          return false;
        }
        std::optional<ContentRange> range = parseContentRange(head.contentRange);
        if (!range || range->first != from || range->last + 1 != end ||
            range->complete != index_.length ||
            (head.contentLength && *head.contentLength != end - from)) {
          stopped =
              fallBack(format("the server's part of %v (Content-Range: %v) is not bytes %v "
                              "to %v of %v",
                              url_, head.contentRange, from, end - 1, index_.length));
          return false;
        }
        const std::string named = rangeValidator(head);
        if (validator_.empty()) {
          validator_ = named;
        } else if (!named.empty() && named != validator_) {
          stopped = fallBack("the server's parts of " + url_ + " belong to different versions (" +
                             named + ", not " + validator_ + ")");
          return false;
        }
        return true;
      };
      auto onData = [&](const char* data, size_t size) {
        if (size > end - from - got) {
          stopped = fallBack("the server sent more of " + url_ + " than was asked for");
          return false;
        }
        if (!checker.update(data, size)) {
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

  ChunkIndex index_;
  std::vector<Source> sources_;
  ReplacementFile file_;
  Sha256 digest_;
  uint64_t placed_ = 0;
  std::shared_ptr<VerifUpdate> record_ = std::make_shared<VerifUpdate>();
  std::unique_ptr<char[]> buffer_;
  std::optional<std::string> writeError_;
  std::string validator_;
  size_t tries_ = 0;
  bool cut_ = false;
};

}  // namespace

ChunkUpdate replaceFromChunks(HttpsClient& client, const std::string& path, const std::string& url,
                              const std::string& name, const ReplacementRules& rules,
                              const DigestCheck& signedDigest) {
  return ChunkBuild(client, path, url, name, rules, signedDigest).run();
}

}  // namespace quill
