#pragma once
// The program's HTTPS client. One interface; https_client-curl.cpp implements it with libcurl,
// https_client-winhttp.cpp with WinHTTP.
//
// Only https:// is spoken, for the request and for every redirect (at most 10): the program runs
// what it downloads with administrator rights, so a downgrade must not be possible. Certificates
// and host names are always verified. The program adds no header, cookie or proxy setting of its
// own: it goes through the system's proxy (libcurl's https_proxy and no_proxy; on Windows, the
// user's settings, WPAD or PAC as WinHTTP's AutoProxy resolves them), by CONNECT only, with TLS to
// the server inside the tunnel.
//
// Responses are delivered as they arrive: first the head of the final response (after redirects),
// then the body in pieces of at most kHttpsPieceSize bytes. The body's bytes are gathered into
// pieces of that size rather than handed over as each TLS record (16 KiB at most) is decrypted:
// each piece costs its receiver a hand-over, which for the program is a post to the main loop.
// What is held is handed over once kHttpsPieceSize bytes are there, kHttpsFlushInterval after its
// first byte arrived at the latest (a slow link still shows its progress), at the end of the body,
// and before a failure of the transfer is reported. A request may be used from any thread; several
// may run at once.
//
// A body is complete only when its end is proven: its declared length reached, the last chunk of a
// chunked body read, the end of an HTTP/2 stream, or, for a body that ends with the connection, a
// clean TLS close (close_notify). A connection cut anywhere else is a read error, whatever was
// received: a cut executable must never pass for a whole one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quill {

class RangeSupport;

inline constexpr size_t kHttpsPieceSize = 32768;
// The longest that received bytes are held back before they are handed over: one frame.
inline constexpr std::chrono::milliseconds kHttpsFlushInterval{16};
// The most connections that the client keeps open to one origin at once.
inline constexpr size_t kMaxConnectionsPerOrigin = 8;

