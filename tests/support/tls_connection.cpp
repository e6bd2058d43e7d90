/*
 * Opens one client connection to loopback, with or without TLS, and parses HTTP/1.1 replies by
 * hand. A failed step in the constructor leaves its reason in error_ and ok_ unset, so callers
 * check ok() first. Decrypted bytes enter through fill(), which appends them to buffered_;
 * readSome() and readReply() take their part from the front and leave the rest for the next read.
 * sendRaw() wraps all this for a single request.
 */
#include "tls_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "test_server.h"

namespace testsupport {

std::string RawReply::header(const std::string& name) const {
  // The first line break ends the status line, so the search starts after it. readReply() keeps
  // the last header's line break in head, and reaching it ends the loop.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    auto colon = line.find(':');
    // Requiring the colon right after the name's length rules out longer names that merely start
    // with it.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "(none)";
}

TlsConnection::TlsConnection(int port, const std::string& source, bool handshake,
                             std::chrono::milliseconds readBound) {
  // OpenSSL writes to the socket with write(2): a server that closes the connection first (as
  // the tests provoke) must make a write fail, not end the test with SIGPIPE.
  static const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval bound{static_cast<time_t>(readBound.count() / 1000),
                static_cast<suseconds_t>((readBound.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (!source.empty()) {
    sockaddr_in from{};
    // The port stays 0, so the kernel picks one and only the source address is fixed.
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error_ = "bind " + source + ": " + std::strerror(errno);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  if (!handshake) {
    // ssl_ stays null in this mode, so send() writes plain bytes and fill() reads nothing.
    ok_ = true;
    return;
  }
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_ ||
      SSL_CTX_load_verify_locations(ctx_.get(), testPkiFile("ca.pem").c_str(), nullptr) != 1) {
    error_ = "cannot load the test CA";
    return;
  }
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  ssl_.reset(SSL_new(ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  SSL_set_tlsext_host_name(ssl_.get(), "localhost");
  // The line above only tells the server which name is wanted; this one makes the handshake fail
  // if the certificate lacks it.
  SSL_set1_host(ssl_.get(), "localhost");
  if (SSL_connect(ssl_.get()) != 1) {
    error_ = "TLS handshake failed";
    ssl_.reset();
    return;
  }
  ok_ = true;
}

TlsConnection::~TlsConnection() {
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
}

bool TlsConnection::send(const std::string& bytes) {
  if (!ssl_)
    return !bytes.empty() && fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
  return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
}

bool TlsConnection::fill() {
  if (!ssl_) return false;
  char buf[16384];
  int n = SSL_read(ssl_.get(), buf, sizeof buf);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TlsConnection::readSome(size_t max) {
  // Reads at most once, so the result may be shorter than max, and is empty at the end, on a
  // time-out or on an error.
  if (buffered_.empty()) fill();
  std::string out = buffered_.substr(0, max);
  buffered_.erase(0, out.size());
  return out;
}

RawReply TlsConnection::readReply(bool headOnly) {
  RawReply reply;
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return reply;
  }
  if (buffered_.rfind("HTTP/1.1 ", 0) != 0) return reply;
  // "HTTP/1.1 " is 9 characters long, so the three status digits start at index 9.
  reply.status = std::stoi(buffered_.substr(9, 3));
  reply.head = buffered_.substr(0, end + 2);
  buffered_.erase(0, end + 4);
  if (headOnly) return reply;
  std::string length = reply.header("Content-Length");
  // Without a declared length the body runs until the connection ends or a read times out. With a
  // length of 5 and 8 bytes buffered, 5 are taken and 3 stay for the next reply.
  size_t want = length == "(none)" ? std::string::npos : std::stoul(length);
  while (buffered_.size() < want && fill()) {
  }
  size_t take = std::min(want, buffered_.size());
  reply.body = buffered_.substr(0, take);
  buffered_.erase(0, take);
  return reply;
}

bool TlsConnection::closedByPeer() {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  // Readable: either data (an answer the server sent before closing) or the end.
  char c;
  // Peeking leaves the byte in the socket, so a later TLS read still finds its record whole.
  ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

RawReply sendRaw(int port, const std::string& request) {
  TlsConnection c(port);
  if (!c.ok() || !c.send(request)) return {};
  // A reply to HEAD may declare a length but carries no body, so waiting for one would stall.
  return c.readReply(request.rfind("HEAD ", 0) == 0);
}

std::string rawRequest(const std::string& method, const std::string& target,
                       const std::string& body, const std::string& extraHeaders) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  r += extraHeaders;
  // A POST with an empty body still declares length 0. Each line of extraHeaders must bring its
  // own line break.
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace testsupport
