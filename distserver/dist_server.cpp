#include "dist_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

namespace quilldist {

namespace {

using Clock = std::chrono::steady_clock;

// Largest versions.json read; a real one is about a hundred bytes.
constexpr off_t kMaxVersionsFileSize = 64 * 1024;
// Largest request body read; the one real body is 32 bytes.
constexpr size_t kMaxRequestBody = 4096;
// Bytes read from disk and sent at a time.
constexpr size_t kPieceSize = 64 * 1024;

// What the access-log line of the request being served on this thread reports. The library serves
// a request (routing, streaming, logging) on one worker thread from start to end, so a
// thread-local record follows it without locks.
struct RequestTrace {
  bool started = false;  // false for requests that the library refused before routing
  Clock::time_point start;
  int64_t streamed = -1;  // bytes sent by a file download; -1 when the answer was a plain body
  bool streamComplete = false;
};
thread_local RequestTrace trace;

// One open file descriptor, closed once by its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(int err) {
  return std::strerror(err);
}

// Opens a file directly inside the release folder. Symbolic links are refused, so nothing outside
// the folder can be reached through one; publish with copies or hard links.
quill::Result<std::shared_ptr<Fd>> openReleaseFile(const std::string& dir, const std::string& name,
                                                   struct stat& st) {
  using R = quill::Result<std::shared_ptr<Fd>>;
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return R::failure("release folder " + dir + ": " + errnoText(errno));
  auto fd =
      std::make_shared<Fd>(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd->get() < 0) {
    int err = errno;
    if (err == ELOOP) return R::failure(name + ": a symbolic link, not served");
    return R::failure(name + ": " + errnoText(err));
  }
  if (::fstat(fd->get(), &st) != 0) return R::failure(name + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return R::failure(name + ": not a regular file");
  return R::success(std::move(fd));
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
    static const char* const known[] = {"--listen",  "--port", "--cert",   "--key",
                                        "--release", "--rate", "--threads"};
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
      if (!parseCount(value, n, false) || n < 1 || n > 4096) {
        return R::failure("bad --threads " + value);
      }
      o.threads = static_cast<int>(n);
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
  struct stat st {};
  auto file = openReleaseFile(releaseDir, kVersionsFile, st);
  if (!file.ok()) return R::failure(*file.error);
  if (st.st_size > kMaxVersionsFileSize) return R::failure("versions.json: larger than 64 KiB");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.value->get(), text.data() + got, text.size() - got);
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

struct DistServer::Impl {
  Options options;
  std::unique_ptr<httplib::SSLServer> server;
  std::string tlsError;

  // Downloads in progress wait on this between paced pieces, so stop() cuts them off at once.
  std::mutex stopMutex;
  std::condition_variable stopWake;
  std::atomic<bool> stopping{false};

  enum ServeState { NotStarted, Starting, Done };
  std::atomic<int> serveState{NotStarted};

