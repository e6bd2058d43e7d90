// The HTTPS client on WinHTTP, one request handle per request on one shared session (WinHTTP
// sessions serve several threads at once). Redirects are followed here rather than by WinHTTP,
// whose own policy would hand back a redirect to http:// as if it were the final response: each
// Location is checked to be https:// before anything is sent there.
//
// The session is asynchronous, and each request waits for its operations' completions: a wait for
// body bytes can then end when gathered bytes fall due, so a slow link still hands over what it
// brought every frame (a synchronous wait for data cannot be cut short).

#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/https_client.h"
#include "net/range_requests.h"
#include "platform/handle-win32.h"
#include "platform/wide-win32.h"

namespace quill {

namespace {

// Owns one WinHTTP handle.
using InternetHandle = OwnedHandle<WinHttpCloseHandle>;

constexpr int kMaxRedirects = 10;

// WinHTTP's own message table is missing on some systems (Wine's among them): the errors a
// transfer meets are named here.
std::string winhttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was reset or ended abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate could not be verified";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure channel could not be established";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "a response header is missing";
    default: {
      std::string text = systemErrorText(code);
      if (!text.empty() && text.back() == '.') text.pop_back();
      return text;
    }
  }
}

// The reasons WinHTTP gives for a refused certificate.
std::string secureFailureDetail(DWORD flags) {
  std::vector<std::string> reasons;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) reasons.push_back("untrusted CA");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    reasons.push_back("host name not in the certificate");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) reasons.push_back("expired");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) reasons.push_back("revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    reasons.push_back("revocation not checkable");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) reasons.push_back("invalid certificate");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) reasons.push_back("wrong usage");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) {
    reasons.push_back("security channel error");
  }
  std::string text;
  for (const std::string& r : reasons) text += (text.empty() ? "" : ", ") + r;
  return text;
}

// What the status callback tells the thread that runs one request handle: the completion of the
// operation under way, and why a certificate was refused. WinHTTP's threads call back at any time
// until the handle is closing, so the handle holds a share of it until then (see watch()).
struct RequestContext {
  // What WinHTTP reads from or writes into while an operation is under way: kept here, so that a
  // request given up on with an operation still under way leaves it valid memory.
  std::string sendData;
  std::vector<char> buffer;

  std::mutex mutex;
  std::condition_variable changed;
  DWORD secureFailure = 0;
  bool completed = false;  // the operation under way has ended
  DWORD error = 0;         // its error; 0 when it succeeded
  DWORD count = 0;         // the bytes it found available, or read
  bool stopped = false;    // the request's caller gave up on it (see StopSignal): ends every wait

  // Before each operation.
  void start() {
    std::lock_guard<std::mutex> lock(mutex);
    completed = false;
    error = 0;
    count = 0;
  }
  // Waits until the operation ends or until the deadline; false when it is still under way.
  template <typename TimePoint>
  bool waitUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [this] { return completed || stopped; });
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;
  auto* share = reinterpret_cast<std::shared_ptr<RequestContext>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    // The last call for the handle.
    delete share;
    return;
  }
  RequestContext& c = **share;
  std::lock_guard<std::mutex> lock(c.mutex);
  auto complete = [&](DWORD error, DWORD count) {
    c.completed = true;
    c.error = error;
    c.count = count;
    c.changed.notify_all();
  };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD))
        c.secureFailure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      complete(0, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD error = ERROR_WINHTTP_INTERNAL_ERROR;
      if (info != nullptr) error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      complete(error, 0);
      break;
    }
    default:
      break;
  }
}

// Gives the request handle its share of the context, handed back with its closing; false when the
// handle takes none (nothing can call back for it then).
bool watch(HINTERNET request, const std::shared_ptr<RequestContext>& context) {
  auto* share = new std::shared_ptr<RequestContext>(context);
  DWORD_PTR value = reinterpret_cast<DWORD_PTR>(share);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
    delete share;
    return false;
  }
  return true;
}

// The parts of an absolute URL.
struct Url {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

bool crack(const std::string& url, Url& out) {
  std::wstring wide = toWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  out.scheme = parts.nScheme;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is never sent.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  out.pathAndQuery += extra;
  if (out.pathAndQuery.empty()) out.pathAndQuery = L"/";
  return !out.host.empty();
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The scheme of a URL ("https"), lower case, or empty for a relative reference.
std::string schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lowerAscii(url.substr(0, colon));
}

// A Location resolved against the URL that answered with it.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (!schemeOf(location).empty()) return location;
  std::string scheme = schemeOf(base);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  size_t authorityStart = scheme.size() + 3;  // after "https://"
  size_t pathStart = base.find_first_of("/?#", authorityStart);
  std::string origin = base.substr(0, pathStart);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (!location.empty() && location[0] == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool queryText(HINTERNET request, DWORD what, std::wstring& out) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  out.assign(buf.data(), size / sizeof(wchar_t));
  return true;
}

// Every header field of the answer, as the server sent them (WinHTTP's own queries give the first
// of several only), into the head builder that the curl client uses too.
void readFields(HINTERNET request, HeadBuilder& fields) {
  std::wstring raw;
  if (!queryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, raw)) return;
  const std::string lines = toUtf8(raw);
  // The status line first, then one field a line.
  size_t at = lines.find("\r\n");
  while (at != std::string::npos && at + 2 < lines.size()) {
    const size_t start = at + 2;
    at = lines.find("\r\n", start);
    fields.line(std::string_view(lines.data() + start,
                                 (at == std::string::npos ? lines.size() : at) - start));
  }
}

