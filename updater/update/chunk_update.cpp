#include "update/chunk_update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "formats/chunk_index.h"
#include "net/http_rules.h"
#include "platform/files.h"
#include "update/chunk_writer.h"
#include "update/download.h"
#include "update/file_digest.h"
#include "update/partial.h"
#include "update/progress.h"

namespace quill {

namespace {

// How much of a local file is read at a time to be copied.
constexpr size_t kCopyBlock = 1024 * 1024;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The chunk index at url: its head is checked as soon as it has come, and an index whose head
// refuses it (chunkIndexSizeFromHead), or whose declared length is not the one its head gives,
// ends the transfer there, so that a hostile index costs no more to refuse than its head.
Result<std::string> fetchChunkIndex(HttpsClient& client, const std::string& url) {
  std::string bytes;
  std::optional<std::string> refused;
  std::optional<uint64_t> declared;
  std::optional<uint64_t> size;
  HttpsOutcome outcome = client.get(
      url,
      [&](const HttpsHead& head) {
        if (head.status != 200) {
          refused = format("server returned: %v", head.statusText);
        } else if (head.contentLength && *head.contentLength > kMaxChunkIndexSize) {
          refused =
              "the chunk index is longer than " + std::to_string(kMaxChunkIndexSize) + " bytes";
        }
        declared = head.contentLength;
        return !refused;
      },
      [&](const char* data, size_t length) {
        const size_t limit = size ? static_cast<size_t>(*size) : kChunkIndexHeaderSize;
        if (bytes.size() + length > limit && size) {
          refused = "the chunk index is longer than the " + std::to_string(*size) +
                    " bytes that its head gives";
          return false;
        }
        const size_t taken = std::min(length, limit - bytes.size());
        bytes.append(data, taken);
        if (size || bytes.size() < kChunkIndexHeaderSize) return true;
        Result<uint64_t> fromHead = chunkIndexSizeFromHead(bytes);
        if (!fromHead.ok()) {
          refused = *fromHead.error;
          return false;
        }
        size = fromHead.value;
        if (declared && *declared != *size) {
          refused = (*declared < *size ? "the chunk index is truncated: " : "the chunk index is ") +
                    std::to_string(*declared) + " bytes long, not the " + std::to_string(*size) +
                    " that its head gives";
          return false;
        }
        bytes.reserve(static_cast<size_t>(*size));
        // The rest of this piece.
        if (taken < length) {
          if (bytes.size() + (length - taken) > *size) {
            refused = "the chunk index is longer than the " + std::to_string(*size) +
                      " bytes that its head gives";
            return false;
          }
          bytes.append(data + taken, length - taken);
        }
        return true;
      });
  return smallFileOutcome(outcome, std::move(bytes), refused);
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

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
  // The chunk that the next byte belongs to, and how much of it came before.
  size_t chunk() const { return chunk_; }
  uint64_t inChunk() const { return inChunk_; }

 private:
  const ChunkIndex& index_;
  size_t chunk_;
  uint64_t inChunk_ = 0;
  ChunkHasher hasher_;
};

// What the requests of a build have shown of the link so far: the time from a round's start to its
// first answer (a request's round trip, the server's own delay included), and the rate of the
// bodies once enough of them came to tell it. Until then, what was measured before the build.
class RangeTiming {
 public:
  explicit RangeTiming(const LinkMeasure& before) : link_(before) {}
  void roundBegun() {
    roundStart_ = Clock::now();
    answered_ = false;
  }
  void answer() {
    if (answered_) return;
    answered_ = true;
    link_.roundTrip = secondsSince(roundStart_);
    if (!firstAnswer_) firstAnswer_ = Clock::now();
  }
  void body(size_t size) {
    bytes_ += size;
    if (!firstAnswer_ || bytes_ < kMeasurableBytes) return;
    const double took = secondsSince(*firstAnswer_);
    if (took <= 0) return;
    link_.rate = static_cast<double>(bytes_) / took;
    link_.rateMeasured = true;
  }
  const LinkMeasure& link() const { return link_; }

 private:
  LinkMeasure link_;
  Clock::time_point roundStart_;
  std::optional<Clock::time_point> firstAnswer_;
  bool answered_ = false;
  uint64_t bytes_ = 0;
};

// The request for a file's first byte, made on a thread of its own while the installed file is
// scanned: the server's length and validator, and a request's round trip, are known by the time
// the parts are planned, at no time of their own. Without a thread (the system refuses one), the
// request is made when its answer is wanted. The answer's head is taken as it comes; judging it is
// the build's.
class FirstByteRequest {
 public:
  struct Answer {
    HttpsOutcome outcome;
    std::optional<HttpsHead> head;
    uint64_t got = 0;
    double seconds = 0;
  };
  FirstByteRequest(HttpsClient& client, const std::string& url) : client_(client), url_(url) {}
  FirstByteRequest(const FirstByteRequest&) = delete;
  FirstByteRequest& operator=(const FirstByteRequest&) = delete;
  ~FirstByteRequest() { wait(); }

  void start() {
    if (started_) return;
    started_ = true;
    try {
      thread_ = std::thread([this] { ask(); });
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  const Answer& answer() {
    wait();
    if (!asked_) ask();
    return answer_;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  void ask() noexcept {
    asked_ = true;
    const Clock::time_point begun = Clock::now();
    try {
      answer_.outcome = client_.getRange(
          url_, HttpsRange{0, "", 0},
          [&](const HttpsHead& head) {
            answer_.head = head;
            // The byte itself is read, so that the connection stays open for the parts that
            // follow (an answer stopped after its head costs a new connection).
            return head.status == 206;
          },
          [&](const char*, size_t size) {
            answer_.got += size;
            return answer_.got <= 1;
          });
    } catch (const std::exception& e) {
      answer_.outcome = HttpsOutcome{HttpsOutcome::Kind::NoResponse, e.what(), false};
    }
    answer_.seconds = secondsSince(begun);
  }

  HttpsClient& client_;
  const std::string& url_;
  std::thread thread_;
  bool started_ = false;
  bool asked_ = false;
  Answer answer_;
};

// A file held here whose chunks the new file may reuse: its first `usable` bytes may be copied.
// Only the installed file is opened for it; the kept partial (read through its own open files: on
// Windows nobody else may open them) and an earlier build's file (reused as this build's, read
// through the new file itself) stay the build's, which reads a source (ChunkBuild::read) through
// what it holds at that time.
struct Source {
  enum class Kind { Installed, Partial, Built };
  Kind kind = Kind::Installed;
  uint64_t usable = 0;
  KeptFile file;  // the installed file's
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
    const ChunkUpdate outcome = build();
    if (outcome != ChunkUpdate::Installed) endBuild();
    return outcome;
  }
  // The SHA-256 that the index announced for the whole file, once it was read (and, with a key,
  // signed) and not shown to contradict itself.
  const std::optional<Sha256Digest>& trustedDigest() const { return trusted_; }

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
    const Clock::time_point indexAsked = Clock::now();
    Result<std::string> bytes = fetchChunkIndex(client_, url_ + kChunkIndexSuffix);
    if (!bytes.ok()) return fallBack("cannot get its chunk index: " + *bytes.error);
    indexSeconds_ = secondsSince(indexAsked);
    indexBytes_ = bytes.value.size();
    Result<ChunkIndex> decoded = decodeChunkIndex(bytes.value);
    bytes.value = std::string();
    if (!decoded.ok()) return fallBack(*decoded.error);
    index_ = std::move(decoded.value);
    // At a content's address, the file's SHA-256 is known before its index: an index of any other
    // file would build one that is not the address's.
    if (rules_.sha256 && index_.sha256 != *rules_.sha256) {
      return fallBack("its chunk index is of another file than its content's address names");
    }
    firstByte_.emplace(client_, url_);
    if (signedDigest_) {
      Result<Unit> signedIndex = signedDigest_(index_.sha256, index_.length);
      if (!signedIndex.ok()) {
        return fallBack("its chunk index announces a file that the release did not sign (" +
                        *signedIndex.error + ")");
      }
    }
    return std::nullopt;
  }

  // What is held here: an earlier build's chunks at their places, the kept partial's, then the
  // installed file's, written into the new file as the scan finds them.
  std::optional<ChunkUpdate> findHeld(ChunkFinder& finder) {
    writer_.resetChunks();
    findBuiltChunks(finder);
    const uint64_t held = findPartialChunks(finder);
    // The bytes already in place are not written again: they need no room.
    if (std::optional<std::string> lack =
            lackOfSpace(path_, name_, index_.length - writer_.earlierBytes())) {
      // An index of another file's length fails nothing: the whole download, which checks the
      // server's own length, follows.
      if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
      // The whole download goes on from the kept partial, beside which it needs less room.
      if (held > 0 && !lackOfSpace(path_, name_, index_.length - held)) return fallBack(*lack);
      sources_.clear();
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
    if (held > 0 || writer_.earlierBytes() > 0) firstByte_->start();
    return findInstalledChunks(finder);
  }

  // The parts to fetch, and whether the build from chunks is the faster path; else the whole
  // download follows.
  std::optional<ChunkUpdate> choosePath(const AssemblyPlan& plan, FetchSchedule& schedule) {
    if (plan.localBytes == 0) return fallBackToWhole("none of the new file's chunks is held here");
    if (std::optional<ChunkUpdate> refused = confirmLength()) return *refused;
    // What the scan wrote goes to the disk while the parts come.
    writer_.flushBeside().start(writer_.file());

    // The first byte came over the connection that the index opened: one round trip. The index
    // tells the rate only when it is large enough to outlast its handshake and first round trips.
    LinkMeasure link;
    link.roundTrip = std::min(firstByte_->answer().seconds, indexSeconds_);
    if (indexBytes_ >= kMeasurableBytes && indexSeconds_ > 4 * link.roundTrip) {
      link.rate = static_cast<double>(indexBytes_) / (indexSeconds_ - 3 * link.roundTrip);
      link.rateMeasured = true;
    }
    link_ = link;
    schedule = scheduleFetches(plan, index_, link, kRangesInFlight);
    const PathEstimate estimate =
        estimatePaths(link, schedule, index_.length, kRangesInFlight, client_.rangesPerRequest());
    const std::string why = format(
        "%v of its %v bytes held here, %v to fetch in %v parts (%v bytes of held gaps fetched "
        "with them); estimated %v from its chunks against %v whole (round trip %v ms, rate %v "
        "MB/s %v)",
        schedule.localBytes, index_.length, schedule.fetchBytes, schedule.fetches.size(),
        schedule.gapBytes, seconds(estimate.fromChunks), seconds(estimate.whole),
        static_cast<long long>(link.roundTrip * 1000 + 0.5),
        static_cast<long long>(link.rate / 1e6 + 0.5), link.rateMeasured ? "measured" : "assumed");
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

    if (std::optional<ChunkUpdate> stopped = fetchAll(schedule.fetches)) return *stopped;
    for (const AssemblyPiece& piece : schedule.locals) {
      if (std::optional<ChunkUpdate> stopped = copy(piece)) return *stopped;
    }
    sources_.clear();  // closed before the new file takes the place of one of them
    return std::nullopt;
  }

  // The new file, whole: flushed, of the index's SHA-256 (and with a key, signed), in place.
  ChunkUpdate install() {
    writer_.flushBeside().wait();
    // The disk takes the new file while the other thread ends its SHA-256: the flush that sealing
    // makes has little left to do.
    if (Result<Unit> flushed = writer_.file().flush(); !flushed.ok())
      return writeFailure(*flushed.error);
    Result<Sha256Digest> digest = writer_.finishDigest();
    if (!digest.ok()) return writeFailure(*digest.error);
    if (writer_.placed() != index_.length || digest.value != index_.sha256) {
      // Every chunk matched: the index contradicts itself, and its SHA-256 proves nothing.
      trusted_.reset();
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

  // The server's file must be of the index's length before anything is read or written for it: an
  // index of another length, however consistent, would otherwise have the path copy and write a
  // file of that length (millions of copies of one held chunk) before the SHA-256 refuses it. The
  // first byte is asked for, and the part's validator ties every later part to the same file.
  std::optional<ChunkUpdate> confirmLength() {
    if (index_.length == 0) return fallBack("its chunk index describes an empty file");
    if (trusted_) return std::nullopt;
    const FirstByteRequest::Answer& answer = firstByte_->answer();
    std::optional<ChunkUpdate> refused;
    if (answer.head && !acceptPart(*answer.head, 0, 1, refused)) return refused;
    if (answer.got > 1) return fallBack("the server sent more of " + url_ + " than its first byte");
    if (answer.outcome.kind != HttpsOutcome::Kind::Complete) {
      keepBuild_ = true;
      return fallBack(answer.outcome.error.empty() ? "the request for its first byte stopped"
                                                   : answer.outcome.error);
    }
    if (answer.got != 1) {
      return fallBack("the server's part of " + url_ + " ended before its first byte");
    }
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
    if (!isPartOf(head, from, end, index_.length)) {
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
    sources_.clear();
    logln("not building " + name_ + " from its chunks, downloading it whole:", why);
    return ChunkUpdate::FallBack;
  }

  ChunkUpdate writeFailure(const std::string& error) {
    // A full drive is left as the run found it: the kept partial goes too, and the new file below.
    if (writer_.file().full()) dropKept();
    keepBuild_ = false;
    logWriteFailure(error, name_);
    record_->writed_size = record_->received_size.load();
    return ChunkUpdate::Failed;
  }

  // Offers the chunks that an earlier build of this file (killed, cut off) left in place: each
  // chunk of the index is read at its own offset in that file and hashed, and one that matches is
  // held there, neither fetched nor written again. A torn write, or the bytes of another release,
  // match nothing, so the file needs no record. The bars show the bytes read against the length
  // read. A name that is not a regular file of its own is never opened: openBuild replaces it.
  void findBuiltChunks(ChunkFinder& finder) {
    KeptFile* built = writer_.openEarlier();
    if (!built) return;
    uint64_t end = 0;
    size_t chunks = 0;
    const uint64_t size = std::min(built->size(), index_.length);
    while (chunks < index_.chunks.size() && end + index_.chunks[chunks].length <= size) {
      end += index_.chunks[chunks].length;
      ++chunks;
    }
    if (chunks == 0) return;
    const auto source = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{Source::Kind::Built, end, KeptFile()});
    record_->total_size = static_cast<double>(end);
    record_->received_size = 0;
    record_->ended = false;
    progressChan.offer(record_);
    if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBlock);
    ChunkHasher hasher;
    size_t chunk = 0;
    uint64_t chunkStart = 0;
    for (uint64_t at = 0; at < end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, end - at));
      Result<size_t> n = built->read(at, buffer_.get(), want);
      // A file that cannot be read to its end offers the chunks read so far.
      if (!n.ok() || n.value == 0) break;
      for (size_t used = 0; used < n.value;) {
        const ChunkEntry& entry = index_.chunks[chunk];
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(n.value - used, chunkStart + entry.length - at));
        hasher.update(buffer_.get() + used, take);
        used += take;
        at += take;
        if (at == chunkStart + entry.length) {
          if (hasher.finish() == entry.hash) {
            finder.offer(source, Chunk{chunkStart, entry.length, entry.hash});
            writer_.markEarlier(chunk);
          }
          chunkStart = at;
          ++chunk;
        }
      }
      record_->received_size = static_cast<double>(at);
      progressChan.offer(record_);
    }
  }

