/*
 * Plans and settles a download of many parts of one file over several requests, some of which ask
 * for several ranges at once. getRanges checks the list, then hands a RangeFetch to carryRanges,
 * which draws requests from next() and reports back through head(), data() and end(). The planner
 * picks the parts of each request, and a RangeAnswer per request turns the answer into part heads,
 * bytes and outcomes. Parts that an answer did not give go back to the planner to be asked for
 * singly. What an origin shows is kept in RangeSupport, shared by the client's calls under a
 * mutex, and steers the requests that follow.
 */
#include "net/range_requests.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "net/http_rules.h"

namespace quill {

// An origin not yet recorded reads as Nothing, and the lookup adds no entry for it.
RangeSupport::Shown RangeSupport::of(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto at = origins_.find(origin);
  return at == origins_.end() ? Shown::Nothing : at->second;
}

// Only lifts Nothing to Gives. An origin that has once refused stays at Refuses, even if an answer
// begun earlier turns out well afterwards.
void RangeSupport::gives(const std::string& origin) {
  std::lock_guard lock(mutex_);
  Shown& shown = origins_[origin];
  if (shown == Shown::Nothing) shown = Shown::Gives;
}

// Overrides Gives as well: an answer can open as multipart and still fail to bring its ranges,
// which settle() finds out only at its end.
void RangeSupport::refuses(const std::string& origin) {
  std::lock_guard lock(mutex_);
  origins_[origin] = Shown::Refuses;
  anyRefused_ = true;
}

void RangeSupport::speaksHttp2(const std::string& origin) {
  std::lock_guard lock(mutex_);
  http2_[origin] = true;
}

bool RangeSupport::http2(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto at = http2_.find(origin);
  return at != http2_.end() && at->second;
}

// Goes above `asked` only when the origin is held to one range a request and speaks HTTP/2, where
// a further request costs a stream rather than a connection. The count is then kFullLinkBytes
// divided by the mean part, rounded up, so small parts get more streams; it stays between `asked`
// and kMaxStreamsInFlight. A mean of 0 is taken as 1 to keep the division defined.
size_t requestsInFlight(size_t asked, bool singleRanges, bool http2, uint64_t meanPart) {
  asked = std::clamp<size_t>(asked, 1, kMaxConnectionsPerOrigin);
  if (!singleRanges || !http2) return asked;
  const uint64_t streams =
      (kFullLinkBytes + std::max<uint64_t>(meanPart, 1) - 1) / std::max<uint64_t>(meanPart, 1);
  return static_cast<size_t>(std::clamp<uint64_t>(streams, asked, kMaxStreamsInFlight));
}

// Scheme, host and port in lower case, the key under which RangeSupport files an origin. A URL
// without "://" is returned unchanged.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // The search starts behind "://", whose own slashes would otherwise end the origin at once. When
  // nothing follows the host, npos makes substr take the whole URL.
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end);
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// perRequest_ is the number of parts divided by the requests in flight, rounded up: 20 parts over
// 8 requests give (20 + 7) / 8 = 3 each. It is computed from inFlight_, which must therefore be
// declared before it.
RangePlanner::RangePlanner(const std::vector<HttpsPart>& parts, size_t inFlight,
                           size_t maxPerRequest)
    : parts_(parts),
      inFlight_(std::max<size_t>(inFlight, 1)),
      perRequest_(std::clamp<size_t>((parts.size() + inFlight_ - 1) / inFlight_, 1,
                                     std::max<size_t>(maxPerRequest, 1))),
      maxPerRequest_(std::max<size_t>(maxPerRequest, 1)) {}

