#include "dist_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace quilldist {

namespace {

using Clock = std::chrono::steady_clock;

// Largest versions.json read; a real one is about a hundred bytes.
constexpr uint64_t kMaxVersionsFileSize = 64 * 1024;
// Bytes read from disk and sent at a time.
constexpr size_t kPieceSize = 64 * 1024;

std::string errnoText(int err) {
  return std::strerror(err);
}

std::string opensslError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

bool parseCount(const std::string& text, uint64_t& out, bool allowSuffix) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 10);
  } catch (...) {
    return false;
  }
  uint64_t unit = 1;
  std::string rest = text.substr(used);
  if (allowSuffix && rest.size() == 1) {
    switch (rest[0]) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024ull * 1024 * 1024;
        break;
      default:
        return false;
    }
  } else if (!rest.empty()) {
    return false;
  }
  if (v > UINT64_MAX / unit) return false;
  out = v * unit;
  return true;
}

}  // namespace

ReleaseFile::ReleaseFile(ReleaseFile&& other) noexcept : fd(other.fd), size(other.size) {
  other.fd = -1;
}

ReleaseFile& ReleaseFile::operator=(ReleaseFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    size = other.size;
    other.fd = -1;
  }
  return *this;
}

ReleaseFile::~ReleaseFile() {
  if (fd >= 0) ::close(fd);
}

// Symbolic links are refused, so nothing outside the folder can be reached through one; publish
// with copies or hard links. O_NONBLOCK makes the open of a FIFO return at once instead of waiting
// for a writer (it changes nothing for a regular file), and the type is checked on what was opened,
// so a file swapped in between cannot slip through.
std::variant<ReleaseFile, ReleaseFileError> openReleaseFile(const std::string& dir,
                                                            const std::string& name) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return ReleaseFileError{false, "release folder " + dir + ": " + errnoText(errno)};
  ReleaseFile file;
  file.fd =
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int err = errno;
  ::close(dirFd);
  if (file.fd < 0) {
    if (err == ELOOP) return ReleaseFileError{true, name + ": a symbolic link, not served"};
    return ReleaseFileError{err == ENOENT, name + ": " + errnoText(err)};
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return ReleaseFileError{false, name + ": " + errnoText(errno)};
  if (!S_ISREG(st.st_mode)) return ReleaseFileError{false, name + ": not a regular file"};
  file.size = static_cast<uint64_t>(st.st_size);
  return file;
}

quill::Result<Options> parseOptions(const std::vector<std::string>& args) {
  using R = quill::Result<Options>;
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    if (name == "--help" || name == "-h") return R::failure("help");
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    static const char* const known[] = {
        "--listen",        "--port", "--cert",    "--key",
        "--release",       "--rate", "--threads", "--max-connections",
        "--max-per-client"};
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) return R::failure("unknown option " + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return R::failure(name + " needs a value");
      value = args[++i];
    }
    uint64_t n = 0;
    if (name == "--listen") {
      if (value.empty()) return R::failure("--listen needs an address");
      o.listen = value;
    } else if (name == "--port") {
      if (!parseCount(value, n, false) || n > 65535) return R::failure("bad --port " + value);
      o.port = static_cast<int>(n);
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--release") {
      o.release = value;
    } else if (name == "--rate") {
      if (!parseCount(value, n, true)) return R::failure("bad --rate " + value);
      o.rate = n;
    } else if (name == "--threads") {
      if (!parseCount(value, n, false) || n < 1 || n > 256) {
        return R::failure("bad --threads " + value);
      }
      o.threads = static_cast<int>(n);
    } else if (name == "--max-connections") {
      if (!parseCount(value, n, false) || n < 1 || n > 1000000) {
        return R::failure("bad --max-connections " + value);
      }
      o.maxConnections = static_cast<int>(n);
    } else if (name == "--max-per-client") {
      if (!parseCount(value, n, false) || n < 1 || n > 1000000) {
        return R::failure("bad --max-per-client " + value);
      }
      o.maxPerClient = static_cast<int>(n);
    }
  }
  if (o.cert.empty()) return R::failure("--cert is required");
  if (o.key.empty()) return R::failure("--key is required");
  if (o.release.empty()) return R::failure("--release is required");
  return R::success(std::move(o));
}

Target routeOf(std::string_view method, std::string_view rawTarget) {
  if (method == "POST" && rawTarget == kVersionsTarget) return {Route::Versions, {}};
  if (method != "GET" && method != "HEAD") return {};
  std::string_view prefix = kDownloadPrefix;
  if (rawTarget.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = rawTarget.substr(prefix.size());
  for (const char* name : kComponentNames) {
    std::string file = std::string(name) + ".exe";
    if (rest == file) return {Route::Component, file};
    if (rest == file + kSignatureSuffix) return {Route::Component, file + kSignatureSuffix};
  }
  return {};
}

bool isVersionsRequest(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || doc.size() != 2) return false;
  auto os = doc.find("Os");
  auto game = doc.find("G");
  return os != doc.end() && game != doc.end() && os->is_string() && game->is_string() &&
         os->get_ref<const std::string&>() == "windows" &&
         game->get_ref<const std::string&>() == "quillmere";
}

quill::Result<std::string> loadVersions(const std::string& releaseDir) {
  using R = quill::Result<std::string>;
  auto opened = openReleaseFile(releaseDir, kVersionsFile);
  if (auto* e = std::get_if<ReleaseFileError>(&opened)) return R::failure(e->text);
  const ReleaseFile& file = std::get<ReleaseFile>(opened);
  if (file.size > kMaxVersionsFileSize) return R::failure("versions.json: larger than 64 KiB");
  std::string text(static_cast<size_t>(file.size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure("versions.json: " + errnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);

  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return R::failure("versions.json: not valid JSON");
  if (!doc.is_object()) return R::failure("versions.json: not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const char* k : kVersionKeys) known = known || key == k;
    // The updater matches keys regardless of letter case too, so a stray key could silently
    // override a real one there.
    if (!known) return R::failure("versions.json: unknown key \"" + key + "\"");
  }
  std::string body = "{";
  for (const char* key : kVersionKeys) {
    auto it = doc.find(key);
    if (it == doc.end())
      return R::failure(std::string("versions.json: missing key \"") + key + "\"");
    if (!it->is_string()) {
      return R::failure(std::string("versions.json: \"") + key + "\" is not a string");
    }
    const auto& v = it->get_ref<const std::string&>();
    if (v.empty()) return R::failure(std::string("versions.json: \"") + key + "\" is empty");
    if (v.back() == '\n' || v.back() == '\r') {
      return R::failure(std::string("versions.json: \"") + key + "\" ends in a line break");
    }
    if (body.size() > 1) body += ',';
    body += nlohmann::json(key).dump() + ':' + it->dump();
  }
  body += '}';
  return R::success(std::move(body));
}

void logLine(std::string_view message) {
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string escapeForLog(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// A client that ends a connection gets this long for the TLS close before the socket goes; a
// refused one this long to stop sending, and at most kMaxLinger bytes are read meanwhile.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr size_t kMaxLinger = 1024 * 1024;
// How long stop() lets connections end before the I/O threads are stopped regardless.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);
// Refused connections are counted and reported at most this often, so an attack cannot flood
// the log.
constexpr auto kRefusalReportPeriod = std::chrono::seconds(10);

// The key a client's connections are counted under: its address, with IPv4 clients of a
// dual-stack socket in their IPv4 form.
std::string clientKey(const tcp::endpoint& endpoint) {
  net::ip::address a = endpoint.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

class Connection;

}  // namespace

struct DistServer::Impl {
  Options options;
  ssl::context tls{ssl::context::tls_server};
  std::string tlsError;

  // Every open connection, whether it may be closed to make room (it is waiting for a request
  // rather than answering one), and how many each client address holds.
  struct Slot {
    std::weak_ptr<Connection> connection;
    std::string client;
    bool waiting = true;
    Clock::time_point since;
  };
  mutable std::mutex registryMutex;
  std::condition_variable registryEmpty;
  std::map<uint64_t, Slot> slots;
  std::map<std::string, int> perClient;
  uint64_t nextId = 1;
  uint64_t refusedPerClient = 0;
  uint64_t refusedFull = 0;
  uint64_t evicted = 0;
  Clock::time_point lastRefusalReport;

  std::mutex stopMutex;
  std::condition_variable stopWake;
  bool stopping = false;

  // Declared last: destroyed first, so that the connections that pending handlers still own end
  // while the registry and the TLS context they use are alive.
  std::unique_ptr<net::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptPause;

  bool setupTls(SSL_CTX& ctx);
  void accept();
  void onAccept(const ErrorCode& ec, tcp::socket socket);
  void reportRefusals(std::unique_lock<std::mutex>& lock);
  void setWaiting(uint64_t id, bool waiting);
  void forget(uint64_t id);
  void closeAll();
};

namespace {

// One client connection: TLS, then requests one after another. It lives as long as an operation
// of its own is pending (each holds a shared pointer to it) and runs on its own strand, so its
// handlers never run at the same time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(DistServer::Impl& server, uint64_t id, std::string client, std::string address,
             tcp::socket socket)
      : server_(server),
        id_(id),
        client_(std::move(client)),
        address_(std::move(address)),
        stream_(std::move(socket), server.tls),
        pace_(stream_.get_executor()) {}

  ~Connection() {
    // A request still open here was cut off: by the client, a deadline, or the server stopping.
    if (request_.open) logRequest(false);
    server_.forget(id_);
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
  }

  // Any thread: closes the connection from its own strand; pending operations end with errors.
  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  struct Request {
    bool open = false;
    Clock::time_point start;
    std::string method = "-";
    std::string target = "-";
    int status = 0;
    uint64_t bytes = 0;
    bool streamed = false;  // a file download, whose completeness the log reports
  };

  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }
  void deadline(std::chrono::milliseconds d) { beast::get_lowest_layer(stream_).expires_after(d); }

  void closeNow() {
    closed_ = true;
    pace_.cancel();
    ErrorCode ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  void handshake() {
    deadline(server_.options.requestTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const ErrorCode& ec) {
                              if (!ec) self->readHead();
                            });
  }

  void readHead() {
    if (closed_) return;
    server_.setWaiting(id_, true);
    request_ = Request{};
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(kMaxRequestBody);
    deadline(server_.options.requestTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, size_t) { self->onHead(ec); });
  }

  // The first line of what the client sent, for the log of a request that could not be read.
  std::string rawRequestLine() const {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    bytes = bytes.substr(0, std::min<size_t>(bytes.find("\r\n"), 200));
    auto sp1 = bytes.find(' ');
    if (sp1 == std::string_view::npos) return escapeForLog(bytes);
    auto sp2 = bytes.find(' ', sp1 + 1);
    return escapeForLog(bytes.substr(0, sp1)) + " " +
           escapeForLog(bytes.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1));
  }

  // Opens the log record of a request whose head could not be read, from the bytes that came.
  void takeRequestLine(Clock::time_point start) {
    std::string line = rawRequestLine();
    auto sp = line.find(' ');
    request_.method = line.empty() ? "-" : line.substr(0, sp);
    request_.target = sp == std::string::npos ? "-" : line.substr(sp + 1);
    request_.start = start;
    request_.open = true;
  }

  void onHead(const ErrorCode& ec) {
    if (ec) return failedRead(ec, true);
    auto& req = parser_->get();
    request_.open = true;
    request_.start = Clock::now();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) > kMaxHeaderFields) {
      return answer(431, "too many header fields\n", "text/plain", true);
    }
    // Only a plain chunked body can be read; any other transfer coding would leave the body to be
    // read as the next request.
    if (req.count(http::field::transfer_encoding) > 0 &&
        !beast::iequals(req[http::field::transfer_encoding], "chunked")) {
      return answer(400, "unsupported transfer coding\n", "text/plain", true);
    }
    if (parser_->is_done()) return route();
    // A body is read whole (and, on any other route than /versions, dropped), so that the
    // connection stays in step with the client.
    deadline(server_.options.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const ErrorCode& e, size_t) {
                       if (e) return self->failedRead(e, false);
                       self->route();
                     });
  }

  void failedRead(const ErrorCode& ec, bool inHead) {
    if (closed_) return;
    if (ec == http::error::header_limit) {
      if (!request_.open) takeRequestLine(Clock::now());
      return answer(431, "request head too large\n", "text/plain", true);
    }
    if (ec == http::error::body_limit) return answer(413, "body too large\n", "text/plain", true);
    if (ec == beast::error::timeout) {
      // A client that began a request and did not finish it in time is logged; one that kept an
      // idle connection open is not.
      if (request_.open || buffer_.size() > 0) {
        if (!request_.open) takeRequestLine(Clock::now() - server_.options.requestTimeout);
        request_.status = 408;
        logRequest(false, inHead ? " head not complete in time" : " body not complete in time");
      }
      return closeNow();
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A request that breaks the protocol (a bad line, conflicting lengths, a bad chunk...).
      if (!request_.open) takeRequestLine(Clock::now());
      return answer(400, "bad request\n", "text/plain", true);
    }
    // The client went away.
    request_.open = false;
    closeNow();
  }

  void route() {
    server_.setWaiting(id_, false);
    const auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    Target target = routeOf(request_.method, request_.target);
    switch (target.route) {
      case Route::Versions:
        return versions(req.body());
      case Route::Component:
        return component(target.file);
      case Route::None:
        return answer(404, "not found\n", "text/plain", false);
    }
  }

  void versions(const std::string& body) {
    if (!isVersionsRequest(body)) {
      return answer(400, "expected the body {\"Os\":\"windows\",\"G\":\"quillmere\"}\n",
                    "text/plain", false);
    }
    auto versions = loadVersions(server_.options.release);
    if (!versions.ok()) {
      logLine("cannot answer /versions: " + *versions.error);
      return answer(500, "release unavailable\n", "text/plain", false);
    }
    answer(200, versions.value, "application/json", false);
  }

  // A whole answer in one write. `close` refuses the request (what it still sends is never read
  // as a request): the connection ends after the answer.
  void answer(int status, std::string body, const char* type, bool close) {
    if (close) keepAlive_ = false;
    reply_ = {};
    reply_.version(11);
    reply_.result(static_cast<unsigned>(status));
    reply_.set(http::field::content_type, type);
    size_t length = body.size();
    bool head = request_.method == "HEAD";
    reply_.body() = head ? std::string() : std::move(body);
    reply_.content_length(length);
    reply_.keep_alive(keepAlive_);
    request_.status = status;
    request_.bytes = head ? 0 : length;
    deadline(server_.options.sendTimeout);
    http::async_write(stream_, reply_,
                      [self = shared_from_this(), close](const ErrorCode& ec, size_t) {
                        if (ec) return self->closeNow();
                        self->logRequest(true);
                        if (close) return self->linger();
                        self->next();
                      });
  }

  void component(const std::string& name) {
    auto opened = openReleaseFile(server_.options.release, name);
    if (auto* e = std::get_if<ReleaseFileError>(&opened)) {
      logLine("cannot serve " + name + ": " + e->text);
      if (e->absent) return answer(404, "not found\n", "text/plain", false);
      return answer(500, "release unavailable\n", "text/plain", false);
    }
    file_ = std::move(std::get<ReleaseFile>(opened));
    sent_ = 0;
    paced_ = false;
    pacedBytes_ = 0;
    request_.status = 200;
    request_.streamed = true;
    head_.emplace(http::status::ok, 11);
    head_->set(http::field::content_type, "application/octet-stream");
    // A Range header is ignored and the whole file sent with 200, as HTTP allows; the updater
    // never asks for a range.
    head_->set(http::field::accept_ranges, "none");
    // The same name carries a new file in each release: a cache in front must not keep an old one.
    head_->set(http::field::cache_control, "no-cache");
    head_->content_length(file_.size);
    head_->keep_alive(keepAlive_);
    headWriter_.emplace(*head_);
    deadline(server_.options.sendTimeout);
    http::async_write_header(stream_, *headWriter_,
                             [self = shared_from_this()](const ErrorCode& ec, size_t) {
                               if (ec) return self->closeNow();
                               self->sendPiece();
                             });
  }

  void sendPiece() {
    if (closed_) return;
    if (request_.method == "HEAD" || sent_ == file_.size) return finishDownload();
    uint64_t rate = server_.options.rate;
    size_t piece = kPieceSize;
    // Small pieces under a low rate keep the flow smooth rather than bursty.
    if (rate > 0) piece = static_cast<size_t>(std::clamp<uint64_t>(rate / 20, 1024, kPieceSize));
    piece = static_cast<size_t>(std::min<uint64_t>(piece, file_.size - sent_));
    piece_.resize(piece);
    ssize_t n;
    do {
      n = ::pread(file_.fd, piece_.data(), piece, static_cast<off_t>(sent_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A file changed in place while it was served (publishing should rename instead).
      logLine("read error at byte " + std::to_string(sent_) + " of " + request_.target + ": " +
              (n == 0 ? std::string("file shorter than announced") : errnoText(errno)));
      return closeNow();
    }
    deadline(server_.options.sendTimeout);
    net::async_write(stream_, net::buffer(piece_.data(), static_cast<size_t>(n)),
                     [self = shared_from_this()](const ErrorCode& ec, size_t written) {
                       if (ec) return self->closeNow();
                       self->sent_ += written;
                       self->request_.bytes = self->sent_;
                       self->pace(written);
                     });
  }

  void pace(size_t written) {
    uint64_t rate = server_.options.rate;
    if (rate == 0 || sent_ == file_.size) return sendPiece();
    if (!paced_) {
      paced_ = true;
      pacingStart_ = Clock::now();
    }
    pacedBytes_ += written;
    pace_.expires_at(pacingStart_ +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(pacedBytes_) / static_cast<double>(rate))));
    pace_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->sendPiece();
    });
  }

  void finishDownload() {
    file_ = ReleaseFile{};
    logRequest(true);
    next();
  }

  // After an answer: the next request on a kept-alive connection, or a clean TLS close.
  void next() {
    if (closed_) return;
    if (keepAlive_) return readHead();
    deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTimeout));
    stream_.async_shutdown([self = shared_from_this()](const ErrorCode&) { self->closeNow(); });
  }

  // Ends a connection whose client may still be sending (a body over the limit, a head cut
  // short): the sending side is closed, and what still arrives is read and dropped for a moment.
  // Closing at once with unread data would reset the connection, and the client could lose the
  // answer before reading it.
  void linger() {
    if (closed_) return;
    ErrorCode ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTimeout));
    lingered_ = 0;
    drain();
  }

  void drain() {
    piece_.resize(16384);
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(piece_), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
          self->lingered_ += n;
          if (ec || self->lingered_ > kMaxLinger) return self->closeNow();
          self->drain();
        });
  }

  void logRequest(bool complete, std::string_view note = {}) {
    std::string duration = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - request_.start)
                                              .count()) +
                           "ms";
    std::string line = escapeForLog(address_) + " " + escapeForLog(request_.method) + " " +
                       escapeForLog(request_.target) + " " + std::to_string(request_.status) + " " +
                       std::to_string(request_.bytes) + " " + duration;
    if (request_.streamed && !complete && request_.method != "HEAD") line += " incomplete";
    line += note;
    logLine(line);
    request_.open = false;
  }

  DistServer::Impl& server_;
  const uint64_t id_;
  const std::string client_;
  const std::string address_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  net::steady_timer pace_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> reply_;
  std::optional<http::response<http::empty_body>> head_;
  std::optional<http::response_serializer<http::empty_body>> headWriter_;
  Request request_;
  bool keepAlive_ = false;
  bool closed_ = false;
  ReleaseFile file_;
  uint64_t sent_ = 0;
  std::vector<char> piece_;
  bool paced_ = false;
  Clock::time_point pacingStart_;
  uint64_t pacedBytes_ = 0;
  size_t lingered_ = 0;
};

}  // namespace

bool DistServer::Impl::setupTls(SSL_CTX& ctx) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, options.cert.c_str()) != 1) {
    tlsError = "certificate " + options.cert + ": " + opensslError();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    tlsError = "key " + options.key + ": " + opensslError();
    return false;
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) {
    tlsError = "key " + options.key + " does not match certificate " + options.cert;
    return false;
  }
  return true;
}

void DistServer::Impl::accept() {
  acceptor->async_accept(net::make_strand(*io), [this](const ErrorCode& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void DistServer::Impl::onAccept(const ErrorCode& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or memory: wait a moment rather than spin on the same failure.
    logLine("cannot accept a connection: " + ec.message());
    acceptPause->expires_after(std::chrono::milliseconds(100));
    acceptPause->async_wait([this](const ErrorCode& e) {
      if (!e) accept();
    });
    return;
  }
  ErrorCode peerError;
  tcp::endpoint peer = socket.remote_endpoint(peerError);
  if (peerError) return accept();  // already gone
  std::string client = clientKey(peer);

  std::shared_ptr<Connection> victim;
  uint64_t id = 0;
  {
    std::unique_lock<std::mutex> lock(registryMutex);
    if (perClient[client] >= options.maxPerClient) {
      ++refusedPerClient;
    } else {
      if (slots.size() >= static_cast<size_t>(options.maxConnections)) {
        // Full: make room by closing the connection that has waited longest for a request. One
        // that is answering is never closed; when all are, the newcomer is refused.
        auto oldest = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it) {
          if (it->second.waiting &&
              (oldest == slots.end() || it->second.since < oldest->second.since))
            oldest = it;
        }
        if (oldest != slots.end()) {
          victim = oldest->second.connection.lock();
          if (--perClient[oldest->second.client] == 0) perClient.erase(oldest->second.client);
          slots.erase(oldest);
          ++evicted;
        }
      }
      if (slots.size() < static_cast<size_t>(options.maxConnections)) {
        id = nextId++;
        slots[id] = Slot{{}, client, true, Clock::now()};
        ++perClient[client];
      } else {
        ++refusedFull;
      }
    }
    if (perClient[client] == 0) perClient.erase(client);
    reportRefusals(lock);
  }
  if (victim) victim->close();
  if (id == 0) {
    ErrorCode ignored;
    socket.close(ignored);
    return accept();
  }
  std::string address = peer.address().to_string();
  auto connection =
      std::make_shared<Connection>(*this, id, std::move(client), address, std::move(socket));
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (auto it = slots.find(id); it != slots.end()) it->second.connection = connection;
  }
  connection->start();
  accept();
}