  // The path ends without installing: the new file is kept for the next start when the link
  // failed (or the run was stopped) and it holds bytes of the new file; it goes when what was
  // received lied, when the drive is full, and when the index is gone or of another file.
  void endBuild() {
    writer_.stop();
    sources_.clear();
    writer_.end(keepBuild_);
  }

  // Up to `size` bytes of a source from offset, through what holds them now.
  Result<size_t> read(Source& source, uint64_t offset, char* buffer, size_t size) {
    switch (source.kind) {
      case Source::Kind::Built:
        return writer_.file().readAt(offset, buffer, size);
      case Source::Kind::Partial:
        if (!reopened_ || !reopened_->kept) {
          return Result<size_t>::failure("the kept partial of " + name_ + " is gone");
        }
        return reopened_->kept->read(offset, buffer, size);
      case Source::Kind::Installed:
        break;
    }
    return source.file.read(offset, buffer, size);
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
    reopened_.emplace();
    reopened_->kept = reopenKept(path_, url_, rules_, [&](const char* data, size_t size) {
      scanner.update(data, size, found);
      reopened_->sha256.update(data, size);
    });
    if (!reopened_->kept) return 0;
    const uint64_t held = reopened_->kept->held();
    if (held == 0) return 0;
    scanner.finish(found);
    const auto source = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{Source::Kind::Partial, held, KeptFile()});
    partialKept_ = true;
    for (const Chunk& c : found) finder.offer(source, c);
    return held;
  }

