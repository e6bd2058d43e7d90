#pragma once
// How a build from chunks is carried out over a link (chunk_update.h): the requests for the runs
// that are not held here, the estimates that choose between it and the whole download, and what
// each of its steps comes to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/chunk_index.h"
#include "net/https_client.h"

namespace quill {

// The requests for missing runs under way at once.
inline constexpr size_t kRangesInFlight = kMaxConnectionsPerOrigin;
// The rate taken for the link until one is measured: 100 Mbit/s, a common player's link.
inline constexpr double kAssumedRate = 12.5e6;
// The rate taken for copying what is held here (read, checked, written): a modest disk's.
inline constexpr double kLocalRate = 200e6;
// The least of a body that tells the link's rate beside its round trips.
inline constexpr uint64_t kMeasurableBytes = 1024 * 1024;
// The longest held gap fetched with the runs around it, and the bound before a round trip is
// measured: a merged gap costs its bytes for certain, at the server and every cache on the way,
// while the round trip it saves is an estimate (on a busy server, mostly the server's own delay).
inline constexpr uint64_t kMaxGap = 64 * 1024;
// The least length that a run is cut down to when it is spread over the requests in flight: a part
// much shorter spends its time on its round trip.
inline constexpr uint64_t kMinPart = 2 * 1024 * 1024;

// What the job has measured of its link to the server when it weighs its paths.
struct LinkMeasure {
  double roundTrip = 0;        // seconds; 0: not measured
  double rate = kAssumedRate;  // bytes per second
  bool rateMeasured = false;
};

// Consecutive chunks of the new file fetched with one request.
struct FetchRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  size_t firstChunk = 0;
  size_t chunkCount = 0;
};

// A plan as it is carried out: the local runs to copy, and the requests for the rest.
struct FetchSchedule {
  std::vector<AssemblyPiece> locals;
  std::vector<FetchRange> fetches;
  uint64_t localBytes = 0;
  uint64_t fetchBytes = 0;
  // Bytes held here that are fetched all the same, as a gap between two missing runs.
  uint64_t gapBytes = 0;
};

// The requests for a plan's missing runs over a link: a held gap between two missing runs is
// fetched with them when it costs less than another request (its bytes take less than the round
// trip that the request would add, shared by the requests in flight, and it is at most kMaxGap
// long); its bytes are checked against
// their chunks' hashes as any fetched chunk. A run longer than a fair share of the bytes to fetch
// (and than kMinPart) is cut, at chunk boundaries, into parts that keep every request busy.
FetchSchedule scheduleFetches(const AssemblyPlan& plan, const ChunkIndex& index,
                              const LinkMeasure& link, size_t inFlight);

struct PathEstimate {
  double fromChunks = 0;  // seconds
  double whole = 0;
  // Whether the build from chunks is estimated faster; a tie goes to the whole download, which is
  // one request that a later run goes on with. No margin beyond: the round trip measured is the
  // server's delay too, and on a busy server a margin of it would turn away plans that win.
  bool chunksFaster = false;
};

// How long the build from chunks and the whole download of a file of `length` bytes would take: a
// round trip per round of requests in flight (each request carrying up to rangesPerRequest of the
// parts, shared among the requests in flight, as HttpsClient::getRanges asks for them), the bytes
// fetched at the link's rate, and the bytes held here at kLocalRate; the whole file is one request.
PathEstimate estimatePaths(const LinkMeasure& link, const FetchSchedule& schedule, uint64_t length,
                           size_t inFlight, size_t rangesPerRequest = 1);

// The rest of a build weighed again during its fetches, from what its requests have shown of the
// link (link.roundTrip: the time a request took to its answer, the server's delay included):
// `partsWaiting` parts still without an answer, `restBytes` bytes of the parts still to come,
// against the bytes from the first byte not yet received to the end of the last part asked for
// in one request (`spanBytes`). The round under way is paid already.
struct RestEstimate {
  double fromParts = 0;  // seconds
  double inOne = 0;
  // Whether one request for the rest is estimated faster; a tie goes on with the parts.
  bool oneFaster = false;
};
RestEstimate estimateRest(const LinkMeasure& link, size_t partsWaiting, uint64_t restBytes,
                          uint64_t spanBytes, size_t inFlight, size_t rangesPerRequest);

// Seconds as the log lines of a build give them ("1.25 s").
std::string secondsText(double s);
// What a build's choice of path weighed, as its log line gives it.
std::string describePaths(const FetchSchedule& schedule, uint64_t length,
                          const PathEstimate& estimate, const LinkMeasure& link);

enum class ChunkUpdate {
  Installed,  // the new file is in place
  Failed,     // a failure that the whole download would meet too: logged, nothing replaced
  FallBack,   // the path could not be used (logged): the whole download is next
};

}  // namespace quill
