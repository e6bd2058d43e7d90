#pragma once
// What getRanges asks of a server and what it makes of the answers, written once above the two
// HTTPS clients: which parts go together in one request ("Range: bytes=a-b,c-d"), what the server
// has shown of several ranges asked at once (remembered per origin for the rest of the run), and
// the reading of each answer back into its parts. A client only carries the requests that this
// asks for (carryRanges, in its own file) and hands back each answer's head and body bytes.
//
// A request for several ranges is answered as asked only by a 206 whose multipart/byteranges body
// holds exactly those ranges, in order (ByterangesReader). Anything else a server answers to it
// (416, 200 with the file, one coalesced range, the first range alone, parts reordered, another
// length, a body that ends before its last part) shows that this origin does not give several
// ranges at once: it gets single ranges from then on, and rangesPerRequest says so. The parts not
// delivered are asked for again one by one. A refusal that says nothing of ranges (a busy
// server's 503) or a cut connection is not remembered.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/byteranges.h"
#include "net/https_client.h"

namespace quill {

// The most parts asked for in one request: enough for the requests in flight to carry a long
// link's bandwidth-delay product when the parts are small, and for the first such request to carry
// what a round of single requests beside it leaves, in a Range header that servers read (about 20
// bytes a range: 1.3 KB; nginx takes header lines of up to 8 KB, and 4 KB in HTTP/2).
inline constexpr size_t kMaxRangesPerRequest = 64;

// Where each range is a request of its own over HTTP/2, the requests in flight must carry the
// link's bandwidth-delay product by their number: about this many bytes under way (100 Mbit/s at
// a 300 ms round trip)...
inline constexpr uint64_t kFullLinkBytes = 4 << 20;
// ...in at most this many streams (the client never opens more on a connection than the server's
// SETTINGS_MAX_CONCURRENT_STREAMS allows; nginx allows 128).
inline constexpr size_t kMaxStreamsInFlight = 100;

// How many requests one getRanges call keeps in flight: `asked` (at most
// kMaxConnectionsPerOrigin, as HTTP/1.1 connections or HTTP/2 streams); but where the origin gives
// one range a request and speaks HTTP/2, as many streams as keep kFullLinkBytes under way with
// parts of meanPart bytes, up to kMaxStreamsInFlight.
size_t requestsInFlight(size_t asked, bool singleRanges, bool http2, uint64_t meanPart);

// What each origin ("https://host:port") has shown of several ranges asked for at once.
class RangeSupport {
 public:
  enum class Shown { Nothing, Gives, Refuses };
  Shown of(const std::string& origin) const;
  // A refusal holds for the rest of the run: a later answer as asked does not undo it.
  void gives(const std::string& origin);
  void refuses(const std::string& origin);
  // Whether any origin refused (what rangesPerRequest() without a URL tells).
  bool anyRefused() const { return anyRefused_; }
  // Whether the origin's answers came over HTTP/2.
  void speaksHttp2(const std::string& origin);
  bool http2(const std::string& origin) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Shown> origins_;
  std::map<std::string, bool> http2_;
  std::atomic<bool> anyRefused_{false};
};

// "https://host:port" of a URL (its scheme and authority, in lower case); the URL when it has none.
std::string originOf(const std::string& url);

// What one answer, as it arrives, means for the transfer: go on, end this request here (its answer
// is read, or is not the one asked for), or stop every request (a receiver asked to stop).
enum class RangeStep { Go, Drop, Stop };

// Which parts each request of one getRanges call asks for. Parts are begun in the list's order;
// parts of a request for several that the server did not answer with them come first, one a
// request. Until the origin has shown what it does with several ranges, one request for several
// goes at a time (a server that sends the whole file for it wastes only that answer's first
// bytes), taking all but a part for each other request in flight, so that when it is answered as
// asked no second round is needed for want of requests.
class RangePlanner {
 public:
  RangePlanner(const std::vector<HttpsPart>& parts, size_t inFlight, size_t maxPerRequest);
  // The places of the next request's parts; empty when there is none to begin. probing: a request
  // for several ranges is under way whose answer has not shown yet what the origin does.
  std::vector<size_t> next(RangeSupport::Shown shown, bool probing);
  void askAlone(size_t place) { alone_.push_back(place); }
  bool more() const { return next_ < parts_.size() || !alone_.empty(); }
  // The places not begun, which are then given up.
  std::vector<size_t> takeRest();