  // Offers the chunks of the installed file, when the partial left some to find, and writes each
  // that the new file takes where it belongs, from the bytes just read and hashed: what is written
  // is what the chunk's hash proved, whatever happens to the installed file meanwhile (a file that
  // changes, or ends early, only offers fewer chunks). The bars show the scan: the bytes read
  // against the length read. A failed write ends the path.
  std::optional<ChunkUpdate> findInstalledChunks(ChunkFinder& finder) {
    if (finder.complete()) return std::nullopt;
    Result<KeptFile> installed = KeptFile::openForReading(path_);
    if (!installed.ok()) return std::nullopt;
    const auto installedSource = static_cast<uint32_t>(sources_.size());
    sources_.push_back(Source{Source::Kind::Installed, 0, std::move(installed.value)});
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

    // The block read, after the bytes of the chunk under way when the last block ended (kept up to
    // a block's length: a longer chunk, which only an unusual index allows, is copied later).
    const size_t carried = std::min<size_t>(index_.params.maxSize, kChunkScanBlockSize);
    std::vector<char> buffer(kChunkScanBlockSize + carried);
    uint64_t bufferStart = 0;  // the installed file's offset of buffer[0]
    size_t filled = 0;
    uint64_t at = 0;
    ChunkScanner scanner(index_.params);
    std::vector<Chunk> found;
    for (bool end = false; !end && !finder.complete();) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(buffer.size() - filled, source.usable - at));
      size_t got = 0;
      if (want > 0) {
        Result<size_t> n = source.file.read(at, buffer.data() + filled, want);
        // A file that cannot be read to its end offers the chunks read so far; the chunk under
        // way may be cut short, and is not offered.
        if (!n.ok()) break;
        got = n.value;
      }
      found.clear();
      if (got == 0) {
        scanner.finish(found);
        end = true;
      } else {
        scanner.update(buffer.data() + filled, got, found);
      }
      filled += got;
      at += got;
      record_->received_size = static_cast<double>(at);
      progressChan.offer(record_);
      uint64_t chunkEnd = bufferStart;
      for (const Chunk& c : found) {
        chunkEnd = c.offset + c.length;
        const bool atHand = c.offset >= bufferStart;
        const char* bytes = atHand ? buffer.data() + (c.offset - bufferStart) : nullptr;
        std::optional<std::string> failed;
        finder.offer(installedSource, c, [&](uint64_t offset, uint32_t chunk) {
          firstByte_->start();
          if (!atHand || failed || writer_.inPlace(chunk)) return;
          failed = writer_.addScanned(offset, bytes, c.length);
          if (!failed) {
            writer_.markInPlace(chunk);
            writer_.addPlaced(c.length);
          }
        });
        if (failed) return writeFailure(*failed);
      }
      if (std::optional<std::string> failed = writer_.flushScanned()) return writeFailure(*failed);
      // The bytes of the chunk under way move to the front; beyond the room kept for them they
      // are dropped, and that chunk, found later, is copied from the file.
      const size_t used = static_cast<size_t>(std::max(chunkEnd, bufferStart) - bufferStart);
      const size_t rest = filled - used;
      if (rest <= carried) {
        std::memmove(buffer.data(), buffer.data() + used, rest);
        bufferStart += used;
        filled = rest;
      } else {
        bufferStart += filled;
        filled = 0;
      }
    }
    return std::nullopt;
  }

  // A run of chunks held here (or one chunk repeated), read back and checked as it is copied;
  // the chunks already in place (the scan wrote them, or an earlier build left them) are skipped.
  std::optional<ChunkUpdate> copy(const AssemblyPiece& piece) {
    Source& source = sources_[piece.source];
    if (piece.sourceLength == 0 || piece.sourceOffset + piece.sourceLength > source.usable) {
      return fallBack("a chunk found here lies past the end of its file");
    }
    const bool repeated = piece.sourceLength != piece.length;
    uint64_t offset = piece.offset;
    for (size_t c = piece.firstChunk; c < piece.firstChunk + piece.chunkCount;) {
      if (writer_.inPlace(c)) {
        offset += index_.chunks[c++].length;
        continue;
      }
      // The chunks from here up to the next one in place, copied as one run.
      AssemblyPiece run;
      run.offset = offset;
      run.firstChunk = c;
      for (; c < piece.firstChunk + piece.chunkCount && !writer_.inPlace(c); ++c) {
        run.length += index_.chunks[c].length;
        ++run.chunkCount;
      }
      run.sourceOffset =
          repeated ? piece.sourceOffset : piece.sourceOffset + (offset - piece.offset);
      run.sourceLength = repeated ? piece.sourceLength : run.length;
      if (std::optional<ChunkUpdate> stopped = copyRun(source, run)) return stopped;
      offset += run.length;
    }
    return std::nullopt;
  }

  std::optional<ChunkUpdate> copyRun(Source& source, const AssemblyPiece& piece) {
    if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBlock);
    ChunkChecker checker(index_, piece.firstChunk);
    for (uint64_t done = 0; done < piece.length;) {
      const uint64_t inRun = done % piece.sourceLength;
      const size_t want = static_cast<size_t>(
          std::min({uint64_t{kCopyBlock}, piece.length - done, piece.sourceLength - inRun}));
      Result<size_t> n = read(source, piece.sourceOffset + inRun, buffer_.get(), want);
      if (!n.ok()) return fallBack("a file held here could not be read again: " + *n.error);
      if (n.value == 0) return fallBack("a file held here became shorter while it was read");
      const size_t chunk = checker.chunk();
      const uint64_t inChunk = checker.inChunk();
      if (!checker.update(buffer_.get(), n.value)) {
        return fallBack("a file held here changed while it was read (chunk " +
                        std::to_string(checker.badChunk()) + ")");
      }
      if (!writer_.place(piece.offset + done, buffer_.get(), n.value, chunk, inChunk)) {
        return writeFailure(writer_.writeError());
      }
      done += n.value;
    }
    return std::nullopt;
  }

  // A part being fetched: what of it has arrived, and the check of its chunks, made when its first
  // byte comes and dropped with its last (a hasher each for the parts in flight, of the thousands
  // that a plan may hold).
  struct Fetching {
    const FetchRange* range;
    uint64_t got = 0;
    std::optional<ChunkChecker> checker;
    // Whether its answer came in the round under way.
    bool answered = false;
  };

  // The missing runs, several requests at once. A part cut goes on from where it was cut while
  // the others go on; each round of parts that failed waits as any cut download does.
  std::optional<ChunkUpdate> fetchAll(const std::vector<FetchRange>& ranges) {
    std::vector<Fetching> parts;
    parts.reserve(ranges.size());
    for (const FetchRange& r : ranges) parts.push_back(Fetching{&r, 0, std::nullopt});
    // The rest of the file in one request, once the parts left are the slower.
    std::optional<FetchRange> span;
    RangeTiming timing(link_);
    ResumeTries tries(rules_.resumeWaits);
    for (;;) {
      std::vector<size_t> open;
      std::vector<HttpsPart> asked;
      for (size_t i = 0; i < parts.size(); ++i) {
        const FetchRange& r = *parts[i].range;
        parts[i].answered = false;
        if (parts[i].got == r.length) continue;
        open.push_back(i);
        asked.push_back(HttpsPart{r.offset + parts[i].got, r.offset + r.length - 1});
      }
      if (open.empty()) return std::nullopt;
      std::optional<ChunkUpdate> stopped;
      bool switching = false;
      // Each answer and each part's end weighs the rest again; the parts stop once one request
      // for the rest is the faster.
      auto weigh = [&] {
        if (!span && !switching) switching = restInOne(parts, timing.link());
        return !switching;
      };
      timing.roundBegun();
      std::vector<HttpsOutcome> outcomes = client_.getRanges(
          url_, asked, validator_, kRangesInFlight,
          [&](size_t k, const HttpsHead& head) {
            if (!partHead(parts[open[k]], head, stopped)) return false;
            parts[open[k]].answered = true;
            timing.answer();
            return weigh();
          },
          [&](size_t k, const char* data, size_t size) {
            Fetching& part = parts[open[k]];
            if (!receive(part, data, size, stopped)) return false;
            timing.body(size);
            return part.got < part.range->length || weigh();
          });
      if (stopped) return stopped;
      if (switching) {
        parts = oneForTheRest(parts, span);
        continue;
      }
      // Cuts first: a part that found no server after another was cut counts as the same cut.
      const HttpsOutcome* failure = nullptr;
      bool again = true;
      for (bool cuts : {true, false}) {
        for (size_t k = 0; k < outcomes.size(); ++k) {
          const HttpsOutcome& o = outcomes[k];
          if ((o.kind == HttpsOutcome::Kind::ReadError) != cuts) continue;
          if (o.kind == HttpsOutcome::Kind::Complete) {
            if (parts[open[k]].got != parts[open[k]].range->length)
              return fallBack("the server's part of " + url_ + " ended early");
            continue;
          }
          if (o.kind == HttpsOutcome::Kind::Stopped) {
            keepBuild_ = true;
            return fallBack("the request stopped");
          }
          failure = &o;
          again = tries.again(o) && again;
        }
      }
      if (failure == nullptr) return std::nullopt;
      if (!again) {
        // The link failed, not the server's bytes: what came is kept for the next start.
        keepBuild_ = true;
        if (!tries.cut())
          return fallBack(failure->error.empty() ? "the request stopped" : failure->error);
        logDownloadFailure(failure->error, name_);
        return ChunkUpdate::Failed;
      }
      tries.wait();
    }
  }

  // Whether the parts left, by what the requests so far took, are slower than one request for the
  // bytes from the first not received to the end of the last; if so, one line says why.
  bool restInOne(const std::vector<Fetching>& parts, const LinkMeasure& link) {
    size_t waiting = 0;
    size_t left = 0;
    uint64_t rest = 0;
    const Fetching* first = nullptr;
    const Fetching* last = nullptr;
    for (const Fetching& p : parts) {
      if (p.got == p.range->length) continue;
      if (!first) first = &p;
      last = &p;
      ++left;
      rest += p.range->length - p.got;
      if (!p.answered) ++waiting;
    }
    if (!first || waiting == 0) return false;
    const uint64_t from = first->range->offset + first->got;
    const uint64_t end = last->range->offset + last->range->length;
    const RestEstimate e =
        estimateRest(link, waiting, rest, end - from, kRangesInFlight, client_.rangesPerRequest());
    if (!e.oneFaster) return false;
    logln(format(
        "fetching the rest of %v in one request, the faster now: its requests take %v ms, and "
        "the %v parts left (%v bytes) would take %v against %v for bytes %v to %v at once",
        name_, static_cast<long long>(link.roundTrip * 1000 + 0.5), left, rest,
        seconds(e.fromParts), seconds(e.inOne), from, end - 1));
    return true;
  }

  // The parts left become one, from the first byte not received to the end of the last part: the
  // first part's bytes and its chunk under way go on as they are; the chunks in place (fetched
  // whole, held, or left by an earlier build) are not written again, and what the other parts
  // had of a chunk under way is.
  std::vector<Fetching> oneForTheRest(std::vector<Fetching>& parts,
                                      std::optional<FetchRange>& span) {
    Fetching* first = nullptr;
    const Fetching* last = nullptr;
    for (Fetching& p : parts) {
      if (p.got == p.range->length) continue;
      if (!first) {
        first = &p;
      } else if (p.checker && !writer_.inPlace(p.checker->chunk())) {
        writer_.unplace(p.checker->inChunk());
      }
      last = &p;
    }
    const FetchRange& a = *first->range;
    const FetchRange& b = *last->range;
    span = FetchRange{a.offset, b.offset + b.length - a.offset, a.firstChunk,
                      b.firstChunk + b.chunkCount - a.firstChunk};
    std::vector<Fetching> one;
    one.push_back(Fetching{&*span, first->got, std::move(first->checker)});
    return one;
  }

  bool partHead(const Fetching& part, const HttpsHead& head, std::optional<ChunkUpdate>& stopped) {
    if (stopped) return false;
    const FetchRange& r = *part.range;
    return acceptPart(head, r.offset + part.got, r.offset + r.length, stopped);
  }

  // A piece of a part: checked against the index as each chunk's last byte arrives, and written
  // where it belongs.
  bool receive(Fetching& part, const char* data, size_t size, std::optional<ChunkUpdate>& stopped) {
    if (stopped) return false;
    const FetchRange& r = *part.range;
    if (size > r.length - part.got) {
      stopped = fallBack("the server sent more of " + url_ + " than was asked for");
      return false;
    }
    if (!part.checker) part.checker.emplace(index_, r.firstChunk);
    const size_t chunk = part.checker->chunk();
    const uint64_t inChunk = part.checker->inChunk();
    if (!part.checker->update(data, size)) {
      trusted_.reset();
      stopped = fallBack(
          format("chunk %v of %v does not match the index", part.checker->badChunk(), url_));
      return false;
    }
    if (!writer_.place(r.offset + part.got, data, size, chunk, inChunk)) {
      stopped = writeFailure(writer_.writeError());
      return false;
    }
    // The chunks that these bytes completed are in place for good.
    for (size_t c = chunk; c < part.checker->chunk(); ++c) writer_.markInPlace(c);
    part.got += size;
    // Its hasher goes with its last byte: the hashers alive are those of the parts under way, not
    // one for every part of the plan.
    if (part.got == r.length) part.checker.reset();
    return true;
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
  // Whether the new file is kept, should the path end without installing.
  bool keepBuild_ = false;
  std::shared_ptr<VerifUpdate> record_ = std::make_shared<VerifUpdate>();
  NewFileWriter writer_{index_, path_, chunkBuildPath(path_), name_, record_};
  std::unique_ptr<char[]> buffer_;
  std::string validator_;
  std::optional<Sha256Digest> trusted_;
  bool partialKept_ = false;
  // The link as measured before the parts are fetched, and what the index's request showed.
  LinkMeasure link_;
  double indexSeconds_ = 0;
  uint64_t indexBytes_ = 0;
  // Made when the index is known; ended before the build is.
  std::optional<FirstByteRequest> firstByte_;
};

}  // namespace

