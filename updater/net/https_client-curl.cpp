// The HTTPS client on libcurl: one easy handle per request, run on a multi handle that the client
// keeps. The multi handle holds the connections that earlier requests left open, so that the
// requests of a run (the version answer, signatures, indexes, every range, the next component)
// travel over one warm connection instead of paying a TCP and a TLS handshake each; on a player's
// link those round trips cost more than the bytes. A request takes an idle multi handle from the
// client's pool (a new one when all are busy) and gives it back when it ends, so requests from
// several threads at once never share one, and the next request finds the connections of the last.
// TLS sessions are shared through a share handle, so a new connection resumes the session.

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/https_client.h"
#include "net/range_requests.h"

namespace quill {

namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

}  // namespace

struct HttpsClient::Impl {
  explicit Impl(HttpsOptions o) : options(std::move(o)) {
    share = curl_share_init();
    // Without its locks a share would be used from several threads unguarded: none is used then,
    // and each connection makes its own TLS session and name lookup.
    if (share != nullptr &&
        (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
         curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~Impl() {
    // Every request has ended and given its handles back: the connections close with their multi
    // handles, then the share has no user left.
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The most recently used idle multi handle, whose connections are the warmest; or a new one.
  MultiHandle take() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        MultiHandle m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return MultiHandle(curl_multi_init());
  }
  void giveBack(MultiHandle m) {
    if (!m) return;
    std::lock_guard lock(poolMutex);
    idle.push_back(std::move(m));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* impl = static_cast<Impl*>(user);
    impl->shareLocks[static_cast<size_t>(data) % kShareLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* impl = static_cast<Impl*>(user);
    impl->shareLocks[static_cast<size_t>(data) % kShareLocks].unlock();
  }

  static constexpr size_t kShareLocks = CURL_LOCK_DATA_LAST;
  HttpsOptions options;
  CURLSH* share = nullptr;
  std::mutex shareLocks[kShareLocks];
  std::mutex poolMutex;
  std::vector<MultiHandle> idle;
};

namespace {

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The OpenSSL connection of the transfer now under way, if it has one.
const SSL* tlsOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<const SSL*>(info->internals);
}

// Whether the TLS connection of the transfer now under way negotiated HTTP/2 (ALPN "h2"), whose
// streams end every body by themselves. The status line cannot tell: curl takes "HTTP/2 200" on
// an HTTP/1.1 connection at its word.
bool negotiatedHttp2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

// One request in flight. curl hands over the header lines of every response it reads, the
// interim ones (1xx) and the redirects it follows included; the head passed on is the first
// response that is neither.
struct Transfer {
  Transfer(CURL* handle, const HttpsOnHead& head, const HttpsOnData& data)
      : easy(handle), onHead(head), pieces(data) {}

  CURL* easy;
  const HttpsOnHead& onHead;
  // curl hands the body over as each TLS record is decrypted.
  PieceGatherer pieces;

  // The response whose header lines are being read.
  HeadBuilder fields;

  bool headDelivered = false;
  bool stopped = false;
  bool malformed = false;
  // Why the final head was refused.
  std::optional<std::string> refused;
  // The delivered head's body ends only with the connection (no length, not chunked, not in an
  // HTTP/2 stream).
  bool endsWithConnection = false;
  // The server closed TLS cleanly (close_notify) on the connection of the current response.
  bool closeNotify = false;
  // The TLS connection of a body that ends with it, for transfers that run beside others.
  const SSL* connection = nullptr;

  void startResponse(std::string_view statusLine) {
    closeNotify = false;
    // "HTTP/1.1 404 Not Found", or "HTTP/2 404" without a phrase.
    int status = 0;
    std::string_view reason;
    auto space = statusLine.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = trimBlanks(statusLine.substr(space + 1));
      auto codeEnd = rest.find(' ');
      std::string_view code = rest.substr(0, codeEnd);
      std::from_chars(code.data(), code.data() + code.size(), status);
      if (codeEnd != std::string_view::npos) reason = trimBlanks(rest.substr(codeEnd + 1));
    }
    fields.start(status, reason);
  }

  // Returns false to stop the transfer.
  bool endOfHeaders() {
    const int status = fields.status();
    bool interim = status >= 100 && status < 200;
    bool followedRedirect = status >= 300 && status < 400 && fields.hasLocation();
    if (interim || followedRedirect) return true;
    HttpsHead head;
    bool chunked = false;
    refused = fields.build(head, chunked);
    if (refused) return false;
    headDelivered = true;
    head.http2 = negotiatedHttp2(easy);
    bool bodyless = status == 204 || status == 304;
    endsWithConnection = !chunked && !head.contentLength && !bodyless && !head.http2;
    if (endsWithConnection) connection = tlsOf(easy);
    if (!onHead(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  static size_t onHeaderLine(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // After the head only trailers can come; they carry nothing that is looked at.
    if (t->headDelivered) return n;
    std::string_view line(buffer, n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->startResponse(line);
    } else if (trimBlanks(line).empty()) {
      if (!t->endOfHeaders()) return 0;
    } else {
      t->fields.line(line);
    }
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->headDelivered) {
      t->malformed = true;
      return 0;
    }
    if (!t->pieces.add(data, n)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
};

// The transfer that this thread is running, if any. A connection outlives the transfer that opened
// it, so the TLS callbacks cannot keep a pointer to that transfer: they tell the one under way on
// the thread that reads the connection now. An alert read while curl picks a kept connection for a
// new request comes before that request's response starts, which clears what it set.
thread_local Transfer* currentTransfer = nullptr;
// The transfers that this thread runs side by side (getRanges): an alert is told to the one whose
// body ends with that connection.
thread_local const std::vector<Transfer*>* currentTransfers = nullptr;

// Sees the alerts that the server sends on a connection of the transfer: a close_notify proves
// that a body ending with the connection is whole.
void onTlsInfo(const SSL* ssl, int where, int ret) {
  // Alerts that we send (our own close) come with SSL_CB_WRITE instead of SSL_CB_READ.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY)
    return;
  if (currentTransfer != nullptr) currentTransfer->closeNotify = true;
  if (currentTransfers != nullptr) {
    for (Transfer* t : *currentTransfers) {
      if (t->connection == ssl) t->closeNotify = true;
    }
  }
}

// curl makes a TLS context for each new connection and lets us adjust it here.
CURLcode onTlsContext(CURL*, void* context, void*) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_info_callback(ctx, onTlsInfo);
  // An end of the connection without close_notify is an error, not the end of the data.
  SSL_CTX_clear_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return CURLE_OK;
}

// What a failure before the answer comes to. A handshake that fails otherwise than by the
// certificate (CURLE_SSL_CONNECT_ERROR) is most often a connection cut during it, as when a
// server's worker ends: the network's doing.
NoAnswer noAnswerOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
      return NoAnswer::Address;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NoAnswer::Certificate;
    default:
      return NoAnswer::Network;
  }
}

std::string describe(const char* method, const std::string& url, CURLcode code,
                     const char* detail) {
  std::string text = std::string(method) + " " + url + ": " + curl_easy_strerror(code);
  if (detail[0] != '\0' && std::string_view(detail) != curl_easy_strerror(code)) {
    text += " (";
    text += trimBlanks(detail);
    text += ")";
  }
  return text;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request: its easy handle and everything that curl keeps a pointer to while it runs, in one
// object that does not move.
struct Request {
  Request(const HttpsOnHead& onHead, const HttpsOnData& onData)
      : easy(curl_easy_init()), transfer(easy.get(), onHead, onData) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::unique_ptr<CURL, EasyDeleter> easy;
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::string rangeText;
};

// Sets a request's options and keeps the first that curl refuses. A refusal fails the request
// before it is sent: a libcurl that does not know an option (the https-only protocols, the
// verification of the peer) would otherwise run the request without what that option guarantees.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value) {
    if (refused_ != CURLE_OK) return;
    const CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code == CURLE_OK) return;
    refused_ = code;
    option_ = option;
  }
  std::optional<std::string> refusal() const {
    if (refused_ == CURLE_OK) return std::nullopt;
    const curl_easyoption* known = curl_easy_option_by_id(option_);
    return std::string("libcurl refused its option ") +
           (known != nullptr ? known->name : std::to_string(static_cast<int>(option_))) + ": " +
           curl_easy_strerror(refused_);
  }

 private:
  CURL* easy_;
  CURLcode refused_ = CURLE_OK;
  CURLoption option_ = CURLOPT_URL;
};

// Sets up a request's handle: what every request of the program asks for, then its own method,
// body and range. Returns the first option refused, if any.
std::optional<std::string> configure(HttpsClient::Impl& client, Request& request,
                                     const std::string& url, const std::string_view* body,
                                     const std::string& contentType, const HttpsRange* range,
                                     std::chrono::milliseconds timeLimit) {
  OptionSetter h(request.easy.get());
  const HttpsOptions& options = client.options;
  h.set(CURLOPT_ERRORBUFFER, request.errorBuffer);
  h.set(CURLOPT_URL, url.c_str());
  h.set(CURLOPT_NOSIGNAL, 1L);
  h.set(CURLOPT_PROTOCOLS_STR, "https");
  h.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  h.set(CURLOPT_FOLLOWLOCATION, 1L);
  h.set(CURLOPT_MAXREDIRS, 10L);
  h.set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caBundle.empty()) {
    h.set(CURLOPT_CAINFO, options.caBundle.c_str());
    // Otherwise the system's certificate folder would still be trusted beside the bundle.
    h.set(CURLOPT_CAPATH, nullptr);
  }
  h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  h.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.minSpeed));
  h.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  if (timeLimit.count() > 0) {
    h.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  }
  h.set(CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
  if (client.share != nullptr) h.set(CURLOPT_SHARE, client.share);
  h.set(CURLOPT_BUFFERSIZE, static_cast<long>(kHttpsPieceSize));
  h.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  h.set(CURLOPT_HEADERFUNCTION, &Transfer::onHeaderLine);
  h.set(CURLOPT_HEADERDATA, &request.transfer);
  h.set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  h.set(CURLOPT_WRITEDATA, &request.transfer);
  if (body != nullptr) {
    request.headers.reset(curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str()));
    h.set(CURLOPT_HTTPHEADER, request.headers.get());
    h.set(CURLOPT_POST, 1L);
    h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // An empty view may have no data pointer, and a null one would make curl read standard input.
    h.set(CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
  }
  if (range != nullptr) {
    // "Range: bytes=<from>-[<to>]"; the validator was checked by the caller to hold no line break.
    request.rangeText = std::to_string(range->from) + "-" +
                        (range->to ? std::to_string(*range->to) : std::string());
    h.set(CURLOPT_RANGE, request.rangeText.c_str());
    if (!range->ifRange.empty()) {
      request.headers.reset(curl_slist_append(nullptr, ("If-Range: " + range->ifRange).c_str()));
      h.set(CURLOPT_HTTPHEADER, request.headers.get());
    }
  }
  return h.refusal();
}

