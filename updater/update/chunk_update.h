#pragma once
// Building a component's new file from the chunks already held here, when the release has chunk
// indexes (chunk_index.h): the installed build and a kept partial of the new file (partial.h) are
// read with the index's chunking, the chunks of the new file found in them are copied, and only
// the others are fetched, with Range requests on the component's own file.
//
// The steps, each of which may end the path:
//   1. <name>.exe.chunks is fetched (at most kMaxChunkIndexSize bytes) and decoded; with a release
//      key, the index's SHA-256 of the whole file must be the one that the release signed, before
//      anything else is fetched.
//   2. What an earlier build left in <name>.exe.chunked is checked chunk by chunk, each at its own
//      offset (the bars show the bytes read against the length read): a chunk that matches stays
//      in place, neither fetched nor written again. Then the partial is scanned; then the new file
//      is opened (the earlier build's file itself, or a new <name>.exe.chunked) and the installed
//      file is scanned once (the bars show the bytes of it read against its length; it is read no
//      further than twice the new file's length, nor once every chunk is found): each of its
//      chunks that the new file takes is written where it belongs from the bytes just read and
//      hashed, so the installed file is read once and what is written is what its chunk hash
//      proved, whatever happens to the file meanwhile. From the moment the new file is open, a
//      thread of its own takes its SHA-256 in file order, reading back (from the system's cache)
//      each byte once every byte before it is in place; bytes in place are never written again.
//      When none of the new file's chunks is held here, the whole download (which may be resumed,
//      and is one request) is the better path.
//   3. The file's first byte is asked for: the server's file must be of the index's length, and
//      the request's time is the link's round trip. Held gaps between missing runs that cost less
//      than a round trip are fetched with them, long runs are cut into parts (scheduleFetches),
//      and the job estimates both paths (estimatePaths): when the whole download is the faster,
//      one line says so and it follows (the chunks already written stay in <name>.exe.chunked
//      for a later start). Else the parts are fetched kRangesInFlight at once
//      (HttpsClient::getRanges, with If-Range naming the validator of the first byte's answer),
//      each written where it belongs as it arrives (but for chunks already in place) and each of
//      its chunks checked against the index as its last byte arrives; then the chunks held in the
//      partial or the earlier build and not yet in place are read, hashed again and copied. The
//      disk's flush goes on while the other thread ends the SHA-256. A part is accepted only as a
//      206 whose Content-Range is exactly the bytes asked for, of a file of the index's length.
//   4. The whole file must have the index's length and SHA-256; then it passes the rules of any
//      download (the signature, the new updater's --version) and takes the component's place.
// A missing or invalid index, a part that is not the one asked for (a 200, another range, another
// validator), a chunk that does not match, or a built file that does not, falls back to the whole
// download: one log line says why; the parts still under way stop. A part cut after its first byte
// goes on from there after each of the rules' waits (ResumeTries, as any download), while the
// others go on, and fails the job when the last try fails. When the path ends without installing,
// <name>.exe.chunked is kept for the next start if the link failed or the run was stopped (a killed
// run leaves it as it is), and removed when bytes from the server lied, the drive is full, or the
// index is missing or of another file; the job removes it once the component is installed. The
// memory taken is a few words per chunk of the index, whatever the size of the files, one block
// for the scan and one for the SHA-256 thread, and a chunk hasher for each part in flight.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/chunk_index.h"
#include "formats/signature.h"
#include "net/https_client.h"
#include "update/replacement.h"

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

enum class ChunkUpdate {
  Installed,  // the new file is in place
  Failed,     // a failure that the whole download would meet too: logged, nothing replaced
  FallBack,   // the path could not be used (logged): the whole download is next
};

// The path for the component named `name` (its file at path, downloaded from url). With a key,
// signedDigest checks the index's SHA-256 of the file before anything else is fetched, and the
// built file's. rules are those of its whole download:
// announcedVersion, resumeWaits and check serve here too (the signature is checked here on the
// file's digest, so accept is not called). The kept partial is read once: its bytes go to
// rules.onPiece (onRestart when it is found wanting after some were given) and into reopened's
// SHA-256, and reopened holds it, still open, for the whole download should this path fall back;
// without reopened, the path ended before it looked for the partial.
//
// With indexDigest, it is given the SHA-256 that the index announced once the index is known to be
// of the server's file (read, signed with a key, and of the length that the server gives the
// file), unless a part from the server or the file built from its chunks contradicted it: the
// whole download that follows a fall-back must then have it. The length is confirmed (one request
// for the file's first byte) before anything is built, and before a fall-back when a kept partial
// of the file would be resumed by the whole download.
//
// A file of the index's length that does not fit in the free space of the drive is not built: one
// line says so, and the path fails (or falls back when the whole download, going on from the kept
// partial, would fit). A write that finds the drive full drops the kept partial as well.
// The file that a build from chunks is written into, beside the component (<name>.exe.chunked):
// it outlives a run that ends before the file is whole, and the next start reuses the chunks that
// it finds there at their own places.
std::string chunkBuildPath(const std::string& target);
// Removes target's earlier build from chunks (the name itself, never what a link leads to).
void dropChunkBuild(const std::string& target);

ChunkUpdate replaceFromChunks(HttpsClient& client, const std::string& path, const std::string& url,
                              const std::string& name, const ReplacementRules& rules,
                              const DigestCheck& signedDigest,
                              std::optional<ReopenedPartial>& reopened,
                              std::optional<Sha256Digest>* indexDigest = nullptr);

}  // namespace quill
