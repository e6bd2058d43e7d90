#pragma once
// quillmere-linkemu run by a test: a relay on an ephemeral loopback port that delays every segment
// and caps the rate, in front of a server, so that a transfer meets the round trips of a player's
// link. Ended (SIGTERM) at the end of the scope.
//
//   testsupport::LinkEmulator link(nginxPort, {.oneWayDelayMs = 20, .rateMbit = 100});
//   ASSERT_TRUE(link.ready()) << link.why();
//   ... https://localhost:<link.port()>/... ...
//   link.accepts()  // connections the client opened

#include <cstdint>
#include <memory>
#include <string>

#include "child.h"
#include "proc_support.h"

namespace testsupport {

struct LinkShape {
  double oneWayDelayMs = 0;
  double rateMbit = 0;  // 0: unlimited
};

class LinkEmulator {
 public:
  LinkEmulator(int serverPort, LinkShape shape);
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  bool ready() const { return port_ > 0; }
  std::string why() const;
  int port() const { return port_; }
  // From its statistics file, rewritten as each connection ends.
  uint64_t accepts() const;
  uint64_t downBytes() const;

 private:
  uint64_t stat(const std::string& name) const;
  ScratchDir scratch_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace testsupport
