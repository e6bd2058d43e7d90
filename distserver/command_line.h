#pragma once
// quillmere-dist's command line: what the server is told to serve, where, and within which
// limits.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quilldist {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 443;  // 0: any free port
  std::string cert;
  std::string key;
  std::string release;
  uint64_t rate = 0;          // bytes per second for each download; 0: unlimited
  int threads = 0;            // I/O threads; 0: one per processor, at least two
  int maxConnections = 1024;  // open connections in all
  int maxPerClient = 16;      // open connections from one client address
  // The TLS handshake, and then each request's head and body, must arrive within this time. A
  // connection kept alive between requests waits for the next head under the same bound.
  std::chrono::milliseconds requestTimeout{10000};
  // A download whose client takes nothing for this long is cut off.
  std::chrono::milliseconds sendTimeout{60000};
};

inline constexpr const char* kUsage =
    "usage: quillmere-dist --cert FILE --key FILE --release DIR [--listen ADDR] [--port N]\n"
    "                      [--rate BYTES_PER_SEC] [--threads N] [--max-connections N]\n"
    "                      [--max-per-client N]\n"
    "       quillmere-dist publish --release DIR --out SITE --cert FILE --key FILE [...]\n"
    "                      (quillmere-dist publish --help tells more)\n"
    "       quillmere-dist index --release DIR   (writes the chunk indexes of a release)\n"
    "  --cert FILE      PEM certificate chain (server certificate first)\n"
    "  --key FILE       PEM private key of that certificate\n"
    "  --release DIR    folder with versions.json and the six component .exe files\n"
    "  --listen ADDR    address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)\n"
    "  --port N         TCP port (default 443; 0 picks a free one)\n"
    "  --rate N[K|M|G]  send at most N bytes per second per download (default unlimited)\n"
    "  --threads N      I/O threads (default: one per processor, at least 2)\n"
    "  --max-connections N  open connections in all (default 1024)\n"
    "  --max-per-client N   open connections from one client address (default 16)\n";

// Reads the command line (argv[0] is skipped). "--help" gives the error text "help".
quill::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace quilldist
