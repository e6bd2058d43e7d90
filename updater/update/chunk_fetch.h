#pragma once
// The parts of a build from chunks that are not held here, fetched with Range requests several at
// once (chunk_update.h, step 3): each written where it belongs as it arrives and its chunks checked
// against the index, a part cut going on from where it was cut, and the parts left becoming one
// request once that is the faster.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/chunk_index.h"
#include "net/https_client.h"
#include "update/chunk_schedule.h"
#include "update/chunk_writer.h"

namespace quill {

// Checks bytes given in pieces against consecutive chunks of the index, from a first one on.
class ChunkChecker {
 public:
  ChunkChecker(const ChunkIndex& index, size_t firstChunk) : index_(index), chunk_(firstChunk) {}

  // False when a chunk that these bytes complete does not match its hash; badChunk() is then it.
  // The bytes given must not run past the index's last chunk.
  bool update(const char* data, size_t size);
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

// What a fetch leaves to the build it fetches for: judging an answer's head, and the ways the
// path ends.
class FetchHost {
 public:
  // Whether an answer's head is bytes [from, end) of the file and of the version of the parts
  // before; else why not, in refused.
  virtual bool acceptPart(const HttpsHead& head, uint64_t from, uint64_t end,
                          std::optional<ChunkUpdate>& refused) = 0;
  virtual ChunkUpdate fallBack(const std::string& why) = 0;
  virtual ChunkUpdate writeFailure(const std::string& error) = 0;
  // A chunk from the server contradicts the index: its SHA-256 proves nothing.
  virtual void distrustIndex() = 0;
  // The link failed, not the server's bytes: what came is kept for the next start.
  virtual void keepBuild() = 0;

 protected:
  ~FetchHost() = default;
};

class RangeFetcher {
 public:
  // validator: the one that the parts must share (If-Range), as the host's acceptPart keeps it.
  RangeFetcher(HttpsClient& client, const std::string& url, const std::string& name,
               const ChunkIndex& index, const std::vector<std::chrono::milliseconds>& resumeWaits,
               const std::string& validator, NewFileWriter& writer, FetchHost& host)
      : client_(client),
        url_(url),
        name_(name),
        index_(index),
        resumeWaits_(resumeWaits),
        validator_(validator),
        writer_(writer),
        host_(host) {}

  // The missing runs, several requests at once, over a link as measured before them; what ended
  // the path, if anything did.
  std::optional<ChunkUpdate> fetchAll(const std::vector<FetchRange>& ranges,
                                      const LinkMeasure& link);

 private:
  // A part being fetched: what of it has arrived, and the check of its chunks, made when its
  // first byte comes and dropped with its last (a hasher each for the parts in flight, of the
  // thousands that a plan may hold).
  struct Fetching {
    const FetchRange* range;
    uint64_t got = 0;
    std::optional<ChunkChecker> checker;
    // Whether its answer came in the round under way.
    bool answered = false;
  };

  bool restInOne(const std::vector<Fetching>& parts, const LinkMeasure& link);
  std::vector<Fetching> oneForTheRest(std::vector<Fetching>& parts,
                                      std::optional<FetchRange>& span);
  bool partHead(const Fetching& part, const HttpsHead& head, std::optional<ChunkUpdate>& stopped);
  bool receive(Fetching& part, const char* data, size_t size, std::optional<ChunkUpdate>& stopped);

  HttpsClient& client_;
  const std::string& url_;
  const std::string& name_;
  const ChunkIndex& index_;
  const std::vector<std::chrono::milliseconds>& resumeWaits_;
  const std::string& validator_;
  NewFileWriter& writer_;
  FetchHost& host_;
};

}  // namespace quill