 private:
  const std::vector<HttpsPart>& parts_;
  size_t inFlight_;
  size_t perRequest_;
  size_t maxPerRequest_;
  size_t next_ = 0;
  std::vector<size_t> alone_;
};

// The answer to one request, read back into its parts, and what it comes to for each.
class RangeAnswer {
 public:
  RangeAnswer(std::vector<size_t> places, const std::vector<HttpsPart>& parts,
              const HttpsOnPartHead& onHead, const HttpsOnPartData& onData);
  RangeAnswer(const RangeAnswer&) = delete;
  RangeAnswer& operator=(const RangeAnswer&) = delete;

  const std::vector<size_t>& places() const { return places_; }
  bool several() const { return places_.size() > 1; }
  // "a-b,c-d": what the request asks for, after "bytes=".
  std::string rangeText() const;
  RangeStep head(const HttpsHead& head);
  RangeStep data(const char* bytes, size_t size);
  // What the answer showed of several ranges (Nothing for a request of one, or before its head).
  RangeSupport::Shown shown() const { return shown_; }
  // The request ended with `transport` (Stopped after Drop or Stop). Sets the outcome of each of
  // its parts, and returns those to be asked for again one by one.
  std::vector<size_t> settle(const HttpsOutcome& transport, const std::string& what,
                             std::vector<HttpsOutcome>& outcomes);

 private:
  std::vector<size_t> places_;
  const std::vector<HttpsPart>& parts_;
  const HttpsOnPartHead& onHead_;
  const HttpsOnPartData& onData_;
  std::optional<ByterangesReader> reader_;
  RangeSupport::Shown shown_ = RangeSupport::Shown::Nothing;
  bool declined_ = false;   // not an answer for several ranges: no byte of it is the parts'
  bool firstOnly_ = false;  // the first range alone, which is the first part's answer
  bool stopped_ = false;    // a receiver asked to stop
};

// What a client does for getRanges: carries the requests that `exchange` asks for, up to inFlight
// at once, and tells it each answer's head and body bytes (gathered into pieces) and each
// request's end, one call at a time, on the thread that called it.
class RangeExchange {
 public:
  virtual ~RangeExchange() = default;
  // How many requests to keep under way now (what the answers showed may raise it).
  virtual size_t inFlight() const = 0;
  // The next request's id and Range (after "bytes="); none when nothing is to begin now (more may
  // be once a request under way has ended).
  virtual std::optional<std::pair<size_t, std::string>> next() = 0;
  virtual RangeStep head(size_t id, const HttpsHead& head) = 0;
  virtual RangeStep data(size_t id, const char* bytes, size_t size) = 0;
  // Once for every request begun, with what the client made of it: Stopped after Drop or Stop.
  virtual void end(size_t id, const HttpsOutcome& outcome) = 0;
};

// Each client's own (https_client-curl.cpp, https_client-winhttp.cpp): the requests of one
// getRanges call, with "If-Range: <ifRange>" unless it is empty, at most exchange.inFlight() under
// way at once (as HTTP/2 streams, or over kept HTTP/1.1 connections: never more than
// kMaxConnectionsPerOrigin of those). A request that fails to reach the server ends the others
// still waiting for their head the same way, as the client can.
void carryRanges(HttpsClient::Impl& client, const std::string& url, const std::string& ifRange,
                 RangeExchange& exchange);

}  // namespace quill
