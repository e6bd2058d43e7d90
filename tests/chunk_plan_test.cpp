// The plan of a build from chunks, as tables: which held gaps are fetched with the runs around
// them, how a long run is cut into parts, which path the estimate takes and when the rest goes in
// one request, and the new file's bytes in place as they are written out of order. No server: the
// builds themselves are in chunk_update_test.cpp.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "formats/chunk_index.h"
#include "update/chunk_update.h"
#include "update/placed_ranges.h"

namespace {

// A plan of pieces of the given lengths (local or not), one chunk each but where chunks say.
struct PlannedRun {
  uint64_t length;
  bool local;
  size_t chunks = 1;
};

std::pair<quill::AssemblyPlan, quill::ChunkIndex> planOf(const std::vector<PlannedRun>& runs) {
  quill::AssemblyPlan plan;
  quill::ChunkIndex index;
  uint64_t offset = 0;
  for (const PlannedRun& run : runs) {
    quill::AssemblyPiece piece;
    piece.offset = offset;
    piece.length = run.length;
    piece.firstChunk = index.chunks.size();
    piece.chunkCount = run.chunks;
    piece.local = run.local;
    piece.sourceLength = run.length;
    for (size_t c = 0; c < run.chunks; ++c) {
      index.chunks.push_back({static_cast<uint32_t>(run.length / run.chunks), 0});
    }
    plan.pieces.push_back(piece);
    offset += run.length;
  }
  index.length = offset;
  return {plan, index};
}

// Ranges written in a given order: how far the bytes run unbroken from the first, and the runs
// left after holes, after the last of them.
TEST(ChunkPlan, PlacedRangesJoinTheUnbrokenRunOnceTheirHoleIsFilled) {
  using Runs = std::map<uint64_t, uint64_t>;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> added;  // offset, size
    uint64_t unbroken;
    Runs afterHoles;
    // Whether the last one made the unbroken run grow.
    bool grew;
  };
  const Case cases[] = {
      {"in order", {{0, 10}, {10, 5}}, 15, {}, true},
      {"a hole", {{0, 10}, {20, 5}}, 10, {{20, 25}}, false},
      {"the hole filled", {{0, 10}, {20, 5}, {10, 10}}, 25, {}, true},
      {"touching runs after a hole fold into one",
       {{20, 5}, {25, 5}, {40, 1}},
       0,
       {{20, 30}, {40, 41}},
       false},
      {"overlapping runs fold into one", {{20, 10}, {25, 10}}, 0, {{20, 35}}, false},
      {"a run that bridges two", {{10, 5}, {20, 5}, {14, 7}}, 0, {{10, 25}}, false},
      {"written again inside the unbroken run", {{0, 10}, {2, 3}}, 10, {}, false},
      {"overlapping the unbroken run's end", {{0, 10}, {5, 10}}, 15, {}, true},
      {"the first byte last joins everything", {{30, 10}, {10, 20}, {0, 10}}, 40, {}, true},
      {"an empty range changes nothing", {{0, 10}, {10, 0}}, 10, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quill::PlacedRanges placed;
    bool grew = false;
    for (const auto& [offset, size] : c.added) grew = placed.add(offset, size);
    EXPECT_EQ(placed.unbroken(), c.unbroken);
    EXPECT_EQ(placed.afterHoles(), c.afterHoles);
    EXPECT_EQ(grew, c.grew);
  }
}

// The rest of a build against one request for it, by the round trip that the requests took: the
// parts still waiting for an answer cost a round trip per round of requests beyond the one under
// way, and their bytes; the one request costs a round trip and every byte from the first not yet
// received to the end of the last part. A tie goes on with the parts.
TEST(ChunkPlan, TheRestGoesInOneRequestWhenThePartsLeftAreTheSlower) {
  constexpr uint64_t M = 1000 * 1000;
  struct Case {
    const char* name;
    double roundTrip;
    size_t waiting;
    uint64_t rest, span;
    size_t perRequest;
    bool one;
  };
  const Case cases[] = {
      {"a second a request, 40 parts left", 1.0, 40, 2 * M, 20 * M, 1, true},
      {"a second a request, one round left", 1.0, 8, 2 * M, 4 * M, 1, false},
      {"64 a request: one round for them all", 1.0, 400, 2 * M, 200 * M, 64, false},
      {"100 ms, 900 parts left one a request", 0.1, 900, 50 * M, 250 * M, 1, false},
      {"100 ms, 900 parts left, little to gain", 0.1, 900, 50 * M, 60 * M, 1, true},
      {"nothing waiting", 1.0, 0, 2 * M, 3 * M, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quill::LinkMeasure link;
    link.roundTrip = c.roundTrip;
    const quill::RestEstimate e =
        quill::estimateRest(link, c.waiting, c.rest, c.span, 8, c.perRequest);
    EXPECT_EQ(e.oneFaster, c.one) << e.fromParts << " s against " << e.inOne << " s";
  }
}

}  // namespace

// Held gaps are fetched with the runs around them when they cost less than the round trip that
// another request adds, shared by the requests in flight (at 20 ms and 12.5 MB/s with 8 in flight:
// 31,250 bytes), and are at most 64 KiB long (the bound too before a round trip is measured). A
// long run is cut at chunk boundaries into parts that keep every request busy, none shorter than 2
// MiB.
TEST(ChunkPlan, HeldGapsAreFetchedWhenTheyCostLessThanARoundTrip) {
  constexpr uint64_t K = 1024;
  constexpr uint64_t M = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<PlannedRun> runs;
    double roundTrip;
    size_t fetches;
    uint64_t gapBytes;
    uint64_t localBytes;
  };
  const Case cases[] = {
      {"a short gap merged, a long one not",
       {{100 * K, false}, {40 * K, true}, {50 * K, false}, {500 * K, true}, {20 * K, false}},
       0.1,
       2,
       40 * K,
       500 * K},
      // At 100 ms, a round trip shared by 8 requests is worth 156,250 bytes; a gap is at most
      // 64 KiB all the same.
      {"no gap longer than 64 KiB",
       {{10 * K, false}, {100 * K, true}, {10 * K, false}},
       0.1,
       2,
       0,
       100 * K},
      {"at 20 ms, 31,250 bytes",
       {{10 * K, false}, {30 * K, true}, {10 * K, false}, {31 * K, true}, {10 * K, false}},
       0.02,
       2,
       30 * K,
       31 * K},
      {"a gap at the ends is no gap",
       {{100 * K, true}, {50 * K, false}, {10 * K, true}},
       0.1,
       1,
       0,
       110 * K},
      {"two held runs side by side are no gap",
       {{10 * K, false}, {10 * K, true}, {10 * K, true}, {10 * K, false}},
       0.1,
       2,
       0,
       20 * K},
      {"on loopback nothing is merged",
       {{10 * K, false}, {1 * K, true}, {10 * K, false}},
       0.0001,
       2,
       0,
       1 * K},
      {"unmeasured: up to 64 KiB",
       {{10 * K, false}, {60 * K, true}, {10 * K, false}, {70 * K, true}, {10 * K, false}},
       0,
       2,
       60 * K,
       70 * K},
      // 64 MiB to fetch: eight parts of 8 MiB.
      {"one long run spread", {{1 * M, true}, {64 * M, false, 64}}, 0.1, 8, 0, 1 * M},
      // 5 MiB: parts of 2 MiB at least.
      {"a short run is not cut below 2 MiB", {{5 * M, false, 5}, {1 * M, true}}, 0.1, 3, 0, 1 * M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plan, index] = planOf(c.runs);
    quill::LinkMeasure link;
    link.roundTrip = c.roundTrip;
    const quill::FetchSchedule s = quill::scheduleFetches(plan, index, link, 8);
    EXPECT_EQ(s.fetches.size(), c.fetches);
    EXPECT_EQ(s.gapBytes, c.gapBytes);
    EXPECT_EQ(s.localBytes, c.localBytes);
    EXPECT_EQ(s.localBytes + s.fetchBytes, index.length);
    // The parts and the local runs tile the file, each part whole chunks that it names.
    uint64_t covered = s.localBytes;
    for (const quill::FetchRange& f : s.fetches) {
      covered += f.length;
      uint64_t chunkBytes = 0;
      for (size_t k = f.firstChunk; k < f.firstChunk + f.chunkCount; ++k)
        chunkBytes += index.chunks[k].length;
      EXPECT_EQ(chunkBytes, f.length);
    }
    EXPECT_EQ(covered, index.length);
  }
}