// Returns the places for one request, or none when nothing is left for now. Parts handed back by
// askAlone come first and one at a time, since a request for several has already failed to bring
// them.
std::vector<size_t> RangePlanner::next(RangeSupport::Shown shown, bool probing) {
  std::vector<size_t> places;
  if (!alone_.empty()) {
    places.push_back(alone_.front());
    alone_.erase(alone_.begin());
    return places;
  }
  if (next_ >= parts_.size()) return places;
  const size_t left = parts_.size() - next_;
  size_t want = perRequest_;
  if (shown == RangeSupport::Shown::Refuses || (shown == RangeSupport::Shown::Nothing && probing)) {
    // While the first request for several is still unanswered, the others ask for one part each,
    // so an origin that refuses such requests costs a single wasted one.
    want = 1;
  } else if (shown == RangeSupport::Shown::Nothing) {
    // The request that tries the origin out takes all but one part for each other request in
    // flight: with 20 parts and 8 in flight, 20 - 7 = 13, held between perRequest_ and
    // maxPerRequest_. The 7 left keep the other requests busy with single parts meanwhile.
    want = std::clamp<size_t>(left - std::min(left, inFlight_ - 1), perRequest_, maxPerRequest_);
  }
  places.push_back(next_++);
  // Parts that touch go to requests of their own: a server may coalesce them into one range.
  while (places.size() < want && next_ < parts_.size() &&
         parts_[next_].from > parts_[places.back()].to + 1) {
    // The + 1 above cannot wrap, because partsRefusal has turned away parts that end at the last
    // countable byte. A touching part ends the loop, so a request may carry fewer than `want`.
    places.push_back(next_++);
  }
  return places;
}

std::vector<size_t> RangePlanner::takeRest() {
  std::vector<size_t> rest = std::move(alone_);
  // A moved-from vector has no promised content, so it is emptied explicitly. With next_ run to
  // the end as well, next() has nothing more to give.
  alone_.clear();
  for (; next_ < parts_.size(); ++next_) rest.push_back(next_);
  return rest;
}

RangeAnswer::RangeAnswer(std::vector<size_t> places, const std::vector<HttpsPart>& parts,
                         const HttpsOnPartHead& onHead, const HttpsOnPartData& onData)
    : places_(std::move(places)), parts_(parts), onHead_(onHead), onData_(onData) {}

// The value behind "bytes=", for example "0-99,200-299", in the order of places_, which settle()
// relies on when it counts delivered parts.
std::string RangeAnswer::rangeText() const {
  std::string text;
  for (size_t place : places_) {
    if (!text.empty()) text += ",";
    text += std::to_string(parts_[place].from) + "-" + std::to_string(parts_[place].to);
  }
  return text;
}

// Decides from the head how the body will be read: as one part's bytes, through a multipart
// reader, or not at all. Stop means that the caller wants everything ended; Drop gives up this
// answer alone.
RangeStep RangeAnswer::head(const HttpsHead& h) {
  auto tell = [&](size_t place, const HttpsHead& partHead) {
    stopped_ = !onHead_(place, partHead);
    return stopped_ ? RangeStep::Stop : RangeStep::Go;
  };
  // A request for one part passes on whatever came, a 200 or an error status included; judging it
  // is the caller's business.
  if (!several()) return tell(places_[0], h);
  std::optional<std::string> boundary = byterangesBoundary(h.contentType);
  const HttpsPart& first = parts_[places_[0]];
  const std::optional<ContentRange> one = parseContentRange(h.contentRange);
  if (h.status == 206 && !boundary && one && one->first == first.from && one->last == first.to) {
    // The first range alone, as a server that gives one range a request sends it: it is the first
    // part's answer, and the others are asked for one by one.
    firstOnly_ = true;
    // The remaining places are not touched here: settle() hands them back once this answer has
    // ended.
    shown_ = RangeSupport::Shown::Refuses;
    return tell(places_[0], h);
  }
  if (h.status != 206 || !boundary) {
    // Not an answer for several ranges: its parts are asked for again one by one. A file served
    // otherwise, or a 416 for ranges that each lie within the file (Varnish refuses any request
    // for several so), shows that the origin does not give several at once; another refusal (a
    // busy server's 503) shows nothing of the kind.
    declined_ = true;
    if (h.status == 200 || h.status == 206 || h.status == 416)
      shown_ = RangeSupport::Shown::Refuses;
    return RangeStep::Drop;
  }
  // Told at the head already, so that next() can ask for several again without waiting for the
  // body. settle() takes it back if the body does not keep to it.
  shown_ = RangeSupport::Shown::Gives;
  std::vector<HttpsPart> ranges;
  for (size_t place : places_) ranges.push_back(parts_[place]);
  // The callbacks hold `this`, so the RangeAnswer must stay at its address while the reader lives;
  // RangeFetch keeps it behind a unique_ptr for that. The head is captured by value because the
  // parts begin only after this call has returned.
  reader_.emplace(
      std::move(*boundary), std::move(ranges),
      [this, h](size_t k, std::string_view contentRange) {
        HttpsHead partHead = h;
        partHead.contentRange = contentRange;
        partHead.contentType.clear();
        const HttpsPart& part = reader_->range(k);
        // The answer's own length covers all parts and the delimiters between them, so each part
        // gets its own: 200 to 299 is 100 bytes.
        partHead.contentLength = part.to - part.from + 1;
        stopped_ = !onHead_(places_[k], partHead);
        return !stopped_;
      },
      [this](size_t k, const char* d, size_t n) {
        stopped_ = !onData_(places_[k], d, n);
        return !stopped_;
      });
  return RangeStep::Go;
}

RangeStep RangeAnswer::data(const char* bytes, size_t size) {
  if (stopped_) return RangeStep::Stop;
  if (declined_) return RangeStep::Drop;
  // Without a reader the whole body belongs to the first place: a request for one part, or a first
  // range that came alone.
  if (!reader_) {
    stopped_ = !onData_(places_[0], bytes, size);
    return stopped_ ? RangeStep::Stop : RangeStep::Go;
  }
  // A failed feed is a Stop when the reader reports a refusal, and otherwise a Drop, which lets
  // the other requests go on.
  if (!reader_->feed(bytes, size)) return reader_->refused() ? RangeStep::Stop : RangeStep::Drop;
  // Every part is whole: what the answer may still send after its closing delimiter is none of
  // the file's, however long it said it would be.
  return reader_->finished() ? RangeStep::Drop : RangeStep::Go;
}

// Writes the outcome of each place that is finished with and returns the others, to be asked for
// again one by one. It must run after the transfer has ended, and may change shown_, so the caller
// has to read that afterwards.
std::vector<size_t> RangeAnswer::settle(const HttpsOutcome& transport, const std::string& what,
                                        std::vector<HttpsOutcome>& outcomes) {
  std::vector<size_t> again;
  // A transfer that ended Stopped does not by itself mean that the caller stopped it: data() and
  // head() also break off an answer that was declined, is finished or is in error. Those cases are
  // left out here, or their parts would end Stopped.
  const bool stop = stopped_ || (transport.kind == HttpsOutcome::Kind::Stopped && !declined_ &&
                                 !(reader_ && (reader_->finished() || reader_->error())));
  if (!several() || firstOnly_) {
    // The transfer's outcome is this part's own, since the body held nothing else. A cut here does
    // not keep the other places from being asked for.
    outcomes[places_[0]] = transport;
    for (size_t k = 1; k < places_.size(); ++k) {
      if (stop) {
        outcomes[places_[k]] = {HttpsOutcome::Kind::Stopped, {}};
      } else {
        again.push_back(places_[k]);
      }
    }
    return again;
  }
  const ByterangesReader* reader = reader_ ? &*reader_ : nullptr;
  const size_t delivered = reader ? reader->delivered() : 0;
  // With each part whole, the transfer's outcome no longer matters: it may read Stopped because
  // data() dropped the rest, or tell of a cut behind the closing delimiter.
  if (reader && reader->finished() && !reader->error()) {
    for (size_t place : places_) outcomes[place] = {};
    return again;
  }
  // Separates an answer of the wrong shape, worth asking for again part by part, from a transfer
  // that failed, whose parts share its failure.
  const bool notAsAsked = declined_ || (reader && reader->error()) ||
                          (transport.kind == HttpsOutcome::Kind::Complete && !reader);
  const bool endedEarly = transport.kind == HttpsOutcome::Kind::Complete && reader;
  if (stop || (!notAsAsked && !endedEarly)) {
    // Stopped, cut, or never answered: each part not delivered ends as the request did.
    for (size_t k = 0; k < places_.size(); ++k)
      outcomes[places_[k]] = k < delivered ? HttpsOutcome{} : transport;
    return again;
  }
  // A declined answer was already judged by its status in head(), where a 503 leaves the origin's
  // standing open; that must not be overwritten.
  if (!declined_) shown_ = RangeSupport::Shown::Refuses;
  const std::string why =
      what + (reader && reader->error() ? *reader->error()
                                        : std::string("the answer for several ranges at once "
                                                      "ended before its last part"));
  // Parts arrive in the order asked, so counts are enough to tell them apart. With 5 places, 2
  // delivered and 3 begun, places 0 and 1 are complete, place 2 is a read error, and 3 and 4 are
  // asked for again. Asking again for place 2 would give its head to the caller a second time.
  for (size_t k = 0; k < places_.size(); ++k) {
    if (k < delivered) {
      outcomes[places_[k]] = {};
    } else if (reader && k < reader->begun()) {
      // Its head was told and some of its bytes perhaps: it goes on as any cut part.
      outcomes[places_[k]] = {HttpsOutcome::Kind::ReadError, why};
    } else {
      again.push_back(places_[k]);
    }
  }
  return again;
}

namespace {

// One getRanges call: the planner, the answers under way, and the outcome of every part.
class RangeFetch : public RangeExchange {
 public:
  // Every outcome starts as Stopped, so parts never begun after a stop need no further writing.
  // The parts and callbacks are held by reference and must outlive the fetch.
  RangeFetch(const std::string& url, const std::vector<HttpsPart>& parts, size_t inFlight,
             RangeSupport& support, const HttpsOnPartHead& onHead, const HttpsOnPartData& onData)
      : what_("GET " + url + ": "),
        origin_(originOf(url)),
        parts_(parts),
        planner_(parts, inFlight, kMaxRangesPerRequest),
        support_(support),
        onHead_(onHead),
        onData_(onData),
        outcomes_(parts.size(), HttpsOutcome{HttpsOutcome::Kind::Stopped, {}}),
        asked_(inFlight) {
    uint64_t bytes = 0;
    // The sum fits in 64 bits because partsRefusal has made sure that the parts do not overlap and
    // end short of the last countable byte.
    for (const HttpsPart& p : parts) bytes += p.to - p.from + 1;
    meanPart_ = parts.empty() ? 0 : bytes / parts.size();
  }

  // Worked out afresh at each call, as the answer may rise during the fetch once a head has shown
  // HTTP/2 and the origin is known to refuse several ranges.
  size_t inFlight() const override {
    return requestsInFlight(asked_, support_.of(origin_) == RangeSupport::Shown::Refuses,
                            support_.http2(origin_), meanPart_);
  }

  // Gives the next request's id and range text. None is not final while requests are under way,
  // because end() may hand parts back to the planner.
  std::optional<std::pair<size_t, std::string>> next() override {
    if (stopping_ || unreachable_) return std::nullopt;
    const bool probing = std::any_of(answers_.begin(), answers_.end(), [](const auto& a) {
      return a.second->several() && a.second->shown() == RangeSupport::Shown::Nothing;
    });
    std::vector<size_t> places = planner_.next(support_.of(origin_), probing);
    if (places.empty()) return std::nullopt;
    const size_t id = nextId_++;
    auto answer = std::make_unique<RangeAnswer>(std::move(places), parts_, onHead_, onData_);
    std::string text = answer->rangeText();
    answers_.emplace(id, std::move(answer));
    return std::make_pair(id, std::move(text));
  }

  RangeStep head(size_t id, const HttpsHead& head) override {
    if (stopping_) return RangeStep::Stop;
    RangeAnswer& answer = *answers_.at(id);
    if (head.http2) support_.speaksHttp2(origin_);
    const RangeStep step = answer.head(head);
    // Recorded before the transfer ends, so the next request planned already follows what this
    // head showed.
    learn(answer);
    // Cannot clear an earlier stop, since the check at the top has returned in that case. From
    // here on the other answers are told Stop at their next head or piece.
    stopping_ = step == RangeStep::Stop;
    return step;
  }