// What a request that curl has ended with `code` comes to. What is still held is the end of the
// body, or what arrived before a failure: handed over either way, before the outcome is told.
HttpsOutcome outcomeOf(const char* method, const std::string& url, CURLcode code,
                       Request& request) {
  Transfer& transfer = request.transfer;
  if (transfer.refused) {
    // A server that frames its answer so once does it again.
    return noAnswer(NoAnswer::Framing, std::string(method) + " " + url + ": " + *transfer.refused);
  }
  if (!transfer.stopped && !transfer.pieces.flush()) transfer.stopped = true;
  if (transfer.stopped) return {HttpsOutcome::Kind::Stopped, {}};
  if (transfer.malformed) {
    return {HttpsOutcome::Kind::NoResponse,
            std::string(method) + " " + url + ": body without a response head"};
  }
  if (code == CURLE_OK) {
    if (transfer.headDelivered) {
      if (transfer.endsWithConnection && !transfer.closeNotify) {
        return {HttpsOutcome::Kind::ReadError,
                std::string(method) + " " + url +
                    ": the connection ended without a TLS close_notify before the body's end "
                    "was declared, so the body may be cut short"};
      }
      return {HttpsOutcome::Kind::Complete, {}};
    }
    return {HttpsOutcome::Kind::NoResponse,
            std::string(method) + " " + url + ": no response head received"};
  }
  if (transfer.headDelivered) {
    return {HttpsOutcome::Kind::ReadError, describe(method, url, code, request.errorBuffer)};
  }
  // A proxy (the environment's https_proxy) that answered the CONNECT with anything but 2xx: said
  // in its own words, as curl's ("Failure when receiving data from the peer") reads like a
  // network fault. The address that curl connected to is then the proxy's.
  long connectCode = 0;
  curl_easy_getinfo(request.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(request.easy.get(), CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(request.easy.get(), CURLINFO_PRIMARY_PORT, &port);
    std::string proxy;
    if (ip != nullptr && *ip != '\0') {
      proxy = std::string_view(ip).find(':') == std::string_view::npos
                  ? std::string(ip)
                  : "[" + std::string(ip) + "]";
      proxy += ":" + std::to_string(port);
    }
    return noAnswer(NoAnswer::Proxy, std::string(method) + " " + url + ": " +
                                         proxyRefusal(proxy, static_cast<int>(connectCode)));
  }
  return noAnswer(noAnswerOf(code), describe(method, url, code, request.errorBuffer));
}

// How long the wait for the network may last before held bytes fall due, at most a second (curl
// shortens it further for its own timers).
int waitBefore(std::optional<PieceGatherer::Clock::time_point> due) {
  int waitMs = 1000;
  if (due) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - PieceGatherer::Clock::now());
    waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, waitMs));
  }
  return waitMs;
}

