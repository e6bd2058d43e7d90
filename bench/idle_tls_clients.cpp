// Opens many TLS connections to a distribution server on loopback and holds them idle, so that
// bench/run can read what an idle connection costs the server.
//
//   idle_tls_clients PORT COUNT [TARGET]
//
// Each connection completes its TLS handshake; with a TARGET, it then sends one GET of it and
// reads the whole answer, the connection kept alive. Sixteen threads open them, so that the
// server's wait for a first request (10 s) does not run out for the first ones before the last is
// open. Once all are open it prints "open N" (N the connections that got so far) and holds them
// until its standard input ends; then it closes them all and prints "closed". The server's
// certificate is not checked: this is a measurement on loopback, not a client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Reads one answer: the head, then as many body bytes as its Content-Length says.
bool readAnswer(SSL* ssl) {
  std::string got;
  char buf[16384];
  size_t headEnd = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (headEnd != std::string::npos && got.size() >= headEnd + 4 + length) return true;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
      auto at = got.find("Content-Length: ");
      if (at == std::string::npos || at > headEnd) return false;
      length = std::strtoull(got.c_str() + at + 16, nullptr, 10);
    }
  }
}

bool open(Client& c, SSL_CTX* ctx, int port, const std::string& target) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_tlsext_host_name(c.ssl, "localhost");
  if (SSL_connect(c.ssl) != 1) return false;
  if (target.empty()) return true;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) ==
             static_cast<int>(request.size()) &&
         readAnswer(c.ssl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: idle_tls_clients PORT COUNT [TARGET]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  std::string target = argc > 3 ? argv[3] : "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  std::vector<Client> clients(static_cast<size_t>(count));
  std::atomic<int> opened{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 16; ++t) {
    openers.emplace_back([&] {
      for (size_t i = next++; i < clients.size(); i = next++) {
        if (open(clients[i], ctx, port, target)) ++opened;
      }
    });
  }
  for (std::thread& t : openers) t.join();
  std::printf("open %d\n", opened.load());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  for (Client& c : clients) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
  }
  SSL_CTX_free(ctx);
  std::printf("closed\n");
  return 0;
}