void DistServer::Impl::reportRefusals(std::unique_lock<std::mutex>& lock) {
  if (refusedPerClient + refusedFull + evicted == 0) return;
  auto now = Clock::now();
  if (now - lastRefusalReport < kRefusalReportPeriod) return;
  lastRefusalReport = now;
  std::string line =
      "connections refused since the last report: " + std::to_string(refusedPerClient) +
      " over the limit of " + std::to_string(options.maxPerClient) + " per client, " +
      std::to_string(refusedFull) + " with the server full; " + std::to_string(evicted) +
      " waiting connections closed to make room";
  refusedPerClient = refusedFull = evicted = 0;
  lock.unlock();
  logLine(line);
  lock.lock();
}

void DistServer::Impl::setWaiting(uint64_t id, bool waiting) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = slots.find(id);
  if (it == slots.end()) return;
  it->second.waiting = waiting;
  it->second.since = Clock::now();
}

void DistServer::Impl::forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = slots.find(id);
  if (it != slots.end()) {
    if (--perClient[it->second.client] == 0) perClient.erase(it->second.client);
    slots.erase(it);
  }
  if (slots.empty()) registryEmpty.notify_all();
}

void DistServer::Impl::closeAll() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto& [id, slot] : slots) {
      if (auto c = slot.connection.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->close();
}

DistServer::DistServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DistServer::~DistServer() {
  stop();
}

quill::Result<int> DistServer::bind() {
  using R = quill::Result<int>;
  Impl& im = *impl_;
  Options& o = im.options;

  struct stat st {};
  if (::stat(o.release.c_str(), &st) != 0) {
    return R::failure("release folder " + o.release + ": " + errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return R::failure("release folder " + o.release + ": not a folder");

  // OpenSSL is given the socket's data through Asio, which sends with MSG_NOSIGNAL; this is only
  // a guard for anything else that writes to a socket whose peer has gone.
  ::signal(SIGPIPE, SIG_IGN);

  if (!im.setupTls(*im.tls.native_handle())) return R::failure(im.tlsError);

  if (o.threads <= 0)
    o.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // Each connection holds a socket and, while it downloads, a file: make sure the process may open
  // that many, or serve fewer connections than asked.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t want = static_cast<rlim_t>(o.maxConnections) * 2 + 64;
    if (files.rlim_cur < want) {
      rlimit raised = files;
      raised.rlim_cur = std::min(want, files.rlim_max);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur < want) {
      int fit = static_cast<int>((files.rlim_cur - 64) / 2);
      logLine("warning: the process may open " + std::to_string(files.rlim_cur) +
              " files; serving at most " + std::to_string(fit) + " connections instead of " +
              std::to_string(o.maxConnections));
      o.maxConnections = std::max(1, fit);
    }
  }

  im.io = std::make_unique<net::io_context>(o.threads);
  net::ip::address address;
  ErrorCode ec;
  address = net::ip::make_address(o.listen, ec);
  if (ec) {
    tcp::resolver resolver(*im.io);
    auto found = resolver.resolve(o.listen, "", ec);
    if (ec || found.empty())
      return R::failure("cannot listen on " + o.listen + ": unknown address");
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(o.port));
  std::string where = "cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": ";
  // The acceptor and its pause timer share a strand, so that closing them at stop never races an
  // accept being handled.
  auto acceptStrand = net::make_strand(*im.io);
  im.acceptor.emplace(acceptStrand);
  im.acceptor->open(endpoint.protocol(), ec);
  if (ec) return R::failure(where + ec.message());
  im.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (address.is_v6() && address.to_v6().is_unspecified()) {
    im.acceptor->set_option(net::ip::v6_only(false), ec);
  }
  im.acceptor->bind(endpoint, ec);
  if (ec) return R::failure(where + ec.message());
  im.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return R::failure(where + ec.message());
  im.acceptPause.emplace(acceptStrand);

  // Problems that would make every request fail are worth a word at start; they are checked
  // again on each request, since a release may be published while the server runs.
  if (auto v = loadVersions(o.release); !v.ok()) logLine("warning: " + *v.error);
  for (const char* name : kComponentNames) {
    std::string file = std::string(name) + ".exe";
    auto opened = openReleaseFile(o.release, file);
    if (auto* e = std::get_if<ReleaseFileError>(&opened)) logLine("warning: " + e->text);
  }
  return R::success(static_cast<int>(im.acceptor->local_endpoint().port()));
}

bool DistServer::serve() {
  Impl& im = *impl_;
  if (!im.io || !im.acceptor) return false;
  {
    std::lock_guard<std::mutex> lock(im.stopMutex);
    if (im.stopping) return true;
  }
  auto work = net::make_work_guard(*im.io);
  net::post(im.acceptor->get_executor(), [&im] { im.accept(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < im.options.threads; ++i) {
    threads.emplace_back([&im] {
      for (;;) {
        try {
          im.io->run();
          return;
        } catch (const std::exception& e) {
          // Handlers report errors as values; this is only so that nothing ends the process.
          logLine(std::string("unexpected error in a connection: ") + e.what());
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(im.stopMutex);
    im.stopWake.wait(lock, [&im] { return im.stopping; });
  }
  // Stop taking connections, close the open ones (each logs what it was doing), and give them a
  // moment to end before the threads are stopped whatever is still pending.
  net::post(im.acceptor->get_executor(), [&im] {
    ErrorCode ignored;
    im.acceptor->close(ignored);
    im.acceptPause->cancel();
  });
  im.closeAll();
  {
    std::unique_lock<std::mutex> lock(im.registryMutex);
    im.registryEmpty.wait_for(lock, kStopGrace, [&im] { return im.slots.empty(); });
  }
  work.reset();
  im.io->stop();
  for (auto& t : threads) t.join();
  // What is still pending owns the last connections: destroy it now, while everything those
  // connections use is alive.
  im.acceptPause.reset();
  im.acceptor.reset();
  im.io.reset();
  return true;
}

void DistServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.stopMutex);
    im.stopping = true;
  }
  im.stopWake.notify_all();
}

size_t DistServer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->registryMutex);
  return impl_->slots.size();
}

}  // namespace quilldist