// Runs one easy handle on a multi handle of the client's (with the connections that earlier
// requests left open), so that the wait for the network can end when gathered bytes fall due
// (curl_easy_perform would wait up to a second). Returns the transfer's result; stops early, with
// the transfer abandoned (its connection closed), when a hand-over outside curl's callbacks is
// refused.
CURLcode run(HttpsClient::Impl& client, CURL* easy, Transfer& transfer) {
  MultiHandle owned = client.take();
  CURLM* multi = owned.get();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    // Its connections are as good as before: the next request finds them warm.
    client.giveBack(std::move(owned));
    return CURLE_OUT_OF_MEMORY;
  }
  Transfer* const before = currentTransfer;
  currentTransfer = &transfer;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (!transfer.stopped && !transfer.pieces.flushIfDue()) transfer.stopped = true;
    if (transfer.stopped) break;
    if (running == 0) {
      CURLMsg* message;
      int left = 0;
      while ((message = curl_multi_info_read(multi, &left)) != nullptr) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    std::optional<PieceGatherer::Clock::time_point> due;
    if (transfer.pieces.holding()) due = transfer.pieces.due();
    if (curl_multi_poll(multi, nullptr, 0, waitBefore(due), nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  currentTransfer = before;
  curl_multi_remove_handle(multi, easy);
  client.giveBack(std::move(owned));
  return result;
}

HttpsOutcome perform(HttpsClient::Impl& client, const char* method, const std::string& url,
                     const std::string_view* body, const std::string& contentType,
                     const HttpsRange* range, const HttpsOnHead& onHead, const HttpsOnData& onData,
                     std::chrono::milliseconds timeLimit) {
  CURLcode init = globalInit();
  if (init != CURLE_OK) {
    return {HttpsOutcome::Kind::NoResponse,
            std::string(method) + " " + url + ": " + curl_easy_strerror(init)};
  }
  Request request(onHead, onData);
  if (!request.easy)
    return {HttpsOutcome::Kind::NoResponse, std::string(method) + " " + url + ": no handle"};
  if (std::optional<std::string> refused =
          configure(client, request, url, body, contentType, range, timeLimit)) {
    return noAnswer(NoAnswer::Setup, std::string(method) + " " + url + ": " + *refused);
  }
  CURLcode code = run(client, request.easy.get(), request.transfer);
  return outcomeOf(method, url, code, request);
}

// One request of carryRanges under way. Once a callback has asked to stop, none is called again:
// curl may still hand over the bytes of other transfers in the same call, after the one stopped.
struct RangeCall {
  RangeCall(size_t callId, RangeExchange& exchange, bool& stopAll)
      : id(callId),
        head([this, &exchange, &stopAll](const HttpsHead& h) {
          return !stopAll && step(exchange.head(id, h), stopAll);
        }),
        data([this, &exchange, &stopAll](const char* d, size_t n) {
          return !stopAll && step(exchange.data(id, d, n), stopAll);
        }),
        request(head, data) {}
  RangeCall(const RangeCall&) = delete;
  RangeCall& operator=(const RangeCall&) = delete;

  bool step(RangeStep s, bool& stopAll) {
    stopAll = stopAll || s == RangeStep::Stop;
    dropped = s == RangeStep::Drop;
    return s == RangeStep::Go;
  }

  size_t id;
  // The exchange ended this request: its answer is read, or is not the one asked for.
  bool dropped = false;
  HttpsOnHead head;
  HttpsOnData data;
  Request request;
};

// The requests of one carryRanges call, as easy handles of one multi handle of the client's, run
// on this thread: curl calls every callback from curl_multi_perform here, one at a time. Each
// handle waits for the first connection to tell whether it multiplexes (CURLOPT_PIPEWAIT) instead
// of opening one of its own: over HTTP/2 every request is a stream of that connection, over
// HTTP/1.1 curl opens connections up to the multi handle's limit per host and keeps them for the
// next call.
class RangeCarrier {
 public:
  RangeCarrier(HttpsClient::Impl& client, CURLM* multi, const std::string& url,
               const std::string& ifRange, RangeExchange& exchange)
      : client_(client), multi_(multi), url_(url), ifRange_(ifRange), exchange_(exchange) {}

  void run() {
    const std::vector<Transfer*>* const outer = currentTransfers;
    currentTransfers = &transfers_;
    for (;;) {
      beginRequests();
      if (active_.empty() || stopAll_) break;
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
        multiFailed(code);
        break;
      }
      bool ended = handOverDue();
      if (stopAll_) break;
      ended = readEnded() || ended;
      if (stopAll_) break;
      ended = endHeadless() || ended;
      // Requests that ended leave room for the next ones, begun at once.
      if (ended) continue;
      if (const CURLMcode code = curl_multi_poll(multi_, nullptr, 0, waitBefore(due()), nullptr);
          code != CURLM_OK) {
        multiFailed(code);
        break;
      }
    }
    // A stop leaves every request still under way Stopped (its connection closed).
    while (!active_.empty()) end(active_.size() - 1, {HttpsOutcome::Kind::Stopped, {}});
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(kMaxConnectionsPerOrigin));
    currentTransfers = outer;
  }

 private:
  std::string what() const { return "GET " + url_ + ": "; }

  void beginRequests() {
    const size_t inFlight = exchange_.inFlight();
    if (inFlight > kMaxConnectionsPerOrigin && !oneConnection_) {
      // More requests than connections are streams of one HTTP/2 connection: on it, curl opens
      // no more streams than the server's SETTINGS_MAX_CONCURRENT_STREAMS allows, and the others
      // wait for a stream rather than open connections of their own (a server may count every
      // stream of a client against one limit, as nginx's limit_conn does).
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
      oneConnection_ = true;
    }
    while (!stopAll_ && !unreachable_ && active_.size() < inFlight) {
      std::optional<std::pair<size_t, std::string>> next = exchange_.next();
      if (!next) return;
      auto call = std::make_unique<RangeCall>(next->first, exchange_, stopAll_);
      if (std::optional<HttpsOutcome> failed = configureCall(*call, next->second)) {
        unreachable_ = failed;
        exchange_.end(call->id, *failed);
        return;
      }
      transfers_.push_back(&call->request.transfer);
      active_.push_back(std::move(call));
    }
  }

  std::optional<HttpsOutcome> configureCall(RangeCall& call, const std::string& ranges) {
    if (!call.request.easy) return noAnswer(NoAnswer::Network, what() + "no handle");
    const HttpsRange range{0, ifRange_, std::nullopt};
    std::optional<std::string> refused =
        configure(client_, call.request, url_, nullptr, {}, &range, {});
    if (oneConnection_) {
      // A request that waits for a stream of the connection would otherwise count its wait
      // against the connect time-out.
      const auto wait =
          client_.options.connectTimeout +
          std::chrono::duration_cast<std::chrono::milliseconds>(client_.options.stallTimeout);
      curl_easy_setopt(call.request.easy.get(), CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(wait.count()));
    }
    call.request.rangeText = ranges;
    OptionSetter more(call.request.easy.get());
    more.set(CURLOPT_RANGE, call.request.rangeText.c_str());
    more.set(CURLOPT_PIPEWAIT, 1L);
    if (!refused) refused = more.refusal();
    if (refused) return noAnswer(NoAnswer::Setup, what() + *refused);
    if (curl_multi_add_handle(multi_, call.request.easy.get()) != CURLM_OK) {
      return noAnswer(NoAnswer::Network, what() + "no handle");
    }
    return std::nullopt;
  }

  // Hands over the held bytes that fall due; a request that the exchange ended there is ended
  // here, as curl, which has nothing more to give it, would never tell.
  bool handOverDue() {
    bool ended = false;
    for (size_t at = active_.size(); at-- > 0;) {
      RangeCall& call = *active_[at];
      Transfer& t = call.request.transfer;
      if (!t.stopped && !t.pieces.flushIfDue()) t.stopped = true;
      if (t.stopped && call.dropped && !stopAll_) {
        end(at, {HttpsOutcome::Kind::Stopped, {}});
        ended = true;
      }
    }
    return ended;
  }

  bool readEnded() {
    bool ended = false;
    CURLMsg* message;
    int left = 0;
    while ((message = curl_multi_info_read(multi_, &left)) != nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      for (size_t at = 0; at < active_.size(); ++at) {
        if (active_[at]->request.easy.get() != message->easy_handle) continue;
        const CURLcode code = message->data.result;
        // Removed first: the message's pointers are gone with it, and the request's outcome may
        // hand over its last bytes.
        std::unique_ptr<RangeCall> call = take(at);
        HttpsOutcome outcome = outcomeOf("GET", url_, code, call->request);
        if (outcome.kind == HttpsOutcome::Kind::NoResponse && !unreachable_) unreachable_ = outcome;
        exchange_.end(call->id, outcome);
        ended = true;
        break;
      }
    }
    return ended;
  }

  // Once a request has failed to reach the server, those still waiting for their head fail as it
  // did: they wait on the same server.
  bool endHeadless() {
    if (!unreachable_) return false;
    bool ended = false;
    for (size_t at = active_.size(); at-- > 0;) {
      if (active_[at]->request.transfer.headDelivered) continue;
      end(at, *unreachable_);
      ended = true;
    }
    return ended;
  }

  // curl's multi handle failed: every request under way ends with its error, and the exchange
  // begins no other (it would meet the same handle).
  void multiFailed(CURLMcode code) {
    const std::string why = what() + curl_multi_strerror(code);
    while (!active_.empty()) {
      // What is held is handed over before the failure is told.
      HttpsOutcome o = outcomeOf("GET", url_, CURLE_RECV_ERROR, active_.back()->request);
      if (o.kind == HttpsOutcome::Kind::NoResponse || o.kind == HttpsOutcome::Kind::ReadError) {
        o.error = why;
        o.lasting = false;
      }
      end(active_.size() - 1, o);
    }
    if (std::optional<std::pair<size_t, std::string>> next = exchange_.next()) {
      exchange_.end(next->first, noAnswer(NoAnswer::Network, why));
    }
  }

  std::unique_ptr<RangeCall> take(size_t at) {
    std::unique_ptr<RangeCall> call = std::move(active_[at]);
    curl_multi_remove_handle(multi_, call->request.easy.get());
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(at));
    transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(at));
    return call;
  }

  void end(size_t at, const HttpsOutcome& outcome) {
    std::unique_ptr<RangeCall> call = take(at);
    exchange_.end(call->id, outcome);
  }

  std::optional<PieceGatherer::Clock::time_point> due() const {
    std::optional<PieceGatherer::Clock::time_point> soonest;
    for (const auto& call : active_) {
      const PieceGatherer& pieces = call->request.transfer.pieces;
      if (pieces.holding() && (!soonest || pieces.due() < *soonest)) soonest = pieces.due();
    }
    return soonest;
  }

  HttpsClient::Impl& client_;
  CURLM* multi_;
  const std::string& url_;
  const std::string& ifRange_;
  RangeExchange& exchange_;
  std::vector<std::unique_ptr<RangeCall>> active_;
  std::vector<Transfer*> transfers_;
  bool stopAll_ = false;
  bool oneConnection_ = false;
  std::optional<HttpsOutcome> unreachable_;
};

}  // namespace

