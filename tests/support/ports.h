#pragma once
// Ports and origins for tests whose servers a built program must find, so that tests running at
// once, two checkouts' suites, or a developer's own server never meet on one port.
//
//   testsupport::ReservedPort port;          // free, and no other test is handed it meanwhile
//   ... a server (nginx, quillmere-dist, TestServer{{.port = port.number()}}) on port.number() ...
//   Child updater({game / "updater.exe"}, testsupport::updaterRun(game, port.origin()));
//
// A server that can listen on a port of the kernel's choice (TestServer's default, quillmere-dist
// --port 0) needs no reservation: give the updater its origin().
//
// The ports come from QUILLMERE_TEST_PORTS when it is set ("first-last", or one port), else from
// 20000 up to the first ephemeral port (ip_local_port_range), which the kernel never hands out to a
// socket of its own choosing. A port is reserved for as long as its ReservedPort lives, across
// processes and checkouts, by holding the abstract Unix socket "@quillmere-test-port-<n>" (the
// kernel frees it when the process ends, however it ends); one that another program listens on
// is passed over.

#include <chrono>
#include <filesystem>
#include <string>

#include "child.h"

namespace testsupport {

class ReservedPort {
 public:
  // Throws std::runtime_error with one line that says why when no port can be had (every port of
  // QUILLMERE_TEST_PORTS taken by other programs, or still held by other tests at the bound).
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int number() const { return port_; }
  // "https://localhost:<port>"
  std::string origin() const;

 private:
  int port_ = 0;
  int lock_ = -1;
};

// Whether something accepts connections on 127.0.0.1:port now (a server's sign that it is up).
bool acceptsOnLoopback(int port);

// How long each of the updater's pauses lasts in a test run that shortens them.
inline constexpr std::chrono::milliseconds kShortPause{100};

enum class Pauses {
  Short,  // kShortPause
  Real,   // the program's own (2.5 s between steps, 1.5 s after a job)
};

// Options that start the built updater (a test build) in folder against origin: its working folder,
// QUILLMERE_TEST_ORIGIN, and QUILLMERE_TEST_PAUSE_MS unless the pauses are real.
ChildOptions updaterRun(const std::filesystem::path& folder, const std::string& origin,
                        Pauses pauses = Pauses::Short);

}  // namespace testsupport
