/*
 * Plays scripted raw bytes, pauses and closes to TLS clients on loopback, one request per
 * connection. The acceptor thread gives each connection its own thread in serve(), which does the
 * handshake, reads the request, takes the script from responder_ or script_ and runs its steps
 * until one fails or the server stops. mutex_ guards the heads, the open sockets and the
 * responder, while stop_ and wake_ cut waits short. The destructor shuts the sockets down to free
 * blocked threads, then joins them.
 */
#include "scripted_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "test_server.h"

namespace testsupport {

std::string responseHead(const std::string& statusLine, const std::vector<std::string>& headers) {
  std::string head = statusLine + "\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

// The length takes three bytes, high byte first: a payload of 300 bytes gives 0, 1, 44. It must
// stay below 2^24, as higher bits are dropped.
std::string http2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string frame;
  size_t n = payload.size();
  frame += static_cast<char>((n >> 16) & 0xff);
  frame += static_cast<char>((n >> 8) & 0xff);
  frame += static_cast<char>(n & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The top bit of the stream number is reserved and sent as zero.
    frame += static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff));
  }
  return frame + payload;
}

namespace {
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4;
// Bit 0x1 depends on the frame type: it ends the stream on DATA and HEADERS, but acknowledges on
// SETTINGS.
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
}  // namespace

std::string http2Settings() {
  return http2Frame(kSettings, 0, 0, "") + http2Frame(kSettings, kAck, 0, "");
}

// The stream stays open after this head, so a frame from http2Data() with endStream set has to end
// it.
std::string http2Head200() {
  // HPACK: entry 8 of the static table, ":status: 200".
  return http2Frame(kHeaders, kEndHeaders, 1, "\x88");
}

std::string http2Data(const std::string& data, bool endStream) {
  return http2Frame(kData, endStream ? kEndStream : 0, 1, data);
}

