#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "access_log.h"
#include "conditional_get.h"
#include "index.h"
#include "release.h"
#include "routing.h"

namespace quilldist {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bytes read from disk and sent at a time.
constexpr size_t kPieceSize = 64 * 1024;
// A client that ends a connection gets this long for the TLS close before the socket goes; a
// refused one this long to stop sending, and at most kMaxLinger bytes are read meanwhile.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr size_t kMaxLinger = 1024 * 1024;

// Each handler holds a shared pointer to the session, and all run on the socket's strand, so they
// never run at the same time.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerContext& server, uint64_t id, std::string client, std::string address,
              tcp::socket socket)
      : server_(server),
        id_(id),
        client_(std::move(client)),
        address_(std::move(address)),
        stream_(std::move(socket), server.tls),
        pace_(stream_.get_executor()) {}

  ~HttpSession() override {
    // A request still open here was cut off: by the client, a deadline, or the server stopping.
    if (request_.open) logRequest(false);
    server_.connections.forget(id_);
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
  }

  void close() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  const Options& options() const { return server_.options; }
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
    deadline(options().requestTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](const ErrorCode& ec) {
                              if (!ec) self->readHead();
                            });
  }

  void readHead() {
    if (closed_) return;
    server_.connections.setWaiting(id_, true);
    request_ = RequestRecord{};
    // A connection waiting for its next request holds no buffer of the last one.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser_->body_limit(kMaxRequestBody);
    deadline(options().requestTimeout);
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

  // Opens the log record of a request whose head could not be read: its request line as parsed
  // when the parser got past it (a bad header field comes after it, and the buffer then begins
  // with that field), else the first line of the bytes that came.
  void takeRequestLine(Clock::time_point start) {
    const auto& parsed = parser_->get();
    if (!parsed.target().empty()) {
      request_.method = std::string(parsed.method_string());
      request_.target = std::string(parsed.target());
    } else {
      std::string line = rawRequestLine();
      auto sp = line.find(' ');
      request_.method = line.empty() ? "-" : line.substr(0, sp);
      request_.target = sp == std::string::npos ? "-" : line.substr(sp + 1);
    }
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
    auto coding = req[http::field::transfer_encoding];
    if (auto refused = refusalForHead(static_cast<size_t>(std::distance(req.begin(), req.end())),
                                      req.count(http::field::transfer_encoding) > 0,
                                      std::string_view(coding.data(), coding.size()))) {
      return refuse(*refused);
    }
    if (parser_->is_done()) return route();
    // A body is read whole (and, on any other route than /versions, dropped), so that the
    // connection stays in step with the client.
    deadline(options().requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const ErrorCode& e, size_t) {
                       if (e) return self->failedRead(e, false);
                       self->route();
                     });
  }

  void failedRead(const ErrorCode& ec, bool inHead) {
    if (closed_) return;
    ReadFailure failure = refusalForReadError(ec);
    switch (failure.kind) {
      case ReadFailure::Refused:
        if (!request_.open) takeRequestLine(Clock::now());
        return refuse(failure.refusal);
      case ReadFailure::TimedOut:
        // A client that began a request and did not finish it in time is logged; one that kept
        // an idle connection open is not.
        if (request_.open || buffer_.size() > 0) {
          if (!request_.open) takeRequestLine(Clock::now() - options().requestTimeout);
          request_.status = 408;
          logRequest(false, inHead ? " head not complete in time" : " body not complete in time");
        }
        return closeNow();
      case ReadFailure::ClientGone:
        request_.open = false;
        return closeNow();
    }
  }

  void route() {
    server_.connections.setWaiting(id_, false);
    const auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    Target target = routeOf(request_.method, request_.target);
    switch (target.route) {
      case Route::Versions:
        return versions(req.body());
      case Route::File:
        return file(target.file, kRevalidated);
      case Route::Content:
        return content(target.file, target.index);
      case Route::None:
        return refuse(kNotFound);
    }
  }

  void versions(const std::string& body) {
    if (!isVersionsRequest(body)) return refuse(kNotTheVersionsRequest);
    auto read = readReleaseVersions(options().release);
    if (auto* problem = problemOf(read)) {
      logLine("cannot answer /versions: " + problem->text());
      return refuse(kReleaseUnavailable);
    }
    const bool chunkIndexes = hasChunkIndexes(options().release);
    const ReleaseNumber number = releaseNumberOf(options().release);
    if (!number.problem.empty())
      logLine("the release announces no release number: " + number.problem);
    // Indexed files are also at their content's address, which their indexes give.
    const std::optional<ContentDigests> digests =
        chunkIndexes ? contentDigests(options().release) : std::nullopt;
    answer(200,
           versionsAnswer(std::get<ReleaseVersions>(read), chunkIndexes, number.release, digests),
           "application/json", false);
  }

  void refuse(const Refusal& refusal, std::string_view contentRange = {}) {
    answer(refusal.status, refusal.body, "text/plain", refusal.close, contentRange);
  }

  // A whole answer in one write. `close` refuses the request (what it still sends is never read
  // as a request): the connection ends after the answer.
  void answer(int status, std::string body, const char* type, bool close,
              std::string_view contentRange = {}) {
    if (close) keepAlive_ = false;
    reply_ = {};
    reply_.version(11);
    reply_.result(static_cast<unsigned>(status));
    reply_.set(http::field::content_type, type);
    if (!contentRange.empty()) {
      reply_.set(http::field::content_range,
                 beast::string_view(contentRange.data(), contentRange.size()));
    }
    size_t length = body.size();
    bool head = request_.method == "HEAD";
    reply_.body() = head ? std::string() : std::move(body);
    reply_.content_length(length);
    reply_.keep_alive(keepAlive_);
    request_.status = status;
    request_.bytes = head ? 0 : length;
    deadline(options().sendTimeout);
    http::async_write(stream_, reply_,
                      [self = shared_from_this(), close](const ErrorCode& ec, size_t) {
                        if (ec) return self->closeNow();
                        self->logRequest(true);
                        if (close) return self->linger();
                        self->next();
                      });
  }

  // The values of every line of a field, joined as one list.
  std::optional<std::string> fieldOf(http::field name, int* lines = nullptr) const {
    std::optional<std::string> value;
    for (auto [it, end] = parser_->get().equal_range(name); it != end; ++it) {
      value = value ? *value + ", " + std::string(it->value()) : std::string(it->value());
      if (lines != nullptr) ++*lines;
    }
    return value;
  }

  // The file of the component whose index gives it this digest (or that index), served as never
  // changing: nothing else is ever served at that address.
  void content(const std::string& digest, bool index) {
    const std::optional<ContentDigests> digests = contentDigests(options().release);
    if (digests) {
      for (size_t i = 0; i < digests->size(); ++i) {
        if ((*digests)[i] != digest) continue;
        const std::string name = componentFileName(quill::kComponents[i]);
        return file(index ? name + quill::kChunkIndexSuffix : name, kImmutable);
      }
    }
    return refuse(kNotFound);
  }

  // A name that carries a new file in each release: a cache in front must ask again, and the
  // validators tell it (or a download resumed with If-Range) whether it still has this one.
  static constexpr const char* kRevalidated = "no-cache";
  // An address whose bytes never change: any cache keeps them for a year without asking.
  static constexpr const char* kImmutable = "public, max-age=31536000, immutable";

  void file(const std::string& name, const char* cacheControl) {
    auto opened = openReleaseFile(options().release, name);
    if (auto* problem = problemOf(opened)) {
      logLine("cannot serve " + name + ": " + problem->text());
      return refuse(problem->nothingThere() ? kNotFound : kReleaseUnavailable);
    }
    file_ = std::move(std::get<ReleaseFile>(opened));
    Validators validators = validatorsOf(file_);
    Conditions conditions;
    conditions.ifMatch = fieldOf(http::field::if_match);
    conditions.ifNoneMatch = fieldOf(http::field::if_none_match);
    conditions.ifModifiedSince = fieldOf(http::field::if_modified_since);
    conditions.ifUnmodifiedSince = fieldOf(http::field::if_unmodified_since);
    conditions.range = fieldOf(http::field::range, &conditions.rangeLines);
    conditions.ifRange = fieldOf(http::field::if_range);
    Selection selection =
        selectFor(conditions, validators, file_.size, request_.method == "GET", std::time(nullptr));
    if (selection.kind == Selection::PreconditionFailed) {
      file_ = ReleaseFile{};
      return refuse(kPreconditionFailed);
    }
    if (selection.kind == Selection::NotSatisfiable) {
      std::string range = "bytes */" + std::to_string(file_.size);
      file_ = ReleaseFile{};
      return refuse(kRangeNotSatisfiable, range);
    }
    http::status status = http::status::ok;
    first_ = 0;
    length_ = file_.size;
    if (selection.kind == Selection::Part) {
      status = http::status::partial_content;
      first_ = selection.first;
      length_ = selection.last - selection.first + 1;
    } else if (selection.kind == Selection::NotModified) {
      status = http::status::not_modified;
      length_ = 0;
    }
    sent_ = 0;
    paced_ = false;
    pacedBytes_ = 0;
    request_.status = static_cast<int>(status);
    request_.streamed = status != http::status::not_modified;
    head_.emplace(status, 11);
    head_->set(http::field::cache_control, cacheControl);
    head_->set(http::field::etag, validators.etag);
    head_->set(http::field::last_modified, validators.lastModified);
    if (status != http::status::not_modified) {
      head_->set(http::field::content_type, "application/octet-stream");
      head_->set(http::field::accept_ranges, "bytes");
      if (status == http::status::partial_content) {
        head_->set(http::field::content_range, "bytes " + std::to_string(selection.first) + "-" +
                                                   std::to_string(selection.last) + "/" +
                                                   std::to_string(file_.size));
      }
      head_->content_length(length_);
    }
    head_->keep_alive(keepAlive_);
    headWriter_.emplace(*head_);
    deadline(options().sendTimeout);
    http::async_write_header(stream_, *headWriter_,
                             [self = shared_from_this()](const ErrorCode& ec, size_t) {
                               if (ec) return self->closeNow();
                               self->sendPiece();
                             });
  }

  void sendPiece() {
    if (closed_) return;
    if (request_.method == "HEAD" || sent_ == length_) return finishDownload();
    uint64_t rate = options().rate;
    size_t piece = kPieceSize;
    // Small pieces under a low rate keep the flow smooth rather than bursty.
    if (rate > 0) piece = static_cast<size_t>(std::clamp<uint64_t>(rate / 20, 1024, kPieceSize));
    piece = static_cast<size_t>(std::min<uint64_t>(piece, length_ - sent_));
    piece_.resize(piece);
    ssize_t n;
    do {
      n = ::pread(file_.fd.get(), piece_.data(), piece, static_cast<off_t>(first_ + sent_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A file changed in place while it was served (publishing should rename instead).
      logLine("read error at byte " + std::to_string(first_ + sent_) + " of " + request_.target +
              ": " + (n == 0 ? std::string("file shorter than announced") : errnoText(errno)));
      return closeNow();
    }
    deadline(options().sendTimeout);
    net::async_write(stream_, net::buffer(piece_.data(), static_cast<size_t>(n)),
                     [self = shared_from_this()](const ErrorCode& ec, size_t written) {
                       if (ec) return self->closeNow();
                       self->sent_ += written;
                       self->request_.bytes = self->sent_;
                       self->pace(written);
                     });
  }

  void pace(size_t written) {
    uint64_t rate = options().rate;
    if (rate == 0 || sent_ == length_) return sendPiece();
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
    std::vector<char>().swap(piece_);
    headWriter_.reset();
    head_.reset();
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
    logLine(requestLogLine(address_, request_, complete, note));
    request_.open = false;
  }

  ServerContext& server_;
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
  RequestRecord request_;
  bool keepAlive_ = false;
  bool closed_ = false;
  ReleaseFile file_;
  uint64_t first_ = 0;   // the first byte of the file sent
  uint64_t length_ = 0;  // the bytes of the file sent in all
  uint64_t sent_ = 0;
  std::vector<char> piece_;
  bool paced_ = false;
  Clock::time_point pacingStart_;
  uint64_t pacedBytes_ = 0;
  size_t lingered_ = 0;
};

}  // namespace

std::shared_ptr<Session> startSession(ServerContext& context, uint64_t id, std::string client,
                                      std::string address, tcp::socket socket) {
  auto session = std::make_shared<HttpSession>(context, id, std::move(client), std::move(address),
                                               std::move(socket));
  context.connections.attach(id, session);
  session->start();
  return session;
}

}  // namespace quilldist
