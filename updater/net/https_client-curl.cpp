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

#include "net/byteranges.h"
#include "net/http_rules.h"
#include "net/https_client.h"

namespace quill {

namespace {

// The most parts of a file asked for in one request (getRanges): enough for the requests in flight
// to carry a long link's bandwidth-delay product when the parts are small, and for the first such
// request to carry what a round of single requests beside it leaves, in a Range header that
// servers read (about 20 bytes a range: 1.3 KB; nginx takes header lines of up to 8 KB, and 4 KB
// in HTTP/2).
constexpr size_t kMaxRangesPerRequest = 64;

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
  // Whether the client's server answers a request for several ranges with them: 0 not known yet,
  // 1 it does, -1 it does not (it sent the file otherwise, or a malformed answer).
  std::atomic<int> severalRanges{0};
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
  int status = 0;
  std::string reason;
  bool hasLocation = false;
  BodyFraming framing;
  std::string etag;
  std::string lastModified;
  std::string date;
  std::string contentRange;
  // Read by getRanges, which tells an answer for several ranges by it.
  std::string contentType;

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
    status = 0;
    reason.clear();
    hasLocation = false;
    framing.clear();
    etag.clear();
    lastModified.clear();
    date.clear();
    contentRange.clear();
    contentType.clear();
    closeNotify = false;
    // "HTTP/1.1 404 Not Found", or "HTTP/2 404" without a phrase.
    auto space = statusLine.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view rest = trimBlanks(statusLine.substr(space + 1));
    auto codeEnd = rest.find(' ');
    std::string_view code = rest.substr(0, codeEnd);
    std::from_chars(code.data(), code.data() + code.size(), status);
    if (codeEnd != std::string_view::npos)
      reason = std::string(trimBlanks(rest.substr(codeEnd + 1)));
  }

  void headerField(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    framing.field(name, value);
    if (equalsIgnoringCase(name, "location")) {
      hasLocation = !value.empty();
    } else if (equalsIgnoringCase(name, "etag")) {
      etag = value;
    } else if (equalsIgnoringCase(name, "last-modified")) {
      lastModified = value;
    } else if (equalsIgnoringCase(name, "date")) {
      date = value;
    } else if (equalsIgnoringCase(name, "content-range")) {
      contentRange = value;
    } else if (equalsIgnoringCase(name, "content-type")) {
      contentType = value;
    }
  }

  // Returns false to stop the transfer.
  bool endOfHeaders() {
    bool interim = status >= 100 && status < 200;
    bool followedRedirect = status >= 300 && status < 400 && hasLocation;
    if (interim || followedRedirect) return true;
    HttpsHead head;
    head.status = status;
    head.statusText = makeStatusText(status, reason);
    bool chunked = false;
    refused = framing.read(head, chunked);
    if (refused) return false;
    headDelivered = true;
    head.etag = etag;
    head.lastModified = lastModified;
    head.date = date;
    head.contentRange = contentRange;
    bool bodyless = status == 204 || status == 304;
    endsWithConnection = !chunked && !head.contentLength && !bodyless && !negotiatedHttp2(easy);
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
      t->headerField(line);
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

// Failures that another try would meet again: the server's certificate refused, a redirect
// refused, an address that cannot be used. A handshake that fails otherwise
// (CURLE_SSL_CONNECT_ERROR) is most often a connection cut during it, as when a server's worker
// ends: the network's doing.
bool isLasting(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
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
    return {HttpsOutcome::Kind::NoResponse,
            std::string(method) + " " + url + ": " + *transfer.refused, true};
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
    return {
        HttpsOutcome::Kind::NoResponse,
        std::string(method) + " " + url + ": " + proxyRefusal(proxy, static_cast<int>(connectCode)),
        true};
  }
  return {HttpsOutcome::Kind::NoResponse, describe(method, url, code, request.errorBuffer),
          isLasting(code)};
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
    return {HttpsOutcome::Kind::NoResponse, std::string(method) + " " + url + ": " + *refused,
            true};
  }
  CURLcode code = run(client, request.easy.get(), request.transfer);
  return outcomeOf(method, url, code, request);
}

