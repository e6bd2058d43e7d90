#pragma once
// A raw TLS client connection to a loopback server, for tests that send exact request bytes (an
// unusual target, conflicting headers, a head sent byte by byte) or that play a hostile client.
// The server certificate is verified against the test CA for "localhost".
//
//   testsupport::TlsConnection c(port);               // from 127.0.0.1
//   testsupport::TlsConnection other(port, "127.0.2.1");  // another client address
//   c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
//   testsupport::RawReply r = c.readReply();

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace testsupport {

struct RawReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;

  // The first header of that name as sent (letter case ignored), or "(none)".
  std::string header(const std::string& name) const;
};

class TlsConnection {
 public:
  // Connects (and, when `handshake`, completes the TLS handshake) to 127.0.0.1:port from the
  // given source address of the loopback range ("": the system's choice). Reads give up after
  // `readBound`, a guard against a hang.
  explicit TlsConnection(int port, const std::string& source = "", bool handshake = true,
                         std::chrono::milliseconds readBound = std::chrono::seconds(30));
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Connected (and handshaken when asked); otherwise error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes);
  // One answer: its head, then its body by Content-Length, or up to the end of the connection
  // when the length is missing or the connection ends early. `headOnly` for an answer to HEAD.
  RawReply readReply(bool headOnly = false);
  // Reads up to `max` bytes of what arrives (blocking until some does); empty at the end.
  std::string readSome(size_t max = 16384);
  // Whether the server has closed the connection (checked without waiting).
  bool closedByPeer();

 private:
  bool fill();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  int fd_ = -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  std::string buffered_;
  bool ok_ = false;
  std::string error_;
};

// One request on a fresh connection from 127.0.0.1, and its answer.
RawReply sendRaw(int port, const std::string& request);

// A request with Host and "Connection: close"; a POST (or a given body) declares its length.
std::string rawRequest(const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& extraHeaders = "");

}  // namespace testsupport