namespace {

SSL_CTX* asCtx(void* p) {
  return static_cast<SSL_CTX*>(p);
}

// Reads the request head, and a body that its Content-Length declares; head gets the head without
// its empty last line.
bool readRequest(SSL* ssl, std::string& head) {
  std::string data;
  char buf[4096];
  size_t headEnd;
  // A read may stop anywhere, even inside the blank line, so the search covers all the data
  // gathered so far.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || data.size() > 65536) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  std::string lower = data.substr(0, headEnd);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // The leading line end keeps a name such as "X-Content-Length" from matching. The text searched
  // for is 17 characters long, hence the offset below.
  size_t at = lower.find("\r\ncontent-length:");
  if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
  // The 4 is the blank-line mark between head and body. Bytes that came along with the head
  // already count towards the body.
  while (data.size() < headEnd + 4 + length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  // Keeps the line end of the last header, so every line in the head is terminated.
  head = data.substr(0, headEnd + 2);
  return true;
}

// SSL_read may return fewer bytes than asked for, so this loops until size is reached; false means
// the connection ended or failed first.
bool readExactly(SSL* ssl, char* data, size_t size) {
  while (size > 0) {
    int n = SSL_read(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads an HTTP/2 request: the connection preface, then frames until one ends stream 1 (its
// HEADERS for a GET, its last DATA for a POST). Everything in them is ignored.
bool readHttp2Request(SSL* ssl) {
  char preface[24];
  if (!readExactly(ssl, preface, sizeof preface) ||
      std::string(preface, sizeof preface) != "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") {
    return false;
  }
  for (;;) {
    unsigned char head[9];
    if (!readExactly(ssl, reinterpret_cast<char*>(head), sizeof head)) return false;
    size_t length = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
    uint8_t type = head[3], flags = head[4];
    uint32_t stream = ((uint32_t{head[5]} & 0x7f) << 24) | (uint32_t{head[6]} << 16) |
                      (uint32_t{head[7]} << 8) | head[8];
    std::string payload(length, '\0');
    if (length > 1 << 20 || !readExactly(ssl, payload.data(), length)) return false;
    // HEADERS without the end flag mean that a body follows, so reading goes on to the last DATA
    // frame. Frames of other types or streams are read and dropped.
    if (stream == 1 && (type == kHeaders || type == kData) && (flags & kEndStream) != 0) {
      return true;
    }
  }
}

int selectHttp2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                unsigned int inLength, void*) {
  // ALPN lists put a length byte before each name. The array is static because *out may point into
  // it after the return.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kH2, sizeof kH2, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

bool writeAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    // The cap keeps the size within the int that SSL_write takes.
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ScriptedTlsServer::ScriptedTlsServer(Responder responder, int port)
    : ScriptedTlsServer(std::vector<Step>{}, port) {
  // The constructor delegated to has already started the acceptor, so responder_ is set under the
  // lock that serve() reads it under.
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::string> ScriptedTlsServer::heads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heads_;
}

ScriptedTlsServer::ScriptedTlsServer(std::vector<Step> script, int port, Protocol protocol)
    : script_(std::move(script)), protocol_(protocol) {
  // A client that goes away mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(ctx, testPkiFile("server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, testPkiFile("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so each failure path frees what it
    // holds. SSL_CTX_free accepts null.
    SSL_CTX_free(ctx);
    throw std::runtime_error("scripted server: cannot load the certificate");
  }
  if (protocol_ == Protocol::Http2) SSL_CTX_set_alpn_select_cb(ctx, selectHttp2, nullptr);
  ctx_ = ctx;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener_);
    SSL_CTX_free(ctx);
    throw std::runtime_error("scripted server: cannot listen");
  }
  // For port 0 this is the port the kernel chose, read back by getsockname.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit bounds how long the acceptor takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Room for a whole scripted answer, so that a step is in the kernel's hands at once and
      // reaches the client however the server's thread is scheduled afterwards.
      int room = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  {
    // Setting stop_ under the mutex keeps waitFor() from missing the wake-up between its check and
    // its wait. The lock is released before the joins, since serve() needs it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Unblocks reads and writes in progress.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  // The acceptor goes first because it adds to threads_, which the next line walks.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  close(listener_);
  SSL_CTX_free(asCtx(ctx_));
}

std::string ScriptedTlsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

bool ScriptedTlsServer::waitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ScriptedTlsServer::serve(int fd) {
  SSL* ssl = SSL_new(asCtx(ctx_));
  SSL_set_fd(ssl, fd);
  bool clean = false;
  std::string head;
  if (SSL_accept(ssl) == 1 &&
      (protocol_ == Protocol::Http2 ? readHttp2Request(ssl) : readRequest(ssl, head))) {
    std::vector<Step> script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An HTTP/2 request adds an empty head, since its frames are not decoded.
      heads_.push_back(head);
      // The responder runs under the lock, one request at a time; the script is a copy, so its
      // steps run without the lock.
      script = responder_ ? responder_(head) : script_;
    }
    ++requests_;
    bool ok = true;
    for (const Step& step : script) {
      if (!ok || stop_) break;
      switch (step.kind) {
        case Step::Kind::Send:
          ok = writeAll(ssl, step.bytes.data(), step.bytes.size());
          break;
        case Step::Kind::Pause:
          ok = waitFor(step.interval);
          break;
        case Step::Kind::Trickle:
          for (size_t i = 0; ok && i < step.bytes.size(); ++i) {
            // The wait follows the last byte too: 10 bytes at 100 ms take about a second.
            ok = writeAll(ssl, &step.bytes[i], 1) && waitFor(step.interval);
          }
          break;
        case Step::Kind::Endless: {
          std::string block = patternBytes(16384);
          while (ok && !stop_) {
            ok = writeAll(ssl, block.data(), block.size());
            // A block counts only once it is written in full.
            if (ok) endlessSent_ += block.size();
          }
          break;
        }
        case Step::Kind::CloseNotify:
          // Only noted here; the close is sent after the last step, and not if a later step fails.
          clean = true;
          break;
        case Step::Kind::AwaitClose: {
          // The client sends nothing more on this connection: readable means closed.
          const auto until = std::chrono::steady_clock::now() + step.interval;
          // Waits in slices of at most 50 ms, so that stopping the server does not have to wait
          // for the whole interval.
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char byte;
            // A byte that does arrive ends the step without counting the client as gone.
            if (SSL_read(ssl, &byte, 1) <= 0) {
              ++clientsGone_;
              ok = false;
            }
            break;
          }
          break;
        }
      }
    }
    // Sends close_notify without waiting for the client's own.
    if (ok && clean) SSL_shutdown(ssl);
  }
  // Without SSL_shutdown, closing the socket ends the connection with no close_notify.
  SSL_free(ssl);
  ERR_clear_error();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused. SSL_free leaves a socket given by SSL_set_fd open, hence the
    // explicit close.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
  }
}

}  // namespace testsupport