std::string chunkBuildPath(const std::string& target) {
  return target + ".chunked";
}

void dropChunkBuild(const std::string& target) {
  removeKeptFile(chunkBuildPath(target));
}

FetchSchedule scheduleFetches(const AssemblyPlan& plan, const ChunkIndex& index,
                              const LinkMeasure& link, size_t inFlight) {
  inFlight = std::max<size_t>(inFlight, 1);
  const uint64_t gapBound =
      link.roundTrip > 0 ? std::min(kMaxGap, static_cast<uint64_t>(link.rate * link.roundTrip /
                                                                   static_cast<double>(inFlight)))
                         : kMaxGap;
  FetchSchedule schedule;
  std::vector<FetchRange> runs;
  bool lastFetched = false;
  const std::vector<AssemblyPiece>& pieces = plan.pieces;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const AssemblyPiece& p = pieces[i];
    const bool gap = p.local && i > 0 && i + 1 < pieces.size() && !pieces[i - 1].local &&
                     !pieces[i + 1].local && p.length < gapBound;
    if (p.local && !gap) {
      schedule.locals.push_back(p);
      schedule.localBytes += p.length;
      lastFetched = false;
      continue;
    }
    if (gap) schedule.gapBytes += p.length;
    schedule.fetchBytes += p.length;
    if (lastFetched) {
      runs.back().length += p.length;
      runs.back().chunkCount += p.chunkCount;
    } else {
      runs.push_back(FetchRange{p.offset, p.length, p.firstChunk, p.chunkCount});
    }
    lastFetched = true;
  }
  const uint64_t share = (schedule.fetchBytes + inFlight - 1) / inFlight;
  const uint64_t target = std::max(share, kMinPart);
  for (const FetchRange& run : runs) {
    if (run.length <= target) {
      schedule.fetches.push_back(run);
      continue;
    }
    FetchRange part{run.offset, 0, run.firstChunk, 0};
    for (size_t c = run.firstChunk; c < run.firstChunk + run.chunkCount; ++c) {
      const uint32_t length = index.chunks[c].length;
      if (part.chunkCount > 0 && part.length + length > target) {
        schedule.fetches.push_back(part);
        part = FetchRange{part.offset + part.length, 0, c, 0};
      }
      part.length += length;
      ++part.chunkCount;
    }
    if (part.chunkCount > 0) schedule.fetches.push_back(part);
  }
  return schedule;
}