// One request of getRanges under way: one part, or several consecutive parts asked for at once
// ("Range: bytes=a-b,c-d"), whose multipart/byteranges answer a ByterangesReader splits into the
// parts. Its callbacks tell each part's place. Once a callback has asked to stop, none is called
// again: curl may still hand over the bytes of other transfers in the same call, after the one
// stopped.
struct RangeRequest {
  RangeRequest(std::vector<size_t> asked, const std::vector<HttpsPart>& parts,
               const HttpsOnPartHead& onPartHead, const HttpsOnPartData& onPartData, bool& stopping,
               std::atomic<int>& severalRanges)
      : places(std::move(asked)),
        head([this, &parts, &onPartHead, &onPartData, &stopping,
              &severalRanges](const HttpsHead& h) {
          if (stopping) return false;
          if (places.size() == 1) {
            stopping = !onPartHead(places[0], h);
            return !stopping;
          }
          std::optional<std::string> boundary = byterangesBoundary(request.transfer.contentType);
          const std::optional<ContentRange> one = parseContentRange(h.contentRange);
          if (h.status == 206 && !boundary && one && one->first == parts[places[0]].from &&
              one->last == parts[places[0]].to) {
            // The first range alone, as a server that gives one range a request sends it: it is
            // the first part's answer, and the others are asked for one by one.
            firstOnly = true;
            severalRanges = -1;
            stopping = !onPartHead(places[0], h);
            return !stopping;
          }
          if (h.status != 206 || !boundary) {
            // Not an answer for several ranges (a whole file, one range, a refusal): its parts
            // are asked for again one by one, and the server's answers to those are the parts'.
            // A file served otherwise, or a 416 for ranges that each lie within the file (Varnish
            // refuses any request for several so), shows that the server does not give several at
            // once; another refusal (a busy server's 503) shows nothing of the kind.
            declined = true;
            unsupported = h.status == 200 || h.status == 206 || h.status == 416;
            return false;
          }
          severalRanges = 1;
          std::vector<HttpsPart> ranges;
          for (size_t place : places) ranges.push_back(parts[place]);
          reader.emplace(
              std::move(*boundary), std::move(ranges),
              [this, h, &onPartHead, &stopping](size_t k, std::string_view contentRange) {
                HttpsHead partHead = h;
                partHead.contentRange = contentRange;
                const HttpsPart& part = reader->range(k);
                partHead.contentLength = part.to - part.from + 1;
                stopping = !onPartHead(places[k], partHead);
                return !stopping;
              },
              [this, &onPartData, &stopping](size_t k, const char* d, size_t n) {
                stopping = !onPartData(places[k], d, n);
                return !stopping;
              });
          return true;
        }),
        data([this, &onPartData, &stopping](const char* d, size_t n) {
          if (stopping) return false;
          if (!reader) {
            stopping = !onPartData(places[0], d, n);
            return !stopping;
          }
          return reader->feed(d, n);
        }),
        request(head, data) {}
  RangeRequest(const RangeRequest&) = delete;
  RangeRequest& operator=(const RangeRequest&) = delete;

  std::vector<size_t> places;
  std::optional<ByterangesReader> reader;
  // The server did not answer this request for several ranges with them; and whether it sent the
  // file's bytes otherwise.
  bool declined = false;
  bool unsupported = false;
  // The server answered with the first range alone.
  bool firstOnly = false;
  HttpsOnHead head;
  HttpsOnData data;
  Request request;
};

}  // namespace