// The estimate: a round trip per round of requests in flight (each carrying one part, or several
// when the client asks for several in one request), the bytes fetched at the link's rate (12.5 MB/s
// until measured), the bytes held at 200 MB/s; the build from chunks is taken when it is the
// faster; a tie goes to the whole download.
TEST(ChunkPlan, TheEstimateTakesTheFasterPath) {
  constexpr uint64_t M = 1000 * 1000;
  struct Case {
    const char* name;
    double roundTrip;
    uint64_t fetch, local;
    size_t parts;
    bool chunks;
  };
  const Case cases[] = {
      {"64 edits of 64 MB at 100 ms", 0.1, 4 * M, 60 * M, 64, true},
      {"1,000 edits of 256 MB at 100 ms", 0.1, 52 * M, 204 * M, 959, true},
      {"half held on loopback", 0.0005, 2 * M, 2 * M, 1, true},
      {"a little held at 100 ms, in one round", 0.1, 4 * M, M / 2, 1, true},
      {"nothing held once the gaps are fetched: a tie", 0.1, 4 * M, 0, 3, false},
      {"a little held in many parts", 0.05, 10 * M, 2 * M, 64, false},
      {"nothing to fetch", 0.1, 0, 64 * M, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quill::FetchSchedule s;
    s.fetchBytes = c.fetch;
    s.localBytes = c.local;
    s.fetches.resize(c.parts);
    quill::LinkMeasure link;
    link.roundTrip = c.roundTrip;
    const quill::PathEstimate e = quill::estimatePaths(link, s, c.fetch + c.local, 8);
    EXPECT_EQ(e.chunksFaster, c.chunks) << e.fromChunks << " s against " << e.whole << " s";
  }

  // 2,000 edits of 256 MB at 100 ms: one range a request costs 225 rounds of round trips, more than
  // the whole download; 16 a request, 113 requests in about 14 rounds.
  quill::FetchSchedule s;
  s.fetchBytes = 110 * M;
  s.localBytes = 146 * M;
  s.fetches.resize(1800);
  quill::LinkMeasure link;
  link.roundTrip = 0.1;
  const quill::PathEstimate one = quill::estimatePaths(link, s, 256 * M, 8, 1);
  const quill::PathEstimate several = quill::estimatePaths(link, s, 256 * M, 8, 16);
  EXPECT_FALSE(one.chunksFaster) << one.fromChunks << " s against " << one.whole << " s";
  EXPECT_TRUE(several.chunksFaster) << several.fromChunks << " s against " << several.whole << " s";
  EXPECT_NEAR(one.fromChunks - several.fromChunks, (225 - 113 / 8.0) * 0.1, 1e-9);
}