struct HttpsOptions {
  // PEM bundle that replaces the system's trusted roots; empty: the system's roots.
  std::string caBundle;
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connectTimeout{30'000};
  // A transfer that receives less than minSpeed bytes per second on average over stallTimeout
  // fails: a server that trickles a byte now and then would otherwise hold a download for ever,
  // while a slow modem (56 kbit/s is 7 KiB/s) still passes.
  std::chrono::seconds stallTimeout{60};
  uint32_t minSpeed = 1024;
};

// The head of the final response.
struct HttpsHead {
  int status = 0;
  // The code, a space and the reason phrase: "404 Not Found". A status line without a phrase (as
  // HTTP/2 has none) gets the standard phrase of the code.
  std::string statusText;
  // The declared body length; none when the response declares none (chunked, or up to the close).
  std::optional<uint64_t> contentLength;
  // The validators of the answer and the part of the file that it carries, as the server wrote
  // them (blanks around them removed); empty when absent.
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  // The type of the body, as written: a multipart/byteranges answer names its boundary here.
  std::string contentType;
  // The answer came over HTTP/2 (ALPN "h2"), where requests are streams of one connection.
  bool http2 = false;
  // When the answer was made (its Date), as written; a Last-Modified is a validator only when
  // it is at least a second earlier than that.
  std::string date;
};

// Asks for a part of a file: the rest of it from a byte on, "Range: bytes=<from>-", or with `to`
// the bytes from `from` to `to` included, "Range: bytes=<from>-<to>"; with "If-Range: <ifRange>"
// (unless it is empty) so that a server whose file has changed since sends the whole new file
// (200) instead of a part of it.
struct HttpsRange {
  uint64_t from = 0;
  std::string ifRange;
  std::optional<uint64_t> to = std::nullopt;
};

struct HttpsOutcome {
  enum class Kind {
    Complete,    // the whole body was delivered
    NoResponse,  // failed before the head (name lookup, connection, TLS, redirects, time-out)
    ReadError,   // failed after the head, while the body arrived
    Stopped,     // a callback asked to stop
  };
  Kind kind = Kind::Complete;
  // What went wrong, for NoResponse and ReadError.
  std::string error;
  // For NoResponse: the server was refused on grounds that another try would meet again (its
  // certificate, a refused redirect, an invalid address), rather than the network failing (name
  // lookup, connection, a handshake cut, time-out).
  bool lasting = false;
};

// How a body's end is proven.
enum class BodyEnd {
  // By the answer's framing alone, as the top of this file says.
  Framed,
  // The body's own format shows where it ends (a JSON text), and its receiver checks that it is
  // whole. A client that cannot prove a framing's end (WinHTTP tells neither a chunked body's last
  // chunk nor a clean TLS close from a cut) then delivers the body up to where it stops, instead of
  // refusing an answer without a declared length; an ending it knows to be a cut is still a read
  // error. The curl client proves every ending, and reads such a body as a framed one.
  SelfDelimited,
};

// Called once with the final head, before any piece. Returns false to stop the transfer.
using HttpsOnHead = std::function<bool(const HttpsHead&)>;
// Called for every piece of the body (1 to kHttpsPieceSize bytes). Returns false to stop.
using HttpsOnData = std::function<bool(const char* data, size_t size)>;

// One part of a file among several asked for at once (HttpsClient::getRanges): the bytes from
// `from` to `to` included.
struct HttpsPart {
  uint64_t from = 0;
  uint64_t to = 0;
};

// getRanges' callbacks: `part` is the part's place in the list. They are never called for two
// parts at once, and always on the thread that called getRanges.
using HttpsOnPartHead = std::function<bool(size_t part, const HttpsHead& head)>;
using HttpsOnPartData = std::function<bool(size_t part, const char* data, size_t size)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // timeLimit, when not zero, bounds the whole request, redirects and body included; a request
  // still under way then fails (before the head: no response; after it: a read error).
  HttpsOutcome get(const std::string& url, const HttpsOnHead& onHead, const HttpsOnData& onData,
                   std::chrono::milliseconds timeLimit = {});
  // A GET of a part of a file. Whatever the server answers (206 with the part, 200 with the
  // whole file, another status) is delivered as for get(); telling whether it is the part asked
  // for is the caller's business.
  HttpsOutcome getRange(const std::string& url, const HttpsRange& range, const HttpsOnHead& onHead,
                        const HttpsOnData& onData, std::chrono::milliseconds timeLimit = {});
  // The body is sent with its length and the given content type.
  HttpsOutcome post(const std::string& url, std::string_view body, const std::string& contentType,
                    const HttpsOnHead& onHead, const HttpsOnData& onData,
                    std::chrono::milliseconds timeLimit = {}, BodyEnd answerEnd = BodyEnd::Framed);
  // Several parts of one file ("Range: bytes=<from>-<to>", with "If-Range: <ifRange>" unless it
  // is empty), at most `inFlight` under way at once: as streams of one HTTP/2 connection when the
  // server offers h2, else over up to `inFlight` kept HTTP/1.1 connections (never more than
  // kMaxConnectionsPerOrigin). Where the origin gives one range a request over HTTP/2, more
  // streams go at once (requestsInFlight in range_requests.h), within the server's own limit.
  // Parts are begun in the list's order as others end. Each part's head
  // and pieces are delivered as for getRange; a part cut does not stop the others. A request that
  // fails to reach the server (no response) does: none is begun after it, and the parts not begun
  // (and those still waiting for their head) fail as it did, at once, rather than each waiting out
  // its own time-out on a server that accepts connections and never answers. A callback that
  // returns false stops every part: those under way and those not begun end Stopped. The parts
  // must be in ascending order and apart (partsRefusal). Returns one outcome per part, in the
  // list's order.
  //
  // Parts that neither touch nor overlap may be asked for in one request ("Range: bytes=a-b,c-d")
  // when there are more parts than requests in flight, and the multipart/byteranges answer is
  // split back into them (range_requests.h: the same rules and reader on both systems). The head
  // given for such a part is the answer's with the part's own Content-Range and length. A server
  // that does not answer such a request with the ranges asked, in order, has the parts not yet
  // delivered asked for one by one; no byte is ever given for a part that the answer does not
  // place there.
  std::vector<HttpsOutcome> getRanges(const std::string& url, const std::vector<HttpsPart>& parts,
                                      const std::string& ifRange, size_t inFlight,
                                      const HttpsOnPartHead& onHead, const HttpsOnPartData& onData);
  // The most parts that getRanges asks for in one request now: 1 when it asks for one at a time
  // (an origin that did not answer a request for several as asked, for the rest of the run). With
  // a URL, for that URL's origin; without, for every origin asked so far.
  size_t rangesPerRequest() const;
  size_t rangesPerRequest(const std::string& url) const;

  // The platform's own state (its sessions and kept connections), named here so that the
  // platform's file can hand it to its helpers; nothing outside that file sees inside it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  // What each origin has shown of several ranges asked for at once.
  std::unique_ptr<RangeSupport> rangeSupport_;
};

