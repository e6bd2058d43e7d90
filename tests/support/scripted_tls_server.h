#pragma once
// A TLS server on loopback that answers every request with a fixed script of raw bytes and pauses,
// for answers that a well-behaved server library never sends: a body that ends with the connection
// (cut with or without TLS's close_notify), bytes trickled slowly, a body that never ends.
//
//   ScriptedTlsServer server({Step::send(head + body), Step::closeNotify()});
//   client.get(server.url("/x"), ...);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Step {
  enum class Kind { Send, Pause, Trickle, Endless, CloseNotify, AwaitClose };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds interval{0};

  // These bytes at once.
  static Step send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
  // Nothing for a while.
  static Step pause(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  // These bytes one at a time, `interval` apart.
  static Step trickle(std::string bytes, std::chrono::milliseconds interval) {
    return {Kind::Trickle, std::move(bytes), interval};
  }
  // Pattern bytes until the client goes away or the server stops.
  static Step endless() { return {Kind::Endless, {}, {}}; }
  // Nothing until the client closes the connection (counted: clientsGone()), or for at most `d`.
  static Step awaitClose(std::chrono::milliseconds d) { return {Kind::AwaitClose, {}, d}; }
  // A clean TLS close. Without it, the script's end closes the connection abruptly, as a cut
  // would.
  static Step closeNotify() { return {Kind::CloseNotify, {}, {}}; }
};

// "HTTP/1.1 200 OK\r\n" + each header line + "\r\n".
std::string responseHead(const std::string& statusLine, const std::vector<std::string>& headers);

// HTTP/2, for a server made with Protocol::Http2: one frame (RFC 9113: a 9-byte head, then the
// payload).
std::string http2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
// What such a server sends first: its (empty) settings and the acknowledgement of the client's.
std::string http2Settings();
// The head of stream 1's answer, ":status 200" and nothing else (no length).
std::string http2Head200();
// Data of stream 1, ending the stream or not.
std::string http2Data(const std::string& data, bool endStream);

// Makes the script of one answer from its request's head (the request line and header lines), for
// a server that tells its requests apart. Called for one request at a time.
using Responder = std::function<std::vector<Step>(const std::string& requestHead)>;

class ScriptedTlsServer {
 public:
  // Http2 offers "h2" by ALPN (a client that does not ask for it is refused) and reads an HTTP/2
  // request (the connection preface, then frames up to the end of stream 1) before the script;
  // the script then sends frames (http2Frame and the helpers beside it).
  enum class Protocol { Http1, Http2 };

  // Listens on 127.0.0.1 (port 0: an ephemeral one) with the test CA's localhost certificate;
  // throws std::runtime_error when it cannot.
  explicit ScriptedTlsServer(std::vector<Step> script, int port = 0,
                             Protocol protocol = Protocol::Http1);
  // Answers each HTTP/1 request with the script that responder makes for it.
  explicit ScriptedTlsServer(Responder responder, int port = 0);
  // Stops: closes every connection and waits for the server's threads.
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests whose head was read.
  int requests() const { return requests_; }
  // Connections that the client closed during an AwaitClose step.
  int clientsGone() const { return clientsGone_; }
  // Body bytes of Endless steps that were written.
  uint64_t endlessBytesSent() const { return endlessSent_; }
  // The heads of the requests read so far, in the order read.
  std::vector<std::string> heads() const;

 private:
  void serve(int fd);
  bool waitFor(std::chrono::milliseconds d);  // false when stopping

  std::vector<Step> script_;
  Responder responder_;
  std::vector<std::string> heads_;
  Protocol protocol_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> endlessSent_{0};
  std::atomic<int> clientsGone_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> open_;  // connections being served
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