// What a failure before the answer comes to. A secure channel that could not be set up is most
// often a connection cut during the handshake: the network's doing.
NoAnswer noAnswerOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return NoAnswer::Certificate;
    default:
      return NoAnswer::Network;
  }
}

bool isRedirect(int status) {
  return status >= 300 && status < 400 && status != 304 && status != 305 && status != 306;
}

// Ends the waits of every request of one getRanges call at once, whatever each waits for, once a
// callback has asked to stop: a part stalled on a silent server must not hold the others' caller
// for its whole stall time-out.
class StopSignal {
 public:
  // A request begins (false when the signal came first: it need not begin) or ends.
  bool attach(const std::shared_ptr<RequestContext>& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fired_) return false;
    active_.push_back(context);
    return true;
  }
  void detach(const std::shared_ptr<RequestContext>& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(active_, context);
  }
  void fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    fired_ = true;
    for (const std::shared_ptr<RequestContext>& context : active_) {
      std::lock_guard<std::mutex> inner(context->mutex);
      context->stopped = true;
      context->changed.notify_all();
    }
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::shared_ptr<RequestContext>> active_;
};

// The session settings that every request of the program has: time-outs, protocols, connections,
// the status callback.
void configureSession(HINTERNET session, const HttpsOptions& options) {
  int connectMs = static_cast<int>(options.connectTimeout.count());
  int stallMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(options.stallTimeout).count());
  // Name lookup and connection within the connect time-out; every send and every receive (the
  // response head, each piece of the body) within the stall time-out.
  WinHttpSetTimeouts(session, connectMs, connectMs, stallMs, stallMs);
  // The wait for the response head has a time-out of its own (90 s by default).
  DWORD headMs = static_cast<DWORD>(stallMs);
  WinHttpSetOption(session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof headMs);
  // TLS 1.2 and later only where the system knows the flags.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // HTTP/2 where the system has it (Windows 10 1607 on, and only when asked: HTTP/1.1 alone by
  // default): getRanges' parts may then travel as streams of fewer connections. A system that does
  // not know the option (Wine's) speaks HTTP/1.1, as it would anyway.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  // Over HTTP/1.1, the session's connections to one server are those that getRanges' parts share
  // (and keep, once each answer is read whole); another request beyond them waits for one.
  DWORD connections = static_cast<DWORD>(kMaxConnectionsPerOrigin);
  WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof connections);
  WinHttpSetStatusCallback(session, onStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                               WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES,
                           0);
}

// Frees the strings that WinHTTP's proxy queries hand over.
void freeGlobal(LPWSTR& text) {
  if (text != nullptr) GlobalFree(text);
  text = nullptr;
}

// Whether a host is on a proxy bypass list as Windows' settings write it ("*.corp;10.*;<local>"):
// entries apart by semicolons or blanks, '*' for any run of characters, letter case ignored,
// "<local>" for a name without a dot.
bool bypassed(const std::wstring& host, const std::wstring& list) {
  auto lower = [](std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
  };
  const std::wstring name = lower(host);
  // '*' matches any run; the rest, character for character.
  auto matches = [](std::wstring_view pattern, std::wstring_view text) {
    size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
    while (t < text.size()) {
      if (p < pattern.size() && pattern[p] == L'*') {
        star = p++;
        mark = t;
      } else if (p < pattern.size() && pattern[p] == text[t]) {
        ++p;
        ++t;
      } else if (star != std::wstring_view::npos) {
        p = star + 1;
        t = ++mark;
      } else {
        return false;
      }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
  };
  const std::wstring entries = lower(list);
  size_t at = 0;
  while (at < entries.size()) {
    size_t end = entries.find_first_of(L"; \t\r\n", at);
    if (end == std::wstring::npos) end = entries.size();
    std::wstring entry = entries.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == L"<local>") {
      if (name.find(L'.') == std::wstring::npos) return true;
      continue;
    }
    // An entry may name a scheme ("https://host"); the program speaks one.
    if (size_t scheme = entry.find(L"://"); scheme != std::wstring::npos) {
      if (entry.compare(0, scheme, L"https") != 0) continue;
      entry.erase(0, scheme + 3);
    }
    if (matches(entry, name)) return true;
  }
  return false;
}

