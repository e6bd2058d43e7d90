#pragma once
// quillmere-dist: serves one release folder to the updater over HTTPS.
//
// The release folder holds versions.json (the six version texts) and the six component files. Only
// seven request targets exist: POST /versions and GET (or HEAD) of each component's download path.
// Targets are compared byte for byte before any decoding, so no encoded, dotted or otherwise
// unusual spelling reaches the disk; file names are fixed, so no path from a request is ever
// opened.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace httplib {
class SSLServer;
}

namespace quilldist {

inline constexpr const char* kVersionsTarget = "/versions";
inline constexpr const char* kDownloadPrefix = "/distribution-windows/quillmere/";
inline constexpr const char* kVersionsFile = "versions.json";

// Component names (file name without ".exe") and their version keys, in the record's order.
inline constexpr std::array<const char*, 6> kComponentNames{
    "updater", "application", "binaudio", "binasset_4k", "binasset_high", "binasset_low"};
inline constexpr std::array<const char*, 6> kVersionKeys{"U", "A", "Ba", "Ba4", "BaH", "BaL"};

struct Options {
  std::string listen = "127.0.0.1";
  int port = 443;  // 0: any free port
  std::string cert;
  std::string key;
  std::string release;
  uint64_t rate = 0;  // bytes per second for each download; 0: unlimited
  int threads = 32;   // requests served at once (a download holds one for its whole transfer)
};

inline constexpr const char* kUsage =
    "usage: quillmere-dist --cert FILE --key FILE --release DIR [--listen ADDR] [--port N]\n"
    "                      [--rate BYTES_PER_SEC] [--threads N]\n"
    "  --cert FILE      PEM certificate chain (server certificate first)\n"
    "  --key FILE       PEM private key of that certificate\n"
    "  --release DIR    folder with versions.json and the six component .exe files\n"
    "  --listen ADDR    address to listen on (default 127.0.0.1; 0.0.0.0 or :: for all)\n"
    "  --port N         TCP port (default 443; 0 picks a free one)\n"
    "  --rate N[K|M|G]  send at most N bytes per second per download (default unlimited)\n"
    "  --threads N      requests served at once (default 32)\n";

// Reads the command line (argv[0] is skipped). "--help" gives the error text "help".
quill::Result<Options> parseOptions(const std::vector<std::string>& args);

enum class Route { None, Versions, Component };

struct Target {
  Route route = Route::None;
  std::string file;  // for Route::Component: name + ".exe"
};

// Which of the seven resources a request names, from its method and raw request target.
Target routeOf(std::string_view method, std::string_view rawTarget);

// Whether a /versions request body is the JSON object {"Os":"windows","G":"quillmere"}. The body
// is parsed, so member order and whitespace do not matter; any other member, value or type does.
bool isVersionsRequest(std::string_view body);

// Reads versions.json from the release folder and checks it: one object with exactly the six keys,
// each a non-empty string that does not end in a line break (the updater strips those from the
// local version, so such a version would never match and would be downloaded on every run).
// Returns the answer body: compact JSON with the keys in record order.
quill::Result<std::string> loadVersions(const std::string& releaseDir);

// One line on standard error: "YYYY/MM/DD HH:MM:SS " + message. Lines from several threads never
// interleave.
void logLine(std::string_view message);

// Printable form of request bytes for the log: spaces, control bytes and bytes outside ASCII become
// %XX, so a request can neither break a log line nor shift its fields.
std::string escapeForLog(std::string_view s);

class DistServer {
 public:
  explicit DistServer(Options options);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  // Loads the certificate and key, checks the release folder and binds the port. Returns the
  // bound port.
  quill::Result<int> bind();

  // Serves until stop(). Returns false when the listening loop failed.
  bool serve();

  // Any thread, any time (also before serve() begins or after it ended): makes serve() return and
  // cuts off downloads in progress at their next piece.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilldist
