// quillmere-linkemu: a TCP relay that behaves like a long, narrow link between a player and a
// server, so that transfers can be measured as players meet them rather than on loopback.
//
// Every segment that crosses it, in either direction and handshakes included, is held for the
// one-way delay; each direction is one link of the given rate shared by all connections (bytes are
// serialised onto it one after another, then propagate); and each connection starts with a small
// window that grows by what is acknowledged, as TCP's slow start does, so that a new connection
// costs what it costs on a real path. The kernel here has no netem, and a user-space relay is the
// same on every machine the project runs on.
//
// Usage:
//   quillmere-linkemu --listen PORT --to HOST:PORT [--delay-ms D] [--rate-mbit R]
//                     [--stats FILE] [--ready FILE]
//     --delay-ms D    one-way delay of each direction, so the round trip is 2 x D (default 0)
//     --rate-mbit R   each direction's rate, megabits per second (default 0: unlimited)
//     --stats FILE    rewritten after every connection ends and at exit: accepts, bytes each way
//     --ready FILE    written once the listening socket is open (its port on one line)
// Ends on SIGTERM or SIGINT, writing the statistics.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

struct Settings {
  int listenPort = 0;
  std::string toHost;
  std::string toPort;
  nanoseconds delay{0};
  double bytesPerSecond = 0;  // 0: unlimited
  std::string statsPath;
  std::string readyPath;
};

// The initial window of a new connection (RFC 6928's ten segments) and the largest window a
// receiver here would advertise; the path never drops, so there is no congestion avoidance.
constexpr std::int64_t kInitialWindow = 10 * 1460;
constexpr std::int64_t kMaxWindow = 16 * 1024 * 1024;
constexpr std::size_t kSegment = 16 * 1024;

// One direction of the link, shared by every connection: the time at which it is free to put the
// next byte on the wire.
class Wire {
 public:
  explicit Wire(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}
  // The moment the last byte of `size` bytes, ready at `ready`, has left.
  Clock::time_point serialise(Clock::time_point ready, std::size_t size) {
    if (bytesPerSecond_ <= 0) return ready;
    std::lock_guard lock(mutex_);
    Clock::time_point start = std::max(ready, freeAt_);
    freeAt_ = start + duration_cast<nanoseconds>(std::chrono::duration<double>(
                          static_cast<double>(size) / bytesPerSecond_));
    return freeAt_;
  }

 private:
  double bytesPerSecond_;
  std::mutex mutex_;
  Clock::time_point freeAt_{};
};

struct Counters {
  std::atomic<std::uint64_t> accepts{0};
  std::atomic<std::uint64_t> upBytes{0};    // client to server
  std::atomic<std::uint64_t> downBytes{0};  // server to client
  std::atomic<std::uint64_t> open{0};
};

Settings settings;
Counters counters;
std::unique_ptr<Wire> upWire;
std::unique_ptr<Wire> downWire;
std::mutex statsMutex;

void writeStats() {
  if (settings.statsPath.empty()) return;
  std::lock_guard lock(statsMutex);
  std::string tmp = settings.statsPath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "accepts " << counters.accepts.load() << "\n"
        << "open " << counters.open.load() << "\n"
        << "up_bytes " << counters.upBytes.load() << "\n"
        << "down_bytes " << counters.downBytes.load() << "\n";
  }
  std::rename(tmp.c_str(), settings.statsPath.c_str());
}

// One direction of one connection: bytes read from `from` are delivered to `to` after crossing
// the wire, no more than the connection's window ahead of what the far side has acknowledged.
class Pipe {
 public:
  Pipe(int from, int to, Wire& wire, std::atomic<std::uint64_t>& counter)
      : from_(from), to_(to), wire_(wire), counter_(counter) {}