// The proxy that the player's Windows uses for an origin, as WinHTTP's AutoProxy resolves it:
// the current user's settings (those of Windows' proxy page), then, when they say to detect it or
// name a configuration script, WPAD or that script for the URL; when neither gives an answer, the
// proxy the user typed and its bypass list; without any, WinHTTP's own setting. Empty: direct.
std::wstring systemProxyFor(HINTERNET resolver, const std::wstring& url, const std::wstring& host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    // No settings to read: detection is what Windows does by default.
    user = {};
    user.fAutoDetect = TRUE;
  }
  std::wstring proxy;
  bool decided = false;
  if (resolver != nullptr && (user.fAutoDetect || user.lpszAutoConfigUrl != nullptr)) {
    WINHTTP_AUTOPROXY_OPTIONS automatic{};
    if (user.lpszAutoConfigUrl != nullptr) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    }
    if (user.fAutoDetect) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    WINHTTP_PROXY_INFO info{};
    BOOL found = WinHttpGetProxyForUrl(resolver, url.c_str(), &automatic, &info);
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      // A script served only to signed-in users: as the documentation's own sequence, once more
      // with the user's logon.
      automatic.fAutoLogonIfChallenged = TRUE;
      found = WinHttpGetProxyForUrl(resolver, url.c_str(), &automatic, &info);
    }
    if (found) {
      decided = true;
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr &&
          !(info.lpszProxyBypass != nullptr && bypassed(host, info.lpszProxyBypass))) {
        proxy = info.lpszProxy;
      }
      freeGlobal(info.lpszProxy);
      freeGlobal(info.lpszProxyBypass);
    }
  }
  if (!decided && user.lpszProxy != nullptr) {
    decided = true;
    if (!(user.lpszProxyBypass != nullptr && bypassed(host, user.lpszProxyBypass))) {
      proxy = user.lpszProxy;
    }
  }
  if (!decided) {
    // Nothing from the user's settings: WinHTTP's own (netsh winhttp set proxy), which was all
    // that the program read before, still holds.
    WINHTTP_PROXY_INFO machine{};
    if (WinHttpGetDefaultProxyConfiguration(&machine)) {
      if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.lpszProxy != nullptr &&
          !(machine.lpszProxyBypass != nullptr && bypassed(host, machine.lpszProxyBypass))) {
        proxy = machine.lpszProxy;
      }
      freeGlobal(machine.lpszProxy);
      freeGlobal(machine.lpszProxyBypass);
    }
  }
  freeGlobal(user.lpszAutoConfigUrl);
  freeGlobal(user.lpszProxy);
  freeGlobal(user.lpszProxyBypass);
  return proxy;
}

// Each origin's proxy, resolved once in a run for every client of the process (WPAD, where there
// is none to find, costs about half a second under Wine). Never destroyed: a task may still use it
// while the process ends.
class ProxyCache {
 public:
  static ProxyCache& instance() {
    static ProxyCache* cache = new ProxyCache();
    return *cache;
  }
  // origin: "https://host:port", host lower case. Empty: direct.
  std::wstring proxyFor(const std::wstring& origin, const std::wstring& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = proxyOf_.find(origin);
    if (known != proxyOf_.end()) return known->second;
    if (!resolver_.valid()) {
      // For WinHttpGetProxyForUrl: synchronous, as its resolution is. Without it, only the
      // user's typed proxy counts.
      resolver_ = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return proxyOf_.emplace(origin, systemProxyFor(resolver_.get(), origin + L"/", host))
        .first->second;
  }

 private:
  std::mutex mutex_;
  InternetHandle resolver_;
  std::map<std::wstring, std::wstring> proxyOf_;  // origin: its proxy, empty for direct
};

// The client's sessions: one for direct connections and one for each proxy in use. The proxy is
// given to the session as it is opened, as Wine's WinHTTP takes it only there (Wine 8 ignores
// WINHTTP_OPTION_PROXY on a session or a request); a request is then made on its origin's
// session. Whatever the proxy, a request is https://: WinHTTP reaches the server through it with
// CONNECT, and TLS with the server's certificate checked runs inside that tunnel.
class Sessions {
 public:
  explicit Sessions(const HttpsOptions& options) : options_(options) {}

  struct Route {
    HINTERNET session = nullptr;  // none: `error` says why
    DWORD error = 0;
    std::string proxy;  // the proxy's address as the settings give it; empty: direct
  };
  Route forOrigin(const Url& parts) {
    std::wstring host = parts.host;
    for (wchar_t& c : host) c = static_cast<wchar_t>(towlower(c));
    const std::wstring proxy = ProxyCache::instance().proxyFor(
        L"https://" + host + L":" + std::to_wstring(parts.port), host);
    std::lock_guard<std::mutex> lock(mutex_);
    auto open = sessions_.find(proxy);
    if (open == sessions_.end()) {
      InternetHandle session(
          proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                        : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      if (!session.valid()) return {nullptr, GetLastError(), toUtf8(proxy)};
      configureSession(session.get(), options_);
      open = sessions_.emplace(proxy, std::move(session)).first;
    }
    return {open->second.get(), 0, toUtf8(proxy)};
  }

 private:
  const HttpsOptions& options_;
  std::mutex mutex_;
  std::map<std::wstring, InternetHandle> sessions_;  // proxy (empty: direct): its session
};

// What one request asks for.
struct Call {
  const char* method;
  const std::string& url;
  const std::string_view* body;  // sent with contentType (a POST), or none
  const std::string& contentType;
  const HttpsRange* range;
  std::chrono::milliseconds timeLimit;  // zero: none
  BodyEnd bodyEnd;
  // Several ranges at once ("a-b,c-d", with range's If-Range), in place of range's own; or none.
  const std::string* ranges = nullptr;
};

// A request's time rules: WinHTTP's own time-outs for each wait, within what is left of the
// request's time limit, if any.
class RequestClock {
 public:
  using Clock = std::chrono::steady_clock;