// Gathers a body's bytes into pieces for an HttpsOnData, as both clients hand them over (see the
// top of this file). Bytes that arrive as whole pieces are handed over where they lie.
class PieceGatherer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PieceGatherer(const HttpsOnData& onData) : onData_(onData) {}
  PieceGatherer(const PieceGatherer&) = delete;
  PieceGatherer& operator=(const PieceGatherer&) = delete;

  // Takes bytes as they arrive; hands over every full piece, and what is held once it is due.
  // Held bytes fall due kHttpsFlushInterval after they arrived or after the last hand-over
  // returned, whichever is later: bytes that waited for a slow receiver were not waiting for the
  // link, and are gathered into a full piece if more follow at once. False when the receiver asked
  // to stop.
  bool add(const char* data, size_t size);
  // Hands over what is held if it is due by now.
  bool flushIfDue(Clock::time_point now = Clock::now());
  // Hands over what is held, if anything.
  bool flush();
  bool holding() const { return held_ > 0; }
  // When what is held must be handed over (meaningful while holding()).
  Clock::time_point due() const { return due_; }

 private:
  const HttpsOnData& onData_;
  std::unique_ptr<char[]> buffer_;  // made on first use: most bodies of the program need none
  size_t held_ = 0;
  Clock::time_point due_;
};

// The client that the program uses, with the built-in CA setting and the standard time-outs.
// Made on first use and never destroyed, so a task still using it while the process ends finds it
// intact. The entry point makes it on the main thread before any task starts, so that the library's
// one-time global set-up, which is not safe beside other threads, happens there.
HttpsClient& sharedClient();

// Why getRanges cannot ask for these parts as given, or none when it can: each must have from <= to
// and end before the last byte that 64 bits can count (its length and the byte after it are
// computed), and each must begin after the one before it ends (ascending, no overlap), which the
// reading of an answer for several ranges relies on. Both clients refuse such a list whole,
// before any request, with every part failed for a reason that another try would meet again.
std::optional<std::string> partsRefusal(const std::vector<HttpsPart>& parts);

// Header text as both clients read it: names compared without regard to letter case
// (equalsIgnoringCase), values without the blanks (and line ends) around them.
std::string_view trimBlanks(std::string_view s);

// The fields of a response head that frame its body (Content-Length, Transfer-Encoding), gathered
// as the head is read, and the one rule that both clients apply to them. The updater asks for no
// transfer coding, and a client would read a body of any coding but chunked up to the connection's
// end, whatever length is declared beside it: only chunked alone is taken. Lengths that are not
// numbers, or that disagree, leave the end unknown: refused too.
class BodyFraming {
 public:
  // Takes one header field (its name in any case, its value as it came); others are ignored.
  void field(std::string_view name, std::string_view value);
  // Forgets the fields taken (a new response begins).
  void clear();
  // Sets head.contentLength (left alone for a chunked body, whose length is unknown whatever else
  // is declared) and chunked; or why the body's end cannot be trusted.
  std::optional<std::string> read(HttpsHead& head, bool& chunked) const;

 private:
  // Every Content-Length value, and every transfer coding, in the order given.
  std::vector<std::string> lengths_;
  std::vector<std::string> codings_;
};

// The head of a final answer, built from its status and its header fields as both clients read
// them: the framing rule above, the validators, Content-Range and Content-Type (the last of each
// field given), and whether a Location was given (a redirect to follow).
class HeadBuilder {
 public:
  // A new answer begins: what was taken of the one before is forgotten.
  void start(int status, std::string_view reason);
  void field(std::string_view name, std::string_view value);
  // A header line, "Name: value" (a line without a colon carries nothing that is read).
  void line(std::string_view line);
  int status() const { return head_.status; }
  bool hasLocation() const { return hasLocation_; }
  // The head, with `chunked` telling a chunked body; or why its body's end cannot be trusted.
  std::optional<std::string> build(HttpsHead& head, bool& chunked) const;

 private:
  HttpsHead head_;
  BodyFraming framing_;
  bool hasLocation_ = false;
};

// Why a request had no answer, as both clients tell it, and the one rule on which of these another
// try would meet again (HttpsOutcome::lasting).
enum class NoAnswer {
  Network,      // name lookup, connection, a handshake cut, a time-out: the network's doing
  Certificate,  // the server's certificate (or the client's trust in it) refused
  Address,      // a URL or redirect refused: another scheme, malformed, too many redirects
  Framing,      // an answer framed so that its body's end cannot be proven
  Proxy,        // the proxy refused the tunnel, or wants credentials
  Setup,        // the client cannot make such a request at all (an option or a setting refused)
};
HttpsOutcome noAnswer(NoAnswer why, std::string text);

// "404 Not Found" from a code and the reason phrase of its status line; an empty phrase is
// replaced by the standard one (just the code when there is none).
std::string makeStatusText(int status, std::string_view reason);

// Why a request never reached the server when the proxy in between answered its CONNECT with
// `status` (anything but 2xx), in the same words on both systems: a 407 is the proxy asking for
// credentials, which the program does not have (a player's proxy that wants them is out of its
// reach); anything else, the tunnel refused. `proxy` is the proxy's address, as known.
std::string proxyRefusal(std::string_view proxy, int status, std::string_view reason = {});

}  // namespace quill
