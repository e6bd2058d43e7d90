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
//   3. The file's first byte is asked for, on a thread of its own from the moment something is
//      held (during the scan): the server's file must be of the index's length, and the request's
//      time is the link's round trip. Held gaps between missing runs that cost less than a round
//      trip are fetched with them, long runs are cut into parts (scheduleFetches), and the job
//      estimates both paths (estimatePaths): when the whole download is the faster, one line says
//      so and it follows (the chunks already written stay in <name>.exe.chunked for a later
//      start). Else what the scan wrote is flushed to the disk on another thread while the parts
//      are fetched kRangesInFlight at once (HttpsClient::getRanges, with If-Range naming the
//      validator of the first byte's answer), each written where it belongs as it arrives (but
//      for chunks already in place) and each of its chunks checked against the index as its last
//      byte arrives; then the chunks held in the partial or the earlier build and not yet in place
//      are read, hashed again and copied. Each answer and each part's end weighs the rest again
//      from what the requests took so far (estimateRest): once the parts left would take longer
//      than one request for the bytes from the first not yet received to the end of the last
//      part, one line says so, the parts stop, and that request follows (the chunks already in
//      place are neither lost nor written again). The disk's flush goes on while the other thread
//      ends the SHA-256. A part is accepted only as a 206 whose Content-Range is exactly the bytes
//      asked for, of a file of the index's length (isPartOf).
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
#include "update/chunk_schedule.h"
#include "update/replacement.h"

namespace quill {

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