  RequestClock(const HttpsOptions& options, std::chrono::milliseconds timeLimit)
      : timeLimit_(timeLimit),
        start_(Clock::now()),
        overTime_("the request took longer than its time limit of " +
                  std::to_string(timeLimit.count()) + " ms"),
        connectMs_(static_cast<int>(options.connectTimeout.count())),
        stallMs_(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(options.stallTimeout).count())) {}

  const std::string& overTime() const { return overTime_; }
  bool overLimit() const { return limited() && Clock::now() - start_ >= timeLimit_; }
  // Sets the waits of a request: each within its own time-out and what is left of the limit.
  void setWaits(HINTERNET request) {
    WinHttpSetTimeouts(request, bound(connectMs_), bound(connectMs_), bound(stallMs_),
                       bound(stallMs_));
    DWORD headMs = static_cast<DWORD>(bound(stallMs_));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof headMs);
    waitsCutByLimit_ = static_cast<int>(headMs) < stallMs_ || bound(connectMs_) < connectMs_;
  }
  // A wait that timed out, named as the system names it (Wine's is a socket error), when the time
  // limit had shortened it, is the time limit's doing.
  std::string describeFailure(DWORD err) const {
    bool timedOut = err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT;
    return overLimit() || (timedOut && waitsCutByLimit_) ? overTime_ : winhttpErrorText(err);
  }
  // WinHTTP's own time-outs end each operation (within the time limit); this bound only keeps a
  // completion that never comes from holding the request for ever.
  Clock::time_point backstop() const {
    return Clock::now() + std::chrono::milliseconds(connectMs_ + stallMs_) +
           std::chrono::seconds(10);
  }

 private:
  bool limited() const { return timeLimit_.count() > 0; }
  int bound(int ms) const {
    if (!limited()) return ms;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit_ - (Clock::now() - start_));
    return static_cast<int>(std::clamp<long long>(left.count(), 1, ms));
  }

  const std::chrono::milliseconds timeLimit_;
  const Clock::time_point start_;
  const std::string overTime_;
  const int connectMs_;
  const int stallMs_;
  // Whether the waits last set were shortened to what was left of the time limit.
  bool waitsCutByLimit_ = false;
};

// The headers that a request adds: its range(s) and validator, and the type of its body.
std::wstring requestHeaders(const Call& call, bool sendBody) {
  std::wstring headers;
  if (const HttpsRange* range = call.range) {
    // The validator was checked by the caller to hold no line break.
    headers =
        L"Range: bytes=" +
        (call.ranges != nullptr ? toWide(*call.ranges)
                                : std::to_wstring(range->from) + L"-" +
                                      (range->to ? std::to_wstring(*range->to) : std::wstring())) +
        L"\r\n";
    if (!range->ifRange.empty()) headers += L"If-Range: " + toWide(range->ifRange) + L"\r\n";
  }
  if (sendBody) headers += L"Content-Type: " + toWide(call.contentType) + L"\r\n";
  return headers;
}

// What a request's handles are made with, each time it is sent: what every request of the program
// says (no redirects or cookies of WinHTTP's own, HTTP/2 where the system speaks it).
void setRequestOptions(HINTERNET request) {
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  // Both ways of saying it, for systems that honour only one.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // HTTP/2 on the request as well as on the session: the option is documented for the request,
  // and its default may change between versions of Windows (ignored where it is unknown).
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
}

// Whether a stop ended the request's waits.
bool stopRequested(RequestContext& context) {
  std::lock_guard<std::mutex> lock(context.mutex);
  return context.stopped;
}

// The end of an operation just started (or not); its error, 0 when it succeeded. A stop ends the
// wait as well (the operation may still be under way then: nothing of it is read).
DWORD finishOperation(RequestContext& context, const RequestClock& clock, BOOL started) {
  if (!started) return GetLastError();
  if (!context.waitUntil(clock.backstop())) return ERROR_WINHTTP_TIMEOUT;
  std::lock_guard<std::mutex> lock(context.mutex);
  return context.stopped ? ERROR_WINHTTP_OPERATION_CANCELLED : context.error;
}

// The body of a final answer, read to its proven end (which is also what lets WinHTTP keep the
// connection for the next request) and handed over in pieces.
class BodyReader {
 public:
  using Clock = RequestClock::Clock;

  BodyReader(HINTERNET request, RequestContext& context, RequestClock& clock,
             const HttpsOptions& options, const std::string& what, const HttpsOnData& onData)
      : request_(request),
        context_(context),
        clock_(clock),
        options_(options),
        what_(what),
        pieces_(onData),
        windowStart_(Clock::now()),
        windowFloor_(static_cast<uint64_t>(options.minSpeed) *
                     static_cast<uint64_t>(options.stallTimeout.count())) {}

  HttpsOutcome read(const HttpsHead& head, BodyEnd end, bool chunked) {
    const bool bodyless = head.status == 204 || head.status == 304;
    if (!head.contentLength && !bodyless && end == BodyEnd::Framed) {
      // Only a declared length lets us prove that such a body is whole here: WinHTTP tells
      // neither a clean TLS close from a cut connection nor (Wine's, at least) a chunked body that
      // lost its last chunk from a complete one. A self-delimited body is its receiver's to check.
      return readError(std::string("the server declared no length") +
                       (chunked ? " (chunked encoding)" : "") +
                       ", so a cut connection could not be told from the end of the body");
    }
    context_.buffer.resize(kHttpsPieceSize);
    for (;;) {
      DWORD n = 0;
      if (std::optional<HttpsOutcome> failed = next(n)) return *failed;
      if (n == 0) break;
      if (std::optional<HttpsOutcome> failed = take(n)) return *failed;
    }
    // The end of the body: what is held is its last piece.
    if (!pieces_.flush()) return stopped();
    if (head.contentLength && !bodyless && received_ != *head.contentLength) {
      // A connection that ends early can look like the end of the body to WinHTTP.
      return readError("the body ended after " + std::to_string(received_) + " of " +
                       std::to_string(*head.contentLength) + " bytes");
    }
    return {HttpsOutcome::Kind::Complete, {}};
  }

 private:
  static HttpsOutcome stopped() { return {HttpsOutcome::Kind::Stopped, {}}; }
  HttpsOutcome readError(const std::string& why) const {
    return {HttpsOutcome::Kind::ReadError, what_ + why};
  }
  // What arrived before a failure is handed over before the failure is told.
  HttpsOutcome failBody(const std::string& why) {
    if (!pieces_.flush()) return stopped();
    return readError(why);
  }

  // Waits for some data (within the stall time-out), then reads what is there into the buffer
  // (n bytes; none at the end), so that bytes are taken as they arrive rather than when a whole
  // buffer has. Held bytes that fall due meanwhile are handed over while the wait goes on.
  std::optional<HttpsOutcome> next(DWORD& n) {
    if (clock_.overLimit()) return failBody(clock_.overTime());
    clock_.setWaits(request_);
    context_.start();
    if (!WinHttpQueryDataAvailable(request_, nullptr)) {
      return failBody(clock_.describeFailure(GetLastError()));
    }
    const Clock::time_point giveUp = clock_.backstop();
    bool arrived = false;
    while (!(arrived = context_.waitUntil(pieces_.holding() ? std::min(pieces_.due(), giveUp)
                                                            : giveUp))) {
      if (Clock::now() >= giveUp) break;
      if (!pieces_.flushIfDue()) return stopped();
    }
    if (stopRequested(context_)) return stopped();
    if (!arrived) return failBody(clock_.describeFailure(ERROR_WINHTTP_TIMEOUT));
    if (context_.error != 0) return failBody(clock_.describeFailure(context_.error));
    const DWORD available = context_.count;
    if (available == 0) return std::nullopt;
    std::vector<char>& buffer = context_.buffer;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    context_.start();
    const DWORD err =
        finishOperation(context_, clock_, WinHttpReadData(request_, buffer.data(), want, nullptr));
    if (stopRequested(context_)) return stopped();
    if (err != 0) return failBody(clock_.describeFailure(err));
    n = context_.count;
    return std::nullopt;
  }

  // Hands over n bytes read, and keeps the floor on the average speed, over windows of
  // stallTimeout: a server that trickles a byte now and then never lets a single read time out.
  std::optional<HttpsOutcome> take(DWORD n) {
    received_ += n;
    windowBytes_ += n;
    if (!pieces_.add(context_.buffer.data(), n)) return stopped();
    if (Clock::now() - windowStart_ >= options_.stallTimeout) {
      if (windowBytes_ < windowFloor_) {
        return failBody("the transfer averaged less than " + std::to_string(options_.minSpeed) +
                        " bytes per second over " + std::to_string(options_.stallTimeout.count()) +
                        " s");
      }
      windowStart_ = Clock::now();
      windowBytes_ = 0;
    }
    return std::nullopt;
  }

  HINTERNET request_;
  RequestContext& context_;
  RequestClock& clock_;
  const HttpsOptions& options_;
  const std::string& what_;
  PieceGatherer pieces_;
  uint64_t received_ = 0;
  Clock::time_point windowStart_;
  uint64_t windowBytes_ = 0;
  const uint64_t windowFloor_;
};

// One request from its first send to the end of its answer's body: its redirects, the checks of
// the final head, and the body loop (BodyReader).
class Transfer {
 public:
  using Clock = RequestClock::Clock;

