/*
 * Turns an assembly plan into the copies and requests that carry it out, and prices them in
 * seconds against one whole download. The schedule comes first, since the estimate works from its
 * byte totals and its number of parts; weighing the rest of a running build reuses that same count
 * of rounds. Nothing is kept between calls.
 */
#include "update/chunk_schedule.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"

namespace quill {

std::string secondsText(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

std::string describePaths(const FetchSchedule& schedule, uint64_t length,
                          const PathEstimate& estimate, const LinkMeasure& link) {
  // Adding 0.5 before the cast rounds to the nearest whole number: a rate of 12.5e6 shows as 13
  // MB/s.
  return format(
      "%v of its %v bytes held here, %v to fetch in %v parts (%v bytes of held gaps fetched "
      "with them); estimated %v from its chunks against %v whole (round trip %v ms, rate %v "
      "MB/s %v)",
      schedule.localBytes, length, schedule.fetchBytes, schedule.fetches.size(), schedule.gapBytes,
      secondsText(estimate.fromChunks), secondsText(estimate.whole),
      static_cast<long long>(link.roundTrip * 1000 + 0.5),
      static_cast<long long>(link.rate / 1e6 + 0.5), link.rateMeasured ? "measured" : "assumed");
}

FetchSchedule scheduleFetches(const AssemblyPlan& plan, const ChunkIndex& index,
                              const LinkMeasure& link, size_t inFlight) {
  inFlight = std::max<size_t>(inFlight, 1);
  // At 12.5e6 bytes per second, a 20 ms round trip and 8 requests in flight, the bound is 250000 /
  // 8 = 31250 bytes. An unmeasured round trip of 0 would make it 0 and merge no gap, hence the
  // separate case.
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
    // Neighbouring fetched pieces, gaps included, grow one run; a copied piece between them ends
    // it.
    if (lastFetched) {
      runs.back().length += p.length;
      runs.back().chunkCount += p.chunkCount;
    } else {
      runs.push_back(FetchRange{p.offset, p.length, p.firstChunk, p.chunkCount});
    }
    lastFetched = true;
  }
  // With 8 in flight, 40 MiB gives parts of 5 MiB, while 8 MiB gives a share of 1 MiB that
  // kMinPart raises to 2 MiB.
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
      // The count check keeps an empty part from being pushed when a single chunk is longer than
      // the target; that chunk becomes a part by itself.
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
  // 40 parts, 8 in flight and 4 ranges per request: 5 each, clamped to 4, so 10 requests and 1.25
  // rounds. The lower clamp of 1 prevents a division by zero when there are no parts.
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
  // Only the number of parts is set, so with zero bytes the estimate is round trips alone.
  FetchSchedule waiting;
  waiting.fetches.resize(partsWaiting);
  const PathEstimate rounds = estimatePaths(link, waiting, 0, inFlight, rangesPerRequest);
  // 16 parts waiting, 8 in flight, one range per request and 50 ms make 100 ms, of which 50 ms
  // remain. With none waiting the difference is negative, so it is held at 0.
  e.fromParts =
      std::max(0.0, rounds.fromChunks - link.roundTrip) + static_cast<double>(restBytes) / rate;
  e.inOne = link.roundTrip + static_cast<double>(spanBytes) / rate;
  e.oneFaster = e.inOne < e.fromParts;
  return e;
}

}  // namespace quill