HttpsClient::HttpsClient(HttpsOptions options)
    : impl_(new Impl(std::move(options))), rangeSupport_(std::make_unique<RangeSupport>()) {
  globalInit();
}

HttpsClient::~HttpsClient() = default;

HttpsOutcome HttpsClient::get(const std::string& url, const HttpsOnHead& onHead,
                              const HttpsOnData& onData, std::chrono::milliseconds timeLimit) {
  return perform(*impl_, "GET", url, nullptr, {}, nullptr, onHead, onData, timeLimit);
}

HttpsOutcome HttpsClient::getRange(const std::string& url, const HttpsRange& range,
                                   const HttpsOnHead& onHead, const HttpsOnData& onData,
                                   std::chrono::milliseconds timeLimit) {
  return perform(*impl_, "GET", url, nullptr, {}, &range, onHead, onData, timeLimit);
}

HttpsOutcome HttpsClient::post(const std::string& url, std::string_view body,
                               const std::string& contentType, const HttpsOnHead& onHead,
                               const HttpsOnData& onData, std::chrono::milliseconds timeLimit,
                               BodyEnd) {
  return perform(*impl_, "POST", url, &body, contentType, nullptr, onHead, onData, timeLimit);
}

void carryRanges(HttpsClient::Impl& client, const std::string& url, const std::string& ifRange,
                 RangeExchange& exchange) {
  const CURLcode init = globalInit();
  MultiHandle owned = init == CURLE_OK ? client.take() : MultiHandle();
  if (!owned) {
    const std::string why =
        "GET " + url + ": " + curl_easy_strerror(init != CURLE_OK ? init : CURLE_OUT_OF_MEMORY);
    if (std::optional<std::pair<size_t, std::string>> next = exchange.next()) {
      exchange.end(next->first, noAnswer(NoAnswer::Network, why));
    }
    return;
  }
  curl_multi_setopt(owned.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(owned.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(kMaxConnectionsPerOrigin));
  curl_multi_setopt(owned.get(), CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(kMaxStreamsInFlight));
  RangeCarrier(client, owned.get(), url, ifRange, exchange).run();
  client.giveBack(std::move(owned));
}

}  // namespace quill