  // sessions: where each origin's requests are made. stop: none, or the signal that ends the
  // request early.
  Transfer(Sessions& sessions, const HttpsOptions& options, const Call& call, StopSignal* stop)
      : sessions_(sessions),
        options_(options),
        call_(call),
        stop_(stop),
        what_(std::string(call.method) + " " + call.url + ": "),
        clock_(options, call.timeLimit) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  HttpsOutcome run(const HttpsOnHead& onHead, const HttpsOnData& onData) {
    if (std::optional<HttpsOutcome> failed = open()) return *failed;
    HttpsHead head;
    if (std::optional<HttpsOutcome> refused = readHead(head)) return *refused;
    if (!onHead(head)) return stopped();
    return BodyReader(request_.get(), *context_, clock_, options_, what_, onData)
        .read(head, call_.bodyEnd, chunked_);
  }

 private:
  static HttpsOutcome stopped() { return {HttpsOutcome::Kind::Stopped, {}}; }
  HttpsOutcome noResponse(const std::string& why, NoAnswer kind = NoAnswer::Network) const {
    return noAnswer(kind, what_ + why);
  }
  HttpsOutcome readError(const std::string& why) const {
    return {HttpsOutcome::Kind::ReadError, what_ + why};
  }

  bool stopRequested() { return quill::stopRequested(*context_); }
  DWORD finish(BOOL started) { return finishOperation(*context_, clock_, started); }

  // Closes the handles of the request under way, the request's before its connection's.
  void release() {
    request_.reset();
    connection_.reset();
    if (context_ && stop_ != nullptr) stop_->detach(context_);
    context_.reset();
  }

