#pragma once
// Debian's nginx run by a test as a child process of its own: master and workers on loopback, with
// its configuration, pid file, logs and temporary folders all in a folder of the test. It serves a
// site configuration (an http-level include, as quillmere-dist publish writes). As root, its
// workers run as nobody, as a packaged nginx's would run as www-data, so what it serves must be
// readable by other users.
//
//   testsupport::ReservedPort port;   // ports.h
//   ... quillmere-dist publish --listen 127.0.0.1:<port.number()> --out site ...
//   testsupport::Nginx nginx(scratch / "nginx", site + "/quillmere.conf", port.number());
//   ASSERT_TRUE(nginx.ready()) << nginx.errorLog();

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace testsupport {

// The nginx program (Debian's nginx-light installs /usr/sbin/nginx).
std::string nginxProgram();

class Nginx {
 public:
  // httpDirectives go into the http block beside the site (a "limit_rate 4m;" that slows every
  // download down, for instance).
  Nginx(const std::filesystem::path& prefix, const std::string& siteConfig, int port,
        int workers = 2, const std::string& httpDirectives = "");
  // Ends nginx (SIGTERM, then SIGKILL to the master and its workers if it lingers).
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Waits until it accepts connections on its port, or has ended.
  bool ready(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // The arguments that make quillmere-dist publish --reload act on this nginx.
  std::vector<std::string> publishArguments() const;
  pid_t pid() const;
  // Sends a signal to the master.
  void signal(int sig);
  // Waits for the master to exit.
  ChildExit wait(std::chrono::milliseconds bound);
  // Worker processes alive now.
  std::vector<pid_t> workers() const;

  std::string errorLog() const;
  // The access log: one line per request, "METHOD TARGET STATUS BYTES" (the target as sent), or
  // with the protocol after the target ("HTTP/1.1", "HTTP/2.0").
  std::string accessLog(bool withProtocol = false) const;
  const std::filesystem::path& prefix() const { return prefix_; }

 private:
  std::filesystem::path prefix_;
  std::string config_;
  int port_;
  std::unique_ptr<Child> master_;
  bool ended_ = false;
};

}  // namespace testsupport