HttpsClient::HttpsClient(HttpsOptions options) : impl_(new Impl(std::move(options))) {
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

size_t HttpsClient::rangesPerRequest() const {
  return impl_->severalRanges < 0 ? 1 : kMaxRangesPerRequest;
}

// The parts run as easy handles of one multi handle of the client's, on this thread: curl calls
// every callback from curl_multi_perform here, one at a time. Each handle waits for the first
// connection to tell whether it multiplexes (CURLOPT_PIPEWAIT) instead of opening one of its own:
// over HTTP/2 every request is a stream of that connection, over HTTP/1.1 curl opens connections
// up to the multi handle's limit per host and keeps them for the next call.
//
// On a long link a request costs a round trip before its first byte, and the requests in flight
// must carry at least the link's bandwidth-delay product to keep it busy: a few parts of a few
// dozen KiB each do not (at 100 Mbit/s and 100 ms, 1.25 MB are under way). So when there are more
// parts than requests in flight, consecutive parts that neither touch nor overlap are asked for
// together, up to kMaxRangesPerRequest in one request, and the answer is split back into them. One
// such request goes first, beside single ones, until the server has answered it as asked. A server
// that answers it otherwise (the whole file, as some caches do; one range; a malformed body) has
// its parts asked for again one by one, and the client asks it for one range at a time from then
// on.
std::vector<HttpsOutcome> HttpsClient::getRanges(const std::string& url,
                                                 const std::vector<HttpsPart>& parts,
                                                 const std::string& ifRange, size_t inFlight,
                                                 const HttpsOnPartHead& onHead,
                                                 const HttpsOnPartData& onData) {
  std::vector<HttpsOutcome> outcomes(parts.size(), HttpsOutcome{HttpsOutcome::Kind::Stopped, {}});
  if (parts.empty()) return outcomes;
  const std::string method = "GET";
  if (std::optional<std::string> why = partsRefusal(parts)) {
    for (HttpsOutcome& o : outcomes) {
      o = {HttpsOutcome::Kind::NoResponse, method + " " + url + ": " + *why, true};
    }
    return outcomes;
  }
  CURLcode init = globalInit();
  MultiHandle owned = init == CURLE_OK ? impl_->take() : MultiHandle();
  if (!owned) {
    const std::string why = method + " " + url + ": " +
                            curl_easy_strerror(init != CURLE_OK ? init : CURLE_OUT_OF_MEMORY);
    for (HttpsOutcome& o : outcomes) o = {HttpsOutcome::Kind::NoResponse, why};
    return outcomes;
  }
  CURLM* multi = owned.get();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(kMaxConnectionsPerOrigin));
  inFlight = std::clamp<size_t>(inFlight, 1, kMaxConnectionsPerOrigin);

  std::vector<std::unique_ptr<RangeRequest>> active;
  std::vector<Transfer*> transfers;
  const std::vector<Transfer*>* const outer = currentTransfers;
  currentTransfers = &transfers;
  size_t next = 0;
  // Parts of requests for several ranges that the server did not answer with them.
  std::vector<size_t> singly;
  bool stopAll = false;
  bool stopping = false;
  // The first request that failed to reach the server (no head): a server that accepts connections
  // and never finishes TLS would otherwise have every request wait out its own connect time-out,
  // one after another (they wait on the one pending connection), minutes for a file of many parts.
  // No request is begun after it; those waiting for their head and those not begun fail as it did,
  // and the caller's rules for a failed request decide what follows.
  std::optional<HttpsOutcome> unreachable;
  auto forget = [&](size_t at) {
    curl_multi_remove_handle(multi, active[at]->request.easy.get());
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(at));
    transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // The parts of the next request: one asked for again, or the next ones of the list, as many as
  // share the list among the requests in flight.
  const size_t perRequest =
      std::clamp<size_t>((parts.size() + inFlight - 1) / inFlight, 1, kMaxRangesPerRequest);
  auto nextRequest = [&]() {
    std::vector<size_t> places;
    if (!singly.empty()) {
      places.push_back(singly.front());
      singly.erase(singly.begin());
      return places;
    }
    // Until the server has answered one request for several ranges, that request is the only one
    // of its kind: a server that answers it with the whole file wastes one answer's first bytes.
    // That first request takes all but a part for each other request in flight, so that when the
    // server answers it as asked, no second round is needed for want of requests.
    const int support = impl_->severalRanges;
    const bool probing = std::any_of(active.begin(), active.end(),
                                     [](const auto& r) { return r->places.size() > 1; });
    const size_t left = parts.size() - next;
    size_t want = perRequest;
    if (support < 0 || (support == 0 && probing)) {
      want = 1;
    } else if (support == 0) {
      want =
          std::clamp<size_t>(left - std::min(left, inFlight - 1), perRequest, kMaxRangesPerRequest);
    }
    places.push_back(next++);
    while (places.size() < want && next < parts.size() &&
           parts[next].from > parts[places.back()].to + 1) {
      places.push_back(next++);
    }
    return places;
  };
  // What a request for several ranges that ended comes to, for each of its parts: those delivered
  // whole are complete, the one under way ends as the request did, and those not begun are asked
  // for again one by one when the server did not answer as asked.
  auto settle = [&](RangeRequest& r, const HttpsOutcome& outcome) {
    if (r.firstOnly) {
      outcomes[r.places[0]] = outcome;
      for (size_t k = 1; k < r.places.size(); ++k) {
        if (outcome.kind == HttpsOutcome::Kind::Stopped) {
          outcomes[r.places[k]] = outcome;
        } else {
          singly.push_back(r.places[k]);
        }
      }
      return;
    }
    const ByterangesReader* reader = r.reader ? &*r.reader : nullptr;
    const size_t delivered = reader ? reader->delivered() : 0;
    const bool notAsAsked =
        r.declined || (reader && reader->error()) ||
        (outcome.kind == HttpsOutcome::Kind::Complete && (!reader || !reader->finished()));
    if (!notAsAsked) {
      for (size_t k = 0; k < r.places.size(); ++k)
        outcomes[r.places[k]] = k < delivered ? HttpsOutcome{} : outcome;
      return;
    }
    if (!r.declined || r.unsupported) impl_->severalRanges = -1;
    const std::string why =
        method + " " + url + ": " +
        (reader && reader->error() ? *reader->error()
                                   : std::string("the answer for several ranges at once ended "
                                                 "before its last part"));
    for (size_t k = 0; k < r.places.size(); ++k) {
      if (k < delivered) {
        outcomes[r.places[k]] = {};
      } else if (reader && k < reader->begun()) {
        // Its head was told and some of its bytes perhaps: it goes on as any cut part.
        outcomes[r.places[k]] = {HttpsOutcome::Kind::ReadError, why};
      } else {
        singly.push_back(r.places[k]);
      }
    }
  };
  // The end of a request that curl has not ended (nothing waits after a failure to reach the
  // server, and a multipart answer read to its closing delimiter is whole): its parts come to
  // `outcome`.
  auto end = [&](size_t at, const HttpsOutcome& outcome) {
    std::unique_ptr<RangeRequest> r = std::move(active[at]);
    curl_multi_remove_handle(multi, r->request.easy.get());
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(at));
    transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(at));
    if (r->places.size() == 1) {
      outcomes[r->places[0]] = outcome;
    } else {
      settle(*r, outcome);
    }
  };
  // The parts not begun when the transfers can go on no more.
  auto failNotBegun = [&](const HttpsOutcome& outcome) {
    for (; next < parts.size(); ++next) outcomes[next] = outcome;
    for (size_t place : singly) outcomes[place] = outcome;
    singly.clear();
  };
  // curl's multi handle failed: every request under way ends with its error, and so does every
  // part not begun (it would meet the same handle).
  auto multiFailed = [&](CURLMcode code) {
    const std::string why = method + " " + url + ": " + curl_multi_strerror(code);
    while (!active.empty()) {
      // What is held is handed over before the failure is told.
      HttpsOutcome o = outcomeOf(method.c_str(), url, CURLE_RECV_ERROR, active.back()->request);
      if (o.kind == HttpsOutcome::Kind::NoResponse || o.kind == HttpsOutcome::Kind::ReadError) {
        o.error = why;
        o.lasting = false;
      }
      end(active.size() - 1, o);
    }
    failNotBegun({HttpsOutcome::Kind::NoResponse, why});
  };
  for (;;) {
    while (!stopAll && !unreachable && active.size() < inFlight &&
           (next < parts.size() || !singly.empty())) {
      std::vector<size_t> places = nextRequest();
      auto r = std::make_unique<RangeRequest>(places, parts, onHead, onData, stopping,
                                              impl_->severalRanges);
      const std::string noHandle = method + " " + url + ": no handle";
      if (!r->request.easy) {
        for (size_t place : places) outcomes[place] = {HttpsOutcome::Kind::NoResponse, noHandle};
        continue;
      }
      std::string ranges;
      for (size_t place : places) {
        ranges += (ranges.empty() ? "" : ",") + std::to_string(parts[place].from) + "-" +
                  std::to_string(parts[place].to);
      }
      const HttpsRange range{parts[places[0]].from, ifRange, parts[places[0]].to};
      std::optional<std::string> refused =
          configure(*impl_, r->request, url, nullptr, {}, &range, {});
      r->request.rangeText = std::move(ranges);
      OptionSetter more(r->request.easy.get());
      more.set(CURLOPT_RANGE, r->request.rangeText.c_str());
      more.set(CURLOPT_PIPEWAIT, 1L);
      if (!refused) refused = more.refusal();
      if (refused) {
        for (size_t place : places) {
          outcomes[place] = {HttpsOutcome::Kind::NoResponse, method + " " + url + ": " + *refused,
                             true};
        }
        continue;
      }
      if (curl_multi_add_handle(multi, r->request.easy.get()) != CURLM_OK) {
        for (size_t place : places) outcomes[place] = {HttpsOutcome::Kind::NoResponse, noHandle};
        continue;
      }
      transfers.push_back(&r->request.transfer);
      active.push_back(std::move(r));
    }
    if (active.empty() || stopAll) break;
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      multiFailed(code);
      break;
    }
    for (auto& r : active) {
      Transfer& t = r->request.transfer;
      if (!t.stopped && !t.pieces.flushIfDue()) t.stopped = true;
    }
    // Only a callback asking to stop stops every part; a request that the server did not answer
    // as asked ends alone, when curl is done with it.
    if (stopping) stopAll = true;
    if (stopAll) break;
    bool ended = false;
    CURLMsg* message;
    int left = 0;
    while ((message = curl_multi_info_read(multi, &left)) != nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      for (size_t at = 0; at < active.size(); ++at) {
        if (active[at]->request.easy.get() != message->easy_handle) continue;
        const CURLcode code = message->data.result;
        // Removed first: the message's pointers are gone with it, and the request's outcome may
        // hand over its last bytes.
        std::unique_ptr<RangeRequest> r = std::move(active[at]);
        curl_multi_remove_handle(multi, r->request.easy.get());
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(at));
        transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(at));
        HttpsOutcome outcome = outcomeOf(method.c_str(), url, code, r->request);
        if (stopping) stopAll = true;
        if (outcome.kind == HttpsOutcome::Kind::NoResponse && !unreachable) unreachable = outcome;
        if (r->places.size() == 1) {
          outcomes[r->places[0]] = std::move(outcome);
        } else {
          settle(*r, outcome);
        }
        ended = true;
        break;
      }
    }
    if (stopAll) break;
    for (size_t at = active.size(); at-- > 0;) {
      RangeRequest& r = *active[at];
      if (unreachable && !r.request.transfer.headDelivered) {
        end(at, *unreachable);
        ended = true;
      } else if (r.reader && r.reader->finished()) {
        // Every part is whole: what the answer may still send after its closing delimiter is none
        // of the file's, however long it said it would be. What is held of it goes to the reader,
        // which may find it too long (settle tells).
        r.request.transfer.pieces.flush();
        end(at, HttpsOutcome{});
        ended = true;
      }
    }
    if (unreachable) failNotBegun(*unreachable);
    // Requests that ended leave room for the next ones, begun at once.
    if (ended) continue;
    std::optional<PieceGatherer::Clock::time_point> due;
    for (auto& r : active) {
      const PieceGatherer& pieces = r->request.transfer.pieces;
      if (pieces.holding() && (!due || pieces.due() < *due)) due = pieces.due();
    }
    if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, waitBefore(due), nullptr);
        code != CURLM_OK) {
      multiFailed(code);
      break;
    }
  }
  // A stop leaves every part still under way (its connection closed) and every part not begun
  // Stopped, as the outcomes were made.
  while (!active.empty()) forget(active.size() - 1);
  if (unreachable && !stopAll) failNotBegun(*unreachable);
  currentTransfers = outer;
  impl_->giveBack(std::move(owned));
  return outcomes;
}

}  // namespace quill