  // Sends the request, and again to the https:// Location of each redirect, until the head of a
  // final answer has come: request_ then holds it, and status_ its status.
  std::optional<HttpsOutcome> open() {
    if (!options_.caBundle.empty()) {
      // WinHTTP verifies against the system's store only; trusting anything else is refused
      // rather than ignored.
      return noResponse("a CA bundle is not supported on Windows (" + options_.caBundle + ")",
                        NoAnswer::Setup);
    }
    std::string url = call_.url;
    std::string method = call_.method;
    bool sendBody = call_.body != nullptr;
    for (int redirects = 0;; ++redirects) {
      if (clock_.overLimit()) return noResponse(clock_.overTime());
      if (schemeOf(url) != "https") {
        if (redirects == 0) return noResponse("only https:// URLs are allowed", NoAnswer::Address);
        return noResponse("redirect to a non-https location refused (" + url + ")",
                          NoAnswer::Address);
      }
      if (std::optional<HttpsOutcome> failed = send(url, method, sendBody)) return failed;
      std::wstring location;
      if (!isRedirect(static_cast<int>(status_)) ||
          !queryText(request_.get(), WINHTTP_QUERY_LOCATION, location) || location.empty()) {
        return std::nullopt;
      }
      if (redirects == kMaxRedirects) {
        return noResponse("too many redirects (more than " + std::to_string(kMaxRedirects) + ")",
                          NoAnswer::Address);
      }
      url = resolveLocation(url, toUtf8(location));
      // As browsers do: 303 always, and 301/302 after a POST, become a GET without a body.
      if (status_ == 303 || ((status_ == 301 || status_ == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        sendBody = false;
      }
    }
  }

  // One request to one URL, up to its answer's status.
  std::optional<HttpsOutcome> send(const std::string& url, const std::string& method,
                                   bool sendBody) {
    if (std::optional<HttpsOutcome> failed = openHandles(url, method)) return failed;
    const std::wstring headers = requestHeaders(call_, sendBody);
    LPVOID data = WINHTTP_NO_REQUEST_DATA;
    DWORD length = 0;
    if (sendBody) {
      context_->sendData.assign(call_.body->data(), call_.body->size());
      data = context_->sendData.data();
      length = static_cast<DWORD>(context_->sendData.size());
    }
    context_->start();
    DWORD err = finish(WinHttpSendRequest(
        request_.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        static_cast<DWORD>(headers.size()), data, length, length, 0));
    if (err == 0) {
      context_->start();
      err = finish(WinHttpReceiveResponse(request_.get(), nullptr));
    }
    if (stopRequested()) return stopped();
    if (err != 0) return noResponse(sendFailure(err), noAnswerOf(err));
    DWORD size = sizeof status_;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status_, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return noResponse(winhttpErrorText(GetLastError()));
    }
    if (!proxy_.empty() && status_ == 407) {
      // Windows hands over the proxy's own answer to the CONNECT: no server answers 407.
      std::wstring reason;
      queryText(request_.get(), WINHTTP_QUERY_STATUS_TEXT, reason);
      return noResponse(proxyRefusal(proxy_, 407, toUtf8(reason)), NoAnswer::Proxy);
    }
    return std::nullopt;
  }

  // The handles of a request to one URL (those of the one before closed), watched by a context of
  // its own, with its waits set.
  std::optional<HttpsOutcome> openHandles(const std::string& url, const std::string& method) {
    release();
    Url parts;
    if (!crack(url, parts)) {
      return noResponse(winhttpErrorText(ERROR_WINHTTP_INVALID_URL) + " (" + url + ")",
                        NoAnswer::Address);
    }
    const Sessions::Route route = sessions_.forOrigin(parts);
    proxy_ = route.proxy;
    if (route.session == nullptr) return noResponse(winhttpErrorText(route.error));
    connection_ = InternetHandle(WinHttpConnect(route.session, parts.host.c_str(), parts.port, 0));
    if (!connection_.valid()) return noResponse(winhttpErrorText(GetLastError()));
    std::wstring verb = toWide(method);
    request_ = InternetHandle(
        WinHttpOpenRequest(connection_.get(), verb.c_str(), parts.pathAndQuery.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request_.valid()) return noResponse(winhttpErrorText(GetLastError()));
    setRequestOptions(request_.get());
    auto context = std::make_shared<RequestContext>();
    if (!watch(request_.get(), context)) return noResponse(winhttpErrorText(GetLastError()));
    if (stop_ != nullptr && !stop_->attach(context)) return stopped();
    context_ = std::move(context);
    clock_.setWaits(request_.get());
    return std::nullopt;
  }

  // Why a request was not answered, in the system's words, with what the proxy in between may
  // have done.
  std::string sendFailure(DWORD err) const {
    std::string text = clock_.describeFailure(err);
    if (err == ERROR_WINHTTP_SECURE_FAILURE && context_->secureFailure != 0) {
      text += " (" + secureFailureDetail(context_->secureFailure) + ")";
    }
    if (!proxy_.empty() && err == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
      // Wine's WinHTTP reads a refused CONNECT as a TLS handshake that failed.
      text += " through the proxy " + proxy_ +
              " (it may have refused the tunnel to the server, or want credentials)";
    } else if (!proxy_.empty()) {
      text += " (through the proxy " + proxy_ + ")";
    }
    return text;
  }

  // The final answer's head: its status and fields. A framing that cannot tell where the body
  // ends is refused here, before anything is handed over.
  std::optional<HttpsOutcome> readHead(HttpsHead& head) {
    std::wstring reason;
    queryText(request_.get(), WINHTTP_QUERY_STATUS_TEXT, reason);
    HeadBuilder fields;
    fields.start(static_cast<int>(status_), toUtf8(reason));
    readFields(request_.get(), fields);
    if (std::optional<std::string> refused = fields.build(head, chunked_)) {
      // A server that frames its answer so once does it again.
      return noResponse(*refused, NoAnswer::Framing);
    }
    // Unknown before Windows 10 (and under Wine, which speaks HTTP/1.1 only): HTTP/1.1 then.
    DWORD used = 0;
    DWORD size = sizeof used;
    head.http2 =
        WinHttpQueryOption(request_.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
        (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
    return std::nullopt;
  }

  Sessions& sessions_;
  const HttpsOptions& options_;
  const Call& call_;
  StopSignal* const stop_;
  const std::string what_;
  RequestClock clock_;
  // The request under way: its handles, and what its status callback tells.
  InternetHandle connection_;
  InternetHandle request_;
  std::shared_ptr<RequestContext> context_;
  DWORD status_ = 0;
  // The proxy of the request under way's origin; empty: direct.
  std::string proxy_;
  bool chunked_ = false;
};

}  // namespace

struct HttpsClient::Impl {
  explicit Impl(HttpsOptions o) : options(std::move(o)), sessions(options) {}
  HttpsOptions options;
  Sessions sessions;

  HttpsOutcome perform(const Call& call, const HttpsOnHead& onHead, const HttpsOnData& onData,
                       StopSignal* stop = nullptr) {
    return Transfer(sessions, options, call, stop).run(onHead, onData);
  }
};

// No agent: the program sends no header of its own. The sessions are opened as requests need
// them, each with the proxy that Windows' settings give for its origin.
HttpsClient::HttpsClient(HttpsOptions options)
    : impl_(new Impl(std::move(options))), rangeSupport_(std::make_unique<RangeSupport>()) {}

HttpsClient::~HttpsClient() = default;

HttpsOutcome HttpsClient::get(const std::string& url, const HttpsOnHead& onHead,
                              const HttpsOnData& onData, std::chrono::milliseconds timeLimit) {
  return impl_->perform({"GET", url, nullptr, {}, nullptr, timeLimit, BodyEnd::Framed}, onHead,
                        onData);
}

HttpsOutcome HttpsClient::getRange(const std::string& url, const HttpsRange& range,
                                   const HttpsOnHead& onHead, const HttpsOnData& onData,
                                   std::chrono::milliseconds timeLimit) {
  return impl_->perform({"GET", url, nullptr, {}, &range, timeLimit, BodyEnd::Framed}, onHead,
                        onData);
}

HttpsOutcome HttpsClient::post(const std::string& url, std::string_view body,
                               const std::string& contentType, const HttpsOnHead& onHead,
                               const HttpsOnData& onData, std::chrono::milliseconds timeLimit,
                               BodyEnd answerEnd) {
  return impl_->perform({"POST", url, &body, contentType, nullptr, timeLimit, answerEnd}, onHead,
                        onData);
}

namespace {

// The requests of one carryRanges call, each on a worker thread of its own as an ordinary request
// over the client's session: WinHTTP keeps the session's connections for the next request once an
// answer has been read whole, so over HTTP/1.1 the requests share at most as many connections as
// are in flight (one more for each cut). Over HTTP/2, where the system speaks it, WinHTTP decides
// whether the requests share a connection as streams. Every call to the exchange is made here, on
// the calling thread: a worker hands over its answer's head or bytes and waits for the answer, so
// that the bytes it points at stay valid and the receiver is never entered twice at once. Once a
// call has asked to stop, the calls that follow are answered so without being made, and the stop
// signal ends every wait of the workers.
class RangeWorkers {
 public:
  RangeWorkers(HttpsClient::Impl& client, const std::string& url, const std::string& ifRange,
               RangeExchange& exchange)
      : client_(client), url_(url), ifRange_(ifRange), exchange_(exchange) {}
  RangeWorkers(const RangeWorkers&) = delete;
  RangeWorkers& operator=(const RangeWorkers&) = delete;
  // The workers join whatever the exchange does.
  ~RangeWorkers() {
    for (auto& [id, worker] : workers_) worker.thread.join();
  }

  // A call that throws stops the rest as one that asked to stop, and is thrown again once every
  // worker has ended.
  void run() {
    for (;;) {
      if (!thrown_ && !stop_.fired() && !unreachable_) begin();
      if (workers_.empty()) break;
      serveOne();
    }
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  // A worker's head or bytes waiting for the exchange's answer.
  struct Pending {
    size_t id;
    const HttpsHead* head;
    const char* data;
    size_t size;
    bool done = false;
    bool answer = false;
  };
  struct Worker {
    std::string ranges;
    std::thread thread;
  };

  void begin() {
    // WinHTTP decides itself how requests share HTTP/2 connections: no more than over HTTP/1.1.
    while (workers_.size() < std::min(exchange_.inFlight(), kMaxConnectionsPerOrigin)) {
      std::optional<std::pair<size_t, std::string>> next = exchange_.next();
      if (!next) return;
      const size_t id = next->first;
      Worker& worker = workers_[id];
      worker.ranges = std::move(next->second);
      try {
        worker.thread = std::thread([this, id, &worker] { work(id, worker.ranges); });
      } catch (const std::system_error&) {
        workers_.erase(id);
        unreachable_ = true;
        exchange_.end(id, noAnswer(NoAnswer::Network,
                                   "GET " + url_ + ": no thread could be started for the parts"));
        return;
      }
    }
  }

  void work(size_t id, const std::string& ranges) {
    const HttpsRange range{0, ifRange_, std::nullopt};
    const HttpsOnHead head = [&](const HttpsHead& h) { return relay({id, &h, nullptr, 0}); };
    const HttpsOnData data = [&](const char* bytes, size_t size) {
      return relay({id, nullptr, bytes, size});
    };
    HttpsOutcome outcome = client_.perform(
        {"GET", url_, nullptr, {}, &range, {}, BodyEnd::Framed, &ranges}, head, data, &stop_);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.emplace_back(id, std::move(outcome));
    changed_.notify_all();
  }

  bool relay(Pending pending) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(&pending);
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending.done; });
    return pending.answer;
  }

  // Makes one call handed over, or takes one ended request.
  void serveOne() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || !ended_.empty(); });
    if (!queue_.empty()) {
      Pending* pending = queue_.front();
      queue_.pop_front();
      RangeStep step = RangeStep::Stop;
      if (!stopped_) {
        lock.unlock();
        step = ask(*pending);
        lock.lock();
      }
      // The stop is signalled before the worker that asked for it goes on.
      if (step == RangeStep::Stop && !stopped_) {
        stopped_ = true;
        lock.unlock();
        stop_.fire();
        lock.lock();
      }
      pending->answer = step == RangeStep::Go;
      pending->done = true;
      changed_.notify_all();
      return;
    }
    auto [id, outcome] = std::move(ended_.front());
    ended_.pop_front();
    lock.unlock();
    workers_.at(id).thread.join();
    workers_.erase(id);
    if (outcome.kind == HttpsOutcome::Kind::NoResponse) unreachable_ = true;
    if (!thrown_) exchange_.end(id, outcome);
  }

  RangeStep ask(const Pending& pending) {
    try {
      return pending.head != nullptr ? exchange_.head(pending.id, *pending.head)
                                     : exchange_.data(pending.id, pending.data, pending.size);
    } catch (...) {
      thrown_ = std::current_exception();
      return RangeStep::Stop;
    }
  }

  HttpsClient::Impl& client_;
  const std::string& url_;
  const std::string& ifRange_;
  RangeExchange& exchange_;
  StopSignal stop_;
  // A request failed to reach the server: none is begun after it (each would wait out a time-out
  // on a server that accepts connections and never answers).
  bool unreachable_ = false;
  std::exception_ptr thrown_;
  std::map<size_t, Worker> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending*> queue_;
  std::deque<std::pair<size_t, HttpsOutcome>> ended_;
  bool stopped_ = false;
};

}  // namespace

void carryRanges(HttpsClient::Impl& client, const std::string& url, const std::string& ifRange,
                 RangeExchange& exchange) {
  RangeWorkers(client, url, ifRange, exchange).run();
}

}  // namespace quill