  RangeStep data(size_t id, const char* bytes, size_t size) override {
    if (stopping_) return RangeStep::Stop;
    const RangeStep step = answers_.at(id)->data(bytes, size);
    stopping_ = step == RangeStep::Stop;
    return step;
  }

  void end(size_t id, const HttpsOutcome& outcome) override {
    // An id that has already ended is ignored, so its parts are not settled twice.
    auto at = answers_.find(id);
    if (at == answers_.end()) return;
    std::unique_ptr<RangeAnswer> answer = std::move(at->second);
    answers_.erase(at);
    if (outcome.kind == HttpsOutcome::Kind::NoResponse && !unreachable_) unreachable_ = outcome;
    for (size_t place : answer->settle(outcome, what_, outcomes_)) {
      if (stopping_) {
        outcomes_[place] = {HttpsOutcome::Kind::Stopped, {}};
      } else {
        planner_.askAlone(place);
      }
    }
    // Has to follow settle(), which can turn Gives into Refuses.
    learn(*answer);
  }

  // The first request that failed to reach the server (no head): a server that accepts
  // connections and never finishes TLS would otherwise have every request wait out its own
  // connect time-out, one after another, minutes for a file of many parts. No request is begun
  // after it; those not begun fail as it did, and the caller's rules for a failed request decide
  // what follows.
  std::vector<HttpsOutcome> finish() {
    // A stop by the caller wins over an unreachable server: the parts not begun then keep their
    // initial Stopped. Otherwise takeRest also covers parts that were handed back and not asked
    // for again.
    if (unreachable_ && !stopping_) {
      for (size_t place : planner_.takeRest()) outcomes_[place] = *unreachable_;
    }
    return std::move(outcomes_);
  }

 private:
  // An answer that showed nothing leaves the origin's record as it is.
  void learn(const RangeAnswer& answer) {
    if (answer.shown() == RangeSupport::Shown::Gives) support_.gives(origin_);
    if (answer.shown() == RangeSupport::Shown::Refuses) support_.refuses(origin_);
  }

  const std::string what_;
  const std::string origin_;
  const std::vector<HttpsPart>& parts_;
  RangePlanner planner_;
  RangeSupport& support_;
  const HttpsOnPartHead& onHead_;
  const HttpsOnPartData& onData_;
  std::vector<HttpsOutcome> outcomes_;
  const size_t asked_;
  uint64_t meanPart_ = 0;
  // The answers under way by request id. end() removes each one, so `probing` in next() looks at
  // open requests only.
  std::map<size_t, std::unique_ptr<RangeAnswer>> answers_;
  size_t nextId_ = 0;
  bool stopping_ = false;
  std::optional<HttpsOutcome> unreachable_;
};

}  // namespace

std::vector<HttpsOutcome> HttpsClient::getRanges(const std::string& url,
                                                 const std::vector<HttpsPart>& parts,
                                                 const std::string& ifRange, size_t inFlight,
                                                 const HttpsOnPartHead& onHead,
                                                 const HttpsOnPartData& onData) {
  // Returns before any request is made; the code after it can count on at least one part.
  if (parts.empty()) return {};
  if (std::optional<std::string> why = partsRefusal(parts)) {
    return std::vector<HttpsOutcome>(parts.size(), HttpsOutcome{HttpsOutcome::Kind::NoResponse,
                                                                "GET " + url + ": " + *why, true});
  }
  inFlight = std::clamp<size_t>(inFlight, 1, kMaxConnectionsPerOrigin);
  RangeFetch fetch(url, parts, inFlight, *rangeSupport_, onHead, onData);
  // Returns once the requests are over; finish() then moves the outcomes out, so it can be called
  // only once.
  carryRanges(*impl_, url, ifRange, fetch);
  return fetch.finish();
}

size_t HttpsClient::rangesPerRequest() const {
  return rangeSupport_->anyRefused() ? 1 : kMaxRangesPerRequest;
}

size_t HttpsClient::rangesPerRequest(const std::string& url) const {
  return rangeSupport_->of(originOf(url)) == RangeSupport::Shown::Refuses ? 1
                                                                          : kMaxRangesPerRequest;
}

}  // namespace quill
