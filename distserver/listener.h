#pragma once
// quillmere-dist's listening socket: takes each new connection, admits or refuses it by the limits
// of connections.h, and starts a session for it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "session.h"

namespace quilldist {

class Listener {
 public:
  Listener(boost::asio::io_context& io, ServerContext& context);

  // Opens, binds and listens on the address (a literal or a name) and port; returns the port.
  quill::Result<int> bind(const std::string& address, int port);
  // Begins taking connections on the I/O threads.
  void start();
  // Any thread: stops taking connections.
  void close();

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  ServerContext& context_;
  // The acceptor and its pause timer share a strand, so that closing them never races an accept
  // being handled.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
};

}  // namespace quilldist
