#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

struct PortRange {
  int first;
  int last;
  std::string source;  // how the range was chosen, for a failure's line
};

PortRange portRange() {
  const char* given = std::getenv("QUILLMERE_TEST_PORTS");
  if (given != nullptr && *given != '\0') {
    const std::string text = given;
    int first = 0;
    int last = 0;
    char rest = 0;
    int fields = std::sscanf(text.c_str(), "%d-%d%c", &first, &last, &rest);
    if (fields == 1) last = first;
    if ((fields != 1 && fields != 2) || first < 1 || last > 65535 || first > last) {
      throw std::runtime_error("QUILLMERE_TEST_PORTS must be a port or first-last, not '" + text +
                               "'");
    }
    return {first, last, "QUILLMERE_TEST_PORTS=" + text};
  }
  int firstEphemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral;
  if (firstEphemeral < 21000) firstEphemeral = 30000;
  return {20000, firstEphemeral - 1, "below the ephemeral ports"};
}

// The reservation: an abstract Unix socket of the port's name, which one process at a time can
// bind and which the kernel releases when that process ends. -1 when another process holds it.
int reserve(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("port reservation: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "quillmere-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Why a server could not listen on the port on either loopback address ("localhost" may be
// either), or empty. SO_REUSEADDR as the servers set it: connections of an earlier server still in
// TIME-WAIT keep nobody out.
std::string takenBecause(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;  // no IPv6 here
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int error = errno;
    close(fd);
    if (rc != 0 && error != EADDRNOTAVAIL) {
      return std::string(family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port) +
             ": " + std::strerror(error);
    }
  }
  return {};
}

}  // namespace

ReservedPort::ReservedPort() {
  const PortRange range = portRange();
  const int count = range.last - range.first + 1;
  // Processes that start together begin their search apart.
  const int start = static_cast<int>(std::random_device()() % static_cast<unsigned>(count));
  // Ports held by other tests free up as those end; a test waits for one rather than fail, so
  // that a range of a few ports serves a whole parallel suite.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (true) {
    bool heldByTests = false;
    std::string taken;
    for (int i = 0; i < count; ++i) {
      const int port = range.first + (start + i) % count;
      const int lock = reserve(port);
      if (lock < 0) {
        heldByTests = true;
        continue;
      }
      std::string why = takenBecause(port);
      if (why.empty()) {
        port_ = port;
        lock_ = lock;
        return;
      }
      close(lock);
      taken = why;
    }
    if (!heldByTests) {
      throw std::runtime_error("no free port (" + range.source + "): every one is taken by " +
                               "another program, last " + taken);
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      throw std::runtime_error("no free port (" + range.source +
                               "): still held by other tests after 4 minutes" +
                               (taken.empty() ? "" : ", others taken, last " + taken));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ReservedPort::~ReservedPort() {
  if (lock_ >= 0) close(lock_);
}

std::string ReservedPort::origin() const {
  return "https://localhost:" + std::to_string(port_);
}

ChildOptions updaterRun(const std::filesystem::path& folder, const std::string& origin,
                        Pauses pauses) {
  ChildOptions options;
  options.cwd = folder.string();
  options.env["QUILLMERE_TEST_ORIGIN"] = origin;
  if (pauses == Pauses::Short) {
    options.env["QUILLMERE_TEST_PAUSE_MS"] = std::to_string(kShortPause.count());
  } else {
    options.env["QUILLMERE_TEST_PAUSE_MS"] = std::nullopt;
  }
  return options;
}

bool acceptsOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return up;
}

}  // namespace testsupport
