// The pure pieces of a build from chunks: the bytes of the new file in place as they are written
// out of order, and the rest of a build weighed again as its requests are timed.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "update/chunk_update.h"
#include "update/placed_ranges.h"

namespace {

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