  bool setupTls(SSL_CTX& ctx);
  void handleVersions(const httplib::Request& req, httplib::Response& res);
  void handleComponent(const httplib::Request& req, httplib::Response& res);
  void notFound(httplib::Response& res);
  // Waits until the time or until stop(); false when stopping.
  bool pauseUntil(Clock::time_point t);
};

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

void DistServer::Impl::notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

void DistServer::Impl::handleVersions(const httplib::Request& req, httplib::Response& res) {
  if (!isVersionsRequest(req.body)) {
    res.status = 400;
    res.set_content("expected the body {\"Os\":\"windows\",\"G\":\"quillmere\"}\n", "text/plain");
    return;
  }
  auto versions = loadVersions(options.release);
  if (!versions.ok()) {
    logLine("cannot answer /versions: " + *versions.error);
    res.status = 500;
    res.set_content("release unavailable\n", "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(versions.value, "application/json");
}

bool DistServer::Impl::pauseUntil(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopWake.wait_until(lock, t, [&] { return stopping.load(); });
  return !stopping.load();
}

void DistServer::Impl::handleComponent(const httplib::Request& req, httplib::Response& res) {
  Target target = routeOf(req.method, req.target);
  if (target.route != Route::Component) return notFound(res);
  struct stat st {};
  auto file = openReleaseFile(options.release, target.file, st);
  if (!file.ok()) {
    logLine("cannot serve " + target.file + ": " + *file.error);
    return notFound(res);
  }

  // Everything one download needs; owned by the response's provider and released with it, so
  // the file stays open (and whole, even if a new release replaces its name) until the transfer
  // ends.
  struct Download {
    std::shared_ptr<Fd> fd;
    std::vector<char> buffer;
    uint64_t rate = 0;
    bool paced = false;
    Clock::time_point pacingStart;
    uint64_t pacedBytes = 0;
  };
  auto dl = std::make_shared<Download>();
  dl->fd = std::move(file.value);
  dl->rate = options.rate;
  size_t piece = kPieceSize;
  // Small pieces under a low rate keep the flow smooth rather than bursty.
  if (dl->rate > 0)
    piece = static_cast<size_t>(std::clamp<uint64_t>(dl->rate / 20, 1024, kPieceSize));
  dl->buffer.resize(piece);

  // A Range header is ignored and the whole file sent with 200, as HTTP allows: the library's
  // range handling neither clamps nor refuses ranges past the end, and the updater never asks for
  // one. The request object is the library's own, mutable one, handed to handlers as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  trace.streamed = 0;
  res.status = 200;
  res.set_header("Accept-Ranges", "none");
  // The same name carries a new file in each release: a cache in front must not keep an old one.
  res.set_header("Cache-Control", "no-cache");
  if (st.st_size == 0) {
    // The library takes no provider for an empty body.
    trace.streamComplete = true;
    res.set_content("", "application/octet-stream");
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [this, dl](size_t offset, size_t length, httplib::DataSink& sink) {
        if (stopping.load()) return false;
        size_t want = std::min(length, dl->buffer.size());
        ssize_t n;
        do {
          n = ::pread(dl->fd->get(), dl->buffer.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          // A file changed in place while it was served (publishing should rename instead).
          logLine("read error at byte " + std::to_string(offset) + ": " +
                  (n == 0 ? std::string("file shorter than announced") : errnoText(errno)));
          trace.streamComplete = false;
          return false;
        }
        trace.streamComplete = false;
        if (!sink.write(dl->buffer.data(), static_cast<size_t>(n))) return false;
        trace.streamed += n;
        trace.streamComplete = static_cast<size_t>(n) == length;
        if (dl->rate > 0) {
          if (!dl->paced) {
            dl->paced = true;
            dl->pacingStart = Clock::now();
          }
          dl->pacedBytes += static_cast<uint64_t>(n);
          auto due = dl->pacingStart +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(dl->pacedBytes) / static_cast<double>(dl->rate)));
          if (!pauseUntil(due)) return false;
        }
        return true;
      });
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
  const Options& o = im.options;

  struct stat st {};
  if (::stat(o.release.c_str(), &st) != 0) {
    return R::failure("release folder " + o.release + ": " + errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return R::failure("release folder " + o.release + ": not a folder");

  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hangs up mid-download must
  // end that download, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  im.server =
      std::make_unique<httplib::SSLServer>([&im](SSL_CTX& ctx) { return im.setupTls(ctx); });
  if (!im.server->is_valid()) {
    return R::failure(im.tlsError.empty() ? "cannot set up TLS: " + opensslError() : im.tlsError);
  }
  httplib::SSLServer& svr = *im.server;
  int threads = o.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_payload_max_length(kMaxRequestBody);

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    trace = RequestTrace{};
    trace.started = true;
    trace.start = Clock::now();
    // Requests that may carry a body are answered by their handlers, after the library has read
    // the body, so that a kept-alive connection stays in step.
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
        req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (routeOf(req.method, req.target).route == Route::None) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get(".*", [&im](const httplib::Request& req, httplib::Response& res) {
    im.handleComponent(req, res);
  });
  auto withBody = [&im](const httplib::Request& req, httplib::Response& res) {
    if (routeOf(req.method, req.target).route == Route::Versions)
      return im.handleVersions(req, res);
    im.notFound(res);
  };
  svr.Post(".*", withBody);
  svr.Put(".*", withBody);
  svr.Patch(".*", withBody);
  svr.Delete(".*", withBody);

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    int64_t bytes = trace.streamed >= 0    ? trace.streamed
                    : req.method == "HEAD" ? 0
                                           : static_cast<int64_t>(res.body.size());
    std::string duration = "-";
    if (trace.started) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - trace.start).count();
      duration = std::to_string(ms) + "ms";
    }
    std::string line = escapeForLog(req.remote_addr) + " " + escapeForLog(req.method) + " " +
                       escapeForLog(req.target) + " " + std::to_string(res.status) + " " +
                       std::to_string(bytes) + " " + duration;
    if (trace.streamed >= 0 && !trace.streamComplete && req.method != "HEAD") line += " incomplete";
    logLine(line);
    trace = RequestTrace{};
  });

  // Problems that would make every request fail are worth a word at start; they are checked
  // again on each request, since a release may be published while the server runs.
  if (auto v = loadVersions(o.release); !v.ok()) logLine("warning: " + *v.error);
  for (const char* name : kComponentNames) {
    struct stat fst {};
    std::string file = std::string(name) + ".exe";
    if (auto f = openReleaseFile(o.release, file, fst); !f.ok()) logLine("warning: " + *f.error);
  }

  errno = 0;
  int port = o.port;
  if (port == 0) {
    port = svr.bind_to_any_port(o.listen);
  } else if (!svr.bind_to_port(o.listen, port)) {
    port = -1;
  }
  if (port < 0) {
    std::string why = errno != 0 ? ": " + errnoText(errno) : std::string();
    return R::failure("cannot listen on " + o.listen + " port " + std::to_string(o.port) + why);
  }
  return R::success(port);
}

bool DistServer::serve() {
  Impl& im = *impl_;
  im.serveState = Impl::Starting;
  if (im.stopping.load() || !im.server) {
    im.serveState = Impl::Done;
    return im.server != nullptr;
  }
  bool ok = im.server->listen_after_bind();
  im.serveState = Impl::Done;
  return ok;
}

void DistServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.stopMutex);
    im.stopping = true;
  }
  im.stopWake.notify_all();
  if (!im.server) return;
  // The library ignores a stop that comes before its listening loop has begun, so keep asking
  // until serve() has either seen `stopping` or is inside that loop.
  for (;;) {
    int state = im.serveState.load();
    if (state != Impl::Starting) break;
    if (im.server->is_running()) {
      im.server->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (im.server->is_running()) im.server->stop();
}

}  // namespace quilldist
