// quillmere-dist: the reference distribution server. Serves one release folder over HTTPS until
// SIGINT or SIGTERM; "quillmere-dist publish" makes an nginx site of a release instead.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dist_server.h"
#include "index.h"
#include "publish.h"

using namespace quilldist;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "publish") return runPublish(args);
  if (args.size() > 1 && args[1] == "index") return runIndex(args);
  auto options = parseOptions(args);
  if (!options.ok()) {
    if (*options.error == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "quillmere-dist: %s\n%s", options.error->c_str(), kUsage);
    return 2;
  }

  // The stop signals are taken by one thread with sigwait, so stopping runs as ordinary code rather
  // than inside a signal handler. Blocked before any thread starts, so every thread inherits the
  // mask. SIGUSR1 is this program's own wake-up for that thread when serving ends otherwise.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DistServer server(options.value);
  auto port = server.bind();
  if (!port.ok()) {
    logLine("quillmere-dist: " + *port.error);
    return 1;
  }
  const std::string& host = options.value.listen;
  logLine("quillmere-dist: serving " + options.value.release + " on https://" +
          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
          std::to_string(port.value) +
          (options.value.rate > 0
               ? " at most " + std::to_string(options.value.rate) + " bytes/s per download"
               : std::string()));

  std::thread stopper([&server, &signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    if (sig == SIGUSR1) return;
    logLine(std::string("quillmere-dist: stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
  });

  bool ok = server.serve();
  pthread_kill(stopper.native_handle(), SIGUSR1);
  stopper.join();
  if (!ok) {
    logLine("quillmere-dist: the listening loop failed");
    return 1;
  }
  logLine("quillmere-dist: stopped");
  return 0;
}
