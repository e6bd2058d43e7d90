/*
 * Accepts connections one at a time: each accept's handler deals with its socket and then asks for
 * the next, or waits out a pause first. These handlers run on strand_, while each accepted socket
 * gets a strand of its own. bind works on the acceptor directly in the caller's thread, so it must
 * have succeeded before start is called.
 */
#include "listener.h"

#include <boost/asio.hpp>

#include "access_log.h"

namespace quilldist {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// The key a client's connections are counted under: its address, with IPv4 clients of a
// dual-stack socket in their IPv4 form.
std::string clientKey(const tcp::endpoint& endpoint) {
  net::ip::address a = endpoint.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

}  // namespace

// strand_ is declared before acceptor_ and pause_, so it exists when they are built on it.
Listener::Listener(net::io_context& io, ServerContext& context)
    : io_(io),
      context_(context),
      strand_(net::make_strand(io)),
      acceptor_(strand_),
      pause_(strand_) {}

quill::Result<int> Listener::bind(const std::string& listen, int port) {
  using R = quill::Result<int>;
  net::ip::address address;
  ErrorCode ec;
  address = net::ip::make_address(listen, ec);
  if (ec) {
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(listen, "", ec);
    if (ec || found.empty()) return R::failure("cannot listen on " + listen + ": unknown address");
    address = found.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  std::string where = "cannot listen on " + listen + " port " + std::to_string(port) + ": ";
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return R::failure(where + ec.message());
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  // The IPv6 wildcard address takes IPv4 clients too; this must be set before the bind.
  if (address.is_v6() && address.to_v6().is_unspecified()) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) return R::failure(where + ec.message());
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return R::failure(where + ec.message());
  // With port 0 the system picks a free port, so the number is read back from the socket.
  return R::success(static_cast<int>(acceptor_.local_endpoint().port()));
}

void Listener::start() {
  net::post(strand_, [this] { accept(); });
}

void Listener::close() {
  // Closing ends a waiting accept with operation_aborted, and cancelling the timer keeps its
  // handler from accepting again.
  net::post(strand_, [this] {
    ErrorCode ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
}

void Listener::accept() {
  acceptor_.async_accept(net::make_strand(io_), [this](const ErrorCode& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Listener::onAccept(const ErrorCode& ec, tcp::socket socket) {
  // An accept may have succeeded with its handler still queued when close ran; is_open catches
  // that, and the socket closes as it goes out of scope.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: wait a moment rather than spin on the same failure.
    logLine("cannot accept a connection: " + ec.message());
    pause_.expires_after(std::chrono::milliseconds(100));
    pause_.async_wait([this](const ErrorCode& e) {
      if (!e) accept();
    });
    return;
  }
  ErrorCode peerError;
  tcp::endpoint peer = socket.remote_endpoint(peerError);
  if (peerError) return accept();  // already gone
  std::string client = clientKey(peer);
  Connections::Admission admission = context_.connections.admit(client);
  if (admission.victim) admission.victim->close();
  // Id 0 means refused: the socket is closed without an answer and accepting goes on.
  if (admission.id == 0) {
    ErrorCode ignored;
    socket.close(ignored);
    return accept();
  }
  startSession(context_, admission.id, std::move(client), peer.address().to_string(),
               std::move(socket));
  accept();
}

}  // namespace quilldist