  // The reading half: runs on its own thread until end of stream or an error. It reads only what
  // the window allows, and waits for acknowledgements to open it.
  void read() {
    std::vector<char> buffer(kSegment);
    for (;;) {
      std::size_t room;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          settleLocked(Clock::now());
          if (failed_ || sent_ - acked_ < window_) break;
          if (acks_.empty()) {
            changed_.wait(lock);
          } else {
            changed_.wait_until(lock, acks_.front().at);
          }
        }
        if (failed_) break;
        room = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kSegment),
                                                               window_ - (sent_ - acked_)));
      }
      ssize_t n = ::recv(from_, buffer.data(), room, 0);
      if (n < 0 && errno == EINTR) continue;
      Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        // The end (or a reset) travels like data: it reaches the far side after the bytes before
        // it.
        queue_.push_back({{}, wire_.serialise(now, 0) + settings.delay, true});
        changed_.notify_all();
        break;
      }
      Clock::time_point left = wire_.serialise(now, static_cast<std::size_t>(n));
      queue_.push_back(
          {std::string(buffer.data(), static_cast<std::size_t>(n)), left + settings.delay, false});
      sent_ += n;
      changed_.notify_all();
    }
  }

  // The delivering half: writes each segment once it has arrived, and acknowledges it one delay
  // later, which opens the window (slow start: the window grows by what is acknowledged).
  void deliver() {
    for (;;) {
      Segment segment;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || !queue_.empty(); });
        if (failed_) return;
        segment = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(segment.arrival);
      if (segment.end) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::size_t done = 0;
      while (done < segment.bytes.size()) {
        ssize_t n =
            ::send(to_, segment.bytes.data() + done, segment.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fail();
          return;
        }
        done += static_cast<std::size_t>(n);
      }
      counter_ += segment.bytes.size();
      std::lock_guard lock(mutex_);
      acks_.push_back(
          {segment.arrival + settings.delay, static_cast<std::int64_t>(segment.bytes.size())});
      changed_.notify_all();
    }
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

 private:
  struct Segment {
    std::string bytes;
    Clock::time_point arrival;
    bool end = false;
  };
  struct Ack {
    Clock::time_point at;
    std::int64_t bytes;
  };
  // Acknowledgements whose time has come open the window: slow start grows it by what they cover.
  void settleLocked(Clock::time_point now) {
    while (!acks_.empty() && acks_.front().at <= now) {
      acked_ += acks_.front().bytes;
      window_ = std::min(kMaxWindow, window_ + acks_.front().bytes);
      acks_.pop_front();
    }
  }

  int from_;
  int to_;
  Wire& wire_;
  std::atomic<std::uint64_t>& counter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Segment> queue_;
  std::deque<Ack> acks_;
  std::int64_t sent_ = 0;
  std::int64_t acked_ = 0;
  std::int64_t window_ = kInitialWindow;
  bool failed_ = false;
};

int connectToServer() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(settings.toHost.c_str(), settings.toPort.c_str(), &hints, &found) != 0) {
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// One accepted connection: the connection to the server is made only after the handshake has
// crossed the link (one round trip), as the server would first hear of it then.
void serve(int client) {
  std::this_thread::sleep_for(settings.delay);
  int server = connectToServer();
  if (server < 0) {
    ::close(client);
    --counters.open;
    writeStats();
    return;
  }
  std::this_thread::sleep_for(settings.delay);
  Pipe up(client, server, *upWire, counters.upBytes);
  Pipe down(server, client, *downWire, counters.downBytes);
  std::thread upRead([&] { up.read(); });
  std::thread downRead([&] { down.read(); });
  std::thread upDeliver([&] { up.deliver(); });
  std::thread downDeliver([&] { down.deliver(); });
  upDeliver.join();
  downDeliver.join();
  // Both directions have delivered their end (or failed): wake the readers and close.
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  up.fail();
  down.fail();
  upRead.join();
  downRead.join();
  ::close(client);
  ::close(server);
  --counters.open;
  writeStats();
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quillmere-linkemu: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      settings.listenPort = std::atoi(value().c_str());
    } else if (arg == "--to") {
      std::string to = value();
      std::size_t colon = to.rfind(':');
      if (colon == std::string::npos) return false;
      settings.toHost = to.substr(0, colon);
      settings.toPort = to.substr(colon + 1);
    } else if (arg == "--delay-ms") {
      settings.delay = duration_cast<nanoseconds>(
          std::chrono::duration<double, std::milli>(std::atof(value().c_str())));
    } else if (arg == "--rate-mbit") {
      settings.bytesPerSecond = std::atof(value().c_str()) * 1e6 / 8.0;
    } else if (arg == "--stats") {
      settings.statsPath = value();
    } else if (arg == "--ready") {
      settings.readyPath = value();
    } else {
      return false;
    }
  }
  return settings.listenPort >= 0 && !settings.toHost.empty();
}

std::atomic<bool> stopping{false};
int wakeWrite = -1;

void onSignal(int) {
  stopping = true;
  char b = 0;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: quillmere-linkemu --listen PORT --to HOST:PORT [--delay-ms D] "
                 "[--rate-mbit R] [--stats FILE] [--ready FILE]\n");
    return 2;
  }
  upWire = std::make_unique<Wire>(settings.bytesPerSecond);
  downWire = std::make_unique<Wire>(settings.bytesPerSecond);

  int wake[2];
  if (::pipe(wake) != 0) return 1;
  wakeWrite = wake[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(settings.listenPort));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 512) != 0) {
    std::fprintf(stderr, "quillmere-linkemu: cannot listen on 127.0.0.1:%d: %s\n",
                 settings.listenPort, std::strerror(errno));
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  writeStats();
  if (!settings.readyPath.empty()) {
    std::ofstream(settings.readyPath) << ntohs(address.sin_port) << "\n";
  }

  while (!stopping) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++counters.accepts;
    ++counters.open;
    writeStats();
    std::thread(serve, client).detach();
  }
  writeStats();
  // Connections still open end with the process.
  return 0;
}
