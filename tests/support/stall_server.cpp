#include "stall_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

StallServer::StallServer(int port) {
  // Both loopback families: "localhost" may resolve to either.
  int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The test servers that used this port before (cpp-httplib) leave their closed connections in
  // TIME-WAIT with SO_REUSEPORT set; only a socket that sets it too may bind the port meanwhile.
  setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(v4, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || listen(v4, 16) != 0) {
    close(v4);
    throw std::runtime_error("stall server: cannot listen on 127.0.0.1");
  }
  listeners_.push_back(v4);
  int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(v6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(v6, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  a6.sin6_addr = in6addr_loopback;
  if (bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && listen(v6, 16) == 0) {
    listeners_.push_back(v6);
  } else {
    close(v6);
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int l : listeners_) fds.push_back({l, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) {
          int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            accepted_.push_back(c);
            ++connections_;
          }
        }
      }
    }
  });
}

StallServer::~StallServer() {
  stop_ = true;
  thread_.join();
  for (int c : accepted_) close(c);
  for (int l : listeners_) close(l);
}

}  // namespace testsupport
