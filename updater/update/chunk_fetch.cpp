#include "update/chunk_fetch.h"

#include <algorithm>

#include "base/log.h"
#include "update/replacement.h"

namespace quill {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

}  // namespace

bool ChunkChecker::update(const char* data, size_t size) {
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

// The missing runs, several requests at once. A part cut goes on from where it was cut while
// the others go on; each round of parts that failed waits as any cut download does.
std::optional<ChunkUpdate> RangeFetcher::fetchAll(const std::vector<FetchRange>& ranges,
                                                  const LinkMeasure& link) {
  std::vector<Fetching> parts;
  parts.reserve(ranges.size());
  for (const FetchRange& r : ranges) parts.push_back(Fetching{&r, 0, std::nullopt});
  // The rest of the file in one request, once the parts left are the slower.
  std::optional<FetchRange> span;
  RangeTiming timing(link);
  ResumeTries tries(resumeWaits_);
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
            return host_.fallBack("the server's part of " + url_ + " ended early");
          continue;
        }
        if (o.kind == HttpsOutcome::Kind::Stopped) {
          host_.keepBuild();
          return host_.fallBack("the request stopped");
        }
        failure = &o;
        again = tries.again(o) && again;
      }
    }
    if (failure == nullptr) return std::nullopt;
    if (!again) {
      // The link failed, not the server's bytes: what came is kept for the next start.
      host_.keepBuild();
      if (!tries.cut())
        return host_.fallBack(failure->error.empty() ? "the request stopped" : failure->error);
      logDownloadFailure(failure->error, name_);
      return ChunkUpdate::Failed;
    }
    tries.wait();
  }
}

// Whether the parts left, by what the requests so far took, are slower than one request for the
// bytes from the first not received to the end of the last; if so, one line says why.
bool RangeFetcher::restInOne(const std::vector<Fetching>& parts, const LinkMeasure& link) {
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
  logln(
      format("fetching the rest of %v in one request, the faster now: its requests take %v ms, and "
             "the %v parts left (%v bytes) would take %v against %v for bytes %v to %v at once",
             name_, static_cast<long long>(link.roundTrip * 1000 + 0.5), left, rest,
             secondsText(e.fromParts), secondsText(e.inOne), from, end - 1));
  return true;
}

// The parts left become one, from the first byte not received to the end of the last part: the
// first part's bytes and its chunk under way go on as they are; the chunks in place (fetched
// whole, held, or left by an earlier build) are not written again, and what the other parts
// had of a chunk under way is.
std::vector<RangeFetcher::Fetching> RangeFetcher::oneForTheRest(std::vector<Fetching>& parts,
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

bool RangeFetcher::partHead(const Fetching& part, const HttpsHead& head,
                            std::optional<ChunkUpdate>& stopped) {
  if (stopped) return false;
  const FetchRange& r = *part.range;
  return host_.acceptPart(head, r.offset + part.got, r.offset + r.length, stopped);
}

// A piece of a part: checked against the index as each chunk's last byte arrives, and written
// where it belongs.
bool RangeFetcher::receive(Fetching& part, const char* data, size_t size,
                           std::optional<ChunkUpdate>& stopped) {
  if (stopped) return false;
  const FetchRange& r = *part.range;
  if (size > r.length - part.got) {
    stopped = host_.fallBack("the server sent more of " + url_ + " than was asked for");
    return false;
  }
  if (!part.checker) part.checker.emplace(index_, r.firstChunk);
  const size_t chunk = part.checker->chunk();
  const uint64_t inChunk = part.checker->inChunk();
  if (!part.checker->update(data, size)) {
    host_.distrustIndex();
    stopped = host_.fallBack(
        format("chunk %v of %v does not match the index", part.checker->badChunk(), url_));
    return false;
  }
  if (!writer_.place(r.offset + part.got, data, size, chunk, inChunk)) {
    stopped = host_.writeFailure(writer_.writeError());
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

}  // namespace quill