PathEstimate estimatePaths(const LinkMeasure& link, const FetchSchedule& schedule, uint64_t length,
                           size_t inFlight, size_t rangesPerRequest) {
  PathEstimate e;
  const double rate = link.rate > 0 ? link.rate : kAssumedRate;
  inFlight = std::max<size_t>(inFlight, 1);
  const size_t parts = schedule.fetches.size();
  const size_t perRequest = std::clamp<size_t>((parts + inFlight - 1) / inFlight, 1,
                                               std::max<size_t>(rangesPerRequest, 1));
  const double requests = static_cast<double>((parts + perRequest - 1) / perRequest);
  const double rounds = parts == 0 ? 0 : std::max(1.0, requests / static_cast<double>(inFlight));
  e.fromChunks = link.roundTrip * rounds + static_cast<double>(schedule.fetchBytes) / rate +
                 static_cast<double>(schedule.localBytes) / kLocalRate;
  e.whole = link.roundTrip + static_cast<double>(length) / rate;
  e.chunksFaster = e.fromChunks < e.whole;
  return e;
}

RestEstimate estimateRest(const LinkMeasure& link, size_t partsWaiting, uint64_t restBytes,
                          uint64_t spanBytes, size_t inFlight, size_t rangesPerRequest) {
  RestEstimate e;
  const double rate = link.rate > 0 ? link.rate : kAssumedRate;
  FetchSchedule waiting;
  waiting.fetches.resize(partsWaiting);
  const PathEstimate rounds = estimatePaths(link, waiting, 0, inFlight, rangesPerRequest);
  e.fromParts =
      std::max(0.0, rounds.fromChunks - link.roundTrip) + static_cast<double>(restBytes) / rate;
  e.inOne = link.roundTrip + static_cast<double>(spanBytes) / rate;
  e.oneFaster = e.inOne < e.fromParts;
  return e;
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
