#pragma once
// One client connection of quillmere-dist: the TLS handshake, then requests one after another,
// each answered from the release folder (routing.h says what is answered and what refused).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "command_line.h"
#include "connections.h"

namespace quilldist {

// What every session shares with the server; alive for as long as any session is.
struct ServerContext {
  const Options& options;
  boost::asio::ssl::context& tls;
  Connections& connections;
};

class Session {
 public:
  virtual ~Session() = default;
  // Any thread: closes the connection from its own strand; pending operations end with errors.
  virtual void close() = 0;
};

// Serves an admitted connection on the socket's strand. The session lives as long as an operation
// of its own is pending, and tells `connections` when it waits, answers and ends. `client` is the
// key its address is counted under, `address` the peer's address for the log.
std::shared_ptr<Session> startSession(ServerContext& context, uint64_t id, std::string client,
                                      std::string address, boost::asio::ip::tcp::socket socket);

}  // namespace quilldist
