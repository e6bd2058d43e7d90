#pragma once
// quillmere-dist: serves one release folder (release.h) to the updater over HTTPS.
//
// Every connection is served from a few I/O threads, so a slow or silent client costs a socket,
// not a thread. What a client may hold is bounded: the TLS handshake and the whole request head
// (and the small body of /versions) must arrive within one deadline, heads and bodies have size
// limits (routing.h), each client address may hold a few connections, and when the server is full
// the connection that has waited longest for its request is closed to make room for a new one
// (connections.h).

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "command_line.h"

namespace quilldist {

class DistServer {
 public:
  explicit DistServer(Options options);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  // Loads the certificate and key, checks the release folder and binds the port. Returns the
  // bound port.
  quill::Result<int> bind();

  // Serves until stop(). Returns false when nothing was bound.
  bool serve();

  // Any thread, any time (also before serve() begins or after it ended): makes serve() return
  // within about two seconds, whatever the clients do; downloads in progress are cut off.
  void stop();

  // Connections open now (for tests and the log).
  size_t openConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilldist
