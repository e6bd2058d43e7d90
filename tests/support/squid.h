#pragma once
// Debian's squid run by a test as a child process of its own (never the system's service): one
// process in the foreground on a loopback port, with its configuration, pid file and logs in a
// folder of the test, caching nothing. The names it resolves come from its own hosts file alone,
// so a name given there (kProxiedHost) reaches the server only through it: a client that bypasses
// the proxy finds no such host.
//
//   testsupport::ReservedPort port;   // ports.h
//   testsupport::Squid squid(scratch / "squid", port.number());
//   ASSERT_TRUE(squid.ready()) << squid.cacheLog();
//   ... https_proxy=squid.url(), origin "https://" + kProxiedHost + ":" + server port ...

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child.h"

namespace testsupport {

// A name under the reserved .test domain that the test PKI's server certificate holds
// (scripts/make-test-pki) and that only the proxy resolves, to 127.0.0.1.
inline constexpr const char* kProxiedHost = "dist.quillmere.test";

class Squid {
 public:
  enum class Access {
    Tunnel,       // CONNECT to a loopback address is let through
    AskLogin,     // every request is answered 407: the proxy wants credentials
    RefuseTunnel  // CONNECT is refused (403)
  };
  Squid(const std::filesystem::path& folder, int port, Access access = Access::Tunnel);
  // Ends squid (SIGTERM, then SIGKILL at a bound).
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // Waits until it accepts connections on its port, or has ended.
  bool ready(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // "http://127.0.0.1:<port>": what https_proxy names.
  std::string url() const;
  // "127.0.0.1:<port>": as a Windows user types it in the proxy settings.
  std::string address() const;
  // One line per request: "... TCP_TUNNEL/200 ... CONNECT dist.quillmere.test:443 ...".
  std::string accessLog() const;
  std::string cacheLog() const;

 private:
  std::filesystem::path folder_;
  int port_;
  std::unique_ptr<Child> squid_;
};

}  // namespace testsupport
