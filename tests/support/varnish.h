#pragma once
// Debian's Varnish run by a test where a CDN would sit: varnishd in the foreground with the
// repository's VCL pointed at the test's origin, a private working folder (-n) and a port of its
// own, no management interface. The destructor ends it; one left behind by a test process that
// died is ended by the next one on the same port (its pid file sits beside the working folder).
// In front of it, an nginx site on TLS passes every request on, as a CDN's edge would.
//
//   testsupport::CdnPorts ports;
//   testsupport::Varnish cache(testsupport::cacheVcl(ports.origin), ports.cache);
//   ASSERT_TRUE(cache.ready()) << cache.log();

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "ports.h"

namespace testsupport {

// The ports of a test's CDN, each reserved for as long as this lives: the edge (TLS, the origin
// that the updater is given), the cache, and the plain-HTTP origin behind it.
struct CdnPorts {
  CdnPorts();
  CdnPorts(const CdnPorts&) = delete;
  CdnPorts& operator=(const CdnPorts&) = delete;

  ReservedPort edgeReservation;
  ReservedPort cacheReservation;
  ReservedPort originReservation;
  int edge;
  int cache;
  int origin;
};

// The varnishd program (Debian's varnish installs /usr/sbin/varnishd).
std::string varnishProgram();

// The host name that the tests' CDN serves (and the origin's site answers to).
inline constexpr const char* kCdnHost = "localhost";

// The repository's VCL (distserver/varnish/quillmere.vcl) with its backend on the given port of
// the loopback address, serving kCdnHost.
std::string cacheVcl(int originPort);
// A VCL with only that backend: Varnish's built-in rules, for comparison.
std::string builtinVcl(int originPort);

// The edge: an nginx site (an http-level include) listening with the test certificate on
// edgePort and passing every request, ranges and validators included, to the cache.
std::string edgeSiteConfig(int edgePort, int cachePort);

class Varnish {
 public:
  // params: more varnishd arguments ("-p", "http_range_support=off").
  Varnish(const std::string& vcl, int port, std::vector<std::string> params = {});
  // SIGTERM, then SIGKILL to varnishd and its cache process if they linger.
  ~Varnish();
  Varnish(const Varnish&) = delete;
  Varnish& operator=(const Varnish&) = delete;

  // Waits until it accepts connections on its port, or has ended.
  bool ready(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // What varnishd printed.
  std::string log() const;

 private:
  std::filesystem::path workdir_;
  std::filesystem::path pidFile_;
  int port_;
  std::unique_ptr<Child> manager_;
};

}  // namespace testsupport
