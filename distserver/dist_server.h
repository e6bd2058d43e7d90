#pragma once
// quillmere-dist: serves one release folder to the updater over HTTPS.
//
// The release folder holds versions.json (the six version texts), the six component files and, when
// the release is signed, each component's signature (<name>.exe.sig). Only these request targets
// exist: POST /versions and GET (or HEAD) of each component's and each signature's download path.
// Targets are compared byte for byte before any decoding, so no encoded, dotted or otherwise
// unusual spelling reaches the disk; file names are fixed, so no path from a request is ever
// opened.
//
// Every connection is served from a few I/O threads, so a slow or silent client costs a socket,
// not a thread. What a client may hold is bounded: the TLS handshake and the whole request head
// (and the small body of /versions) must arrive within one deadline, heads and bodies have size
// limits, each client address may hold a few connections, and when the server is full the
// connection that has waited longest for its request is closed to make room for a new one.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"

namespace quilldist {

inline constexpr const char* kVersionsTarget = "/versions";
inline constexpr const char* kDownloadPrefix = "/distribution-windows/quillmere/";
inline constexpr const char* kVersionsFile = "versions.json";
inline constexpr const char* kSignatureSuffix = ".sig";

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

// Limits on what a request may send.
inline constexpr size_t kMaxHeadBytes = 8 * 1024;  // request line and header fields together
inline constexpr size_t kMaxHeaderFields = 50;
inline constexpr size_t kMaxRequestBody = 4096;  // the one real body is 32 bytes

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

enum class Route { None, Versions, Component };

struct Target {
  Route route = Route::None;
  std::string file;  // for Route::Component: name + ".exe", or name + ".exe.sig"
};

// Which of the seven resources a request names, from its method and raw request target.
Target routeOf(std::string_view method, std::string_view rawTarget);

// Whether a /versions request body is the JSON object {"Os":"windows","G":"quillmere"}. The body
// is parsed, so member order and whitespace do not matter; any other member, value or type does.
bool isVersionsRequest(std::string_view body);

// A file of the release folder, open for reading: only a regular file directly inside the folder,
// never through a symbolic link, and never by an open that could block (a FIFO is refused at
// once).
struct ReleaseFile {
  int fd = -1;
  uint64_t size = 0;
  ReleaseFile() = default;
  ReleaseFile(ReleaseFile&& other) noexcept;
  ReleaseFile& operator=(ReleaseFile&& other) noexcept;
  ~ReleaseFile();
};
struct ReleaseFileError {
  bool absent = false;  // no such file (or a symbolic link, which is never served)
  std::string text;
};
std::variant<ReleaseFile, ReleaseFileError> openReleaseFile(const std::string& dir,
                                                            const std::string& name);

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
