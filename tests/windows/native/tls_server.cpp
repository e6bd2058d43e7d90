// Loopback servers for the Windows HTTPS client tests: an HTTPS server with a certificate from the
// test CA, a plain HTTP server (the target of refused redirects) and an HTTPS server whose CA
// nothing trusts. Writes "<https> <http> <untrusted>" to the ports file once all three listen,
// then serves until SIGTERM or a deadline, so that a lost server never outlives the test long.
//
// Usage: tls_server <pki-dir> <ports-file>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../../support/letter_pattern.h"

namespace {

size_t sizeParam(const httplib::Request& req) {
  return req.has_param("size") ? std::stoul(req.get_param_value("size")) : 0;
}

// What the resumable file's requests of one run (its "run" parameter) asked for and were sent.
struct RunLog {
  int requests = 0;
  std::string starts;  // "-" for a request of the whole file, else where its range started
  uint64_t bytes = 0;
};
std::mutex runsMutex;
std::atomic<bool> stopping{false};
std::map<std::string, RunLog> runs;

// What the parts asked for in one run of /parts met: the requests, the connections they came on
// (told apart by the client's port) and the most answered at once.
struct PartsLog {
  int requests = 0;
  std::set<int> connections;
  int inFlight = 0;
  int mostInFlight = 0;
  bool stallSent = false;   // the stalling part has sent what it sends
  bool heldInVain = false;  // an answer waited its 20 s for the others: none waits any more
};
std::condition_variable partsChanged;
std::map<std::string, PartsLog> partsRuns;

// What the requests of one run of /ranges asked for.
struct RangesLog {
  int requests = 0;
  int several = 0;  // those for several ranges at once
};
std::map<std::string, RangesLog> rangesRuns;

// "bytes=A-B" -> {A, B}; none otherwise.
std::optional<std::pair<uint64_t, uint64_t>> closedRange(const std::string& range) {
  size_t dash = range.find('-');
  if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash + 1 == range.size()) {
    return std::nullopt;
  }
  return std::make_pair(std::stoull(range.substr(6, dash - 6)),
                        std::stoull(range.substr(dash + 1)));
}

// "bytes=N-" -> N; none otherwise.
std::optional<uint64_t> rangeStart(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0 || range.size() < 8 || range.back() != '-') return std::nullopt;
  return std::stoull(range.substr(6, range.size() - 7));
}

// A TCP listener that accepts connections and never says a word (no TLS handshake): what a server
// that hangs after accepting looks like to a client. /silent-port tells its port, /silent-seen how
// many connections it took.
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Held open until the server ends.
        if (fd >= 0) ++connections_;
      }
    }).detach();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int listener_ = -1;
  int port_ = -1;
  std::atomic<int> connections_{0};
};

SilentListener& silentListener() {
  static SilentListener* listener = new SilentListener;
  return *listener;
}

void addRoutes(httplib::Server& server) {
  server.Get("/silent-port", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(silentListener().port()), "text/plain");
  });
  server.Get("/silent-seen", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(silentListener().connections()), "text/plain");
  });
  // /dated?date=D&modified=M: a small file whose answer carries "Date: D" and "Last-Modified: M".
  server.Get("/dated", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Date", req.get_param_value("date"));
    res.set_header("Last-Modified", req.get_param_value("modified"));
    res.set_content("dated", "application/octet-stream");
  });
  // /resumable?size=N&run=ID[&cut=K|&stall=K][&unnamed=1]: a file served as a server that honours
  // Range serves it, with a strong ETag: 206 with the rest when the request asks for bytes=F- with
  // that ETag as If-Range, 200 with the whole file otherwise. The run's first answer ends at byte K
  // of the file: cut (the connection closed), or stalled (nothing more for 30 s, or until the
  // server stops). With unnamed, the file was republished under the same name by a server that
  // ignores If-Range: the rest comes from another build, in a 206 that names no validator.
  server.Get("/resumable", [](const httplib::Request& req, httplib::Response& res) {
    size_t size = sizeParam(req);
    std::string run = req.get_param_value("run");
    std::string etag = "\"r-" + std::to_string(size) + "\"";
    std::optional<uint64_t> from = rangeStart(req.get_header_value("Range"));
    bool confirmed = from && *from < size && req.get_header_value("If-Range") == etag;
    // The range is answered here, not by the library, which would cut the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    uint64_t first = confirmed ? *from : 0;
    uint64_t end = size;
    bool stall = false;
    {
      std::lock_guard<std::mutex> lock(runsMutex);
      RunLog& log = runs[run];
      if (log.requests++ == 0) {
        if (req.has_param("cut")) end = std::stoull(req.get_param_value("cut"));
        if (req.has_param("stall")) {
          end = std::stoull(req.get_param_value("stall"));
          stall = true;
        }
      }
      log.starts += (log.starts.empty() ? "" : ",") + (confirmed ? std::to_string(first) : "-");
      log.bytes += end - first;
    }
    const bool unnamed = confirmed && req.has_param("unnamed");
    res.status = confirmed ? 206 : 200;
    if (!unnamed) res.set_header("ETag", etag);
    if (confirmed) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    }
    res.set_content_provider(
        size - first, "application/octet-stream",
        [first, end, stall, unnamed](size_t offset, size_t, httplib::DataSink& sink) {
          uint64_t at = first + offset;
          if (at >= end) {
            // Until the server stops, so that stopping it never waits for a
            // stalled answer.
            for (int i = 0; stall && i < 300 && !stopping; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
          }
          std::string part(std::min<uint64_t>(65536, end - at), '\0');
          for (size_t i = 0; i < part.size(); ++i) {
            // The other build: the same letters, in capitals.
            part[i] =
                static_cast<char>(testsupport::letterPatternByte(at + i) - (unnamed ? 32 : 0));
          }
          return sink.write(part.data(), part.size());
        });
  });
  // /parts?size=N&run=ID&hold=K[&cut=F][&stall=F]: a file served by parts, as a server that
  // honours "Range: bytes=A-B" with its ETag as If-Range serves it (206; 200 with the whole file
  // otherwise). Each answer waits until K requests of the run have been under way at once (for 20 s
  // at most, and then none waits any more: a client that never gets there fails the test rather
  // than hanging it). The part that
  // begins at F is cut halfway (cut), or sends 1000 bytes and then nothing until the server stops
  // (stall: every other part of the run then waits until those bytes are sent, and comes 100 bytes
  // every 50 ms).
  // (Several ranges in one request are refused at once, as Varnish refuses them, with a 416 that
  // counts as no request of the run: a server that gives one range a request.)
  server.Get("/parts", [](const httplib::Request& req, httplib::Response& res) {
    const size_t size = sizeParam(req);
    if (req.get_header_value("Range").find(',') != std::string::npos) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    const std::string run = req.get_param_value("run");
    const int hold = req.has_param("hold") ? std::stoi(req.get_param_value("hold")) : 0;
    const std::string etag = "\"p-" + std::to_string(size) + "\"";
    auto range = closedRange(req.get_header_value("Range"));
    const bool partial = range && range->first <= range->second && range->second < size &&
                         req.get_header_value("If-Range") == etag;
    const_cast<httplib::Request&>(req).ranges.clear();
    const uint64_t first = partial ? range->first : 0;
    const uint64_t length = partial ? range->second - first + 1 : size;
    auto at = [&](const char* name) {
      return req.has_param(name) && partial && std::stoull(req.get_param_value(name)) == first;
    };
    const bool cut = at("cut");
    const bool stall = at("stall");
    const bool trickle = req.has_param("stall") && !stall;
    {
      std::unique_lock<std::mutex> lock(runsMutex);
      PartsLog& log = partsRuns[run];
      ++log.requests;
      log.connections.insert(req.remote_port);
      log.mostInFlight = std::max(log.mostInFlight, ++log.inFlight);
      partsChanged.notify_all();
      if (!partsChanged.wait_for(lock, std::chrono::seconds(20), [&] {
            return log.mostInFlight >= hold || log.heldInVain || stopping;
          })) {
        log.heldInVain = true;
        partsChanged.notify_all();
      }
      if (req.has_param("stall") && !stall) {
        partsChanged.wait_for(lock, std::chrono::seconds(20),
                              [&] { return log.stallSent || stopping; });
      }
    }
    res.status = partial ? 206 : 200;
    res.set_header("ETag", etag);
    if (partial) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(first + length - 1) + "/" +
                                          std::to_string(size));
    }
    // A part stops counting as under way just before its last bytes are sent: the client cannot
    // begin another in its place before.
    auto counted = std::make_shared<bool>(true);
    auto uncount = [run, counted] {
      std::lock_guard<std::mutex> lock(runsMutex);
      if (*counted) --partsRuns[run].inFlight;
      *counted = false;
    };
    res.set_content_provider(
        length, "application/octet-stream",
        [first, length, cut, stall, trickle, run, uncount](size_t offset, size_t,
                                                           httplib::DataSink& sink) {
          uint64_t end = cut ? length / 2 : stall ? std::min<uint64_t>(1000, length) : length;
          if (offset >= end) {
            if (stall) {
              {
                std::lock_guard<std::mutex> lock(runsMutex);
                partsRuns[run].stallSent = true;
              }
              partsChanged.notify_all();
              for (int i = 0; i < 300 && !stopping; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
            }
            return false;
          }
          if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::string piece(std::min<uint64_t>(trickle ? 100 : 65536, end - offset), '\0');
          for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = testsupport::letterPatternByte(first + offset + i);
          if (offset + piece.size() == length) uncount();
          return sink.write(piece.data(), piece.size());
        },
        [uncount](bool) { uncount(); });
  });
  // /ranges?size=N&run=ID: a file served as nginx serves it: "Range: bytes=A-B,C-D,..." with its
  // ETag as If-Range gets a 206 with a multipart/byteranges body holding those ranges in order,
  // one range a 206 with that range alone.
  server.Get("/ranges", [](const httplib::Request& req, httplib::Response& res) {
    const size_t size = sizeParam(req);
    const std::string etag = "\"r-" + std::to_string(size) + "\"";
    std::string spec = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    if (spec.rfind("bytes=", 0) == 0 && req.get_header_value("If-Range") == etag) {
      spec = spec.substr(6);
      for (size_t at = 0; at <= spec.size();) {
        size_t comma = spec.find(',', at);
        if (comma == std::string::npos) comma = spec.size();
        auto range = closedRange("bytes=" + spec.substr(at, comma - at));
        if (!range || range->first > range->second || range->second >= size) {
          asked.clear();
          break;
        }
        asked.push_back(*range);
        at = comma + 1;
      }
    }
    auto bytes = [](uint64_t from, uint64_t to) {
      std::string text(to - from + 1, '\0');
      for (size_t i = 0; i < text.size(); ++i) text[i] = testsupport::letterPatternByte(from + i);
      return text;
    };
    {
      std::lock_guard<std::mutex> lock(runsMutex);
      RangesLog& log = rangesRuns[req.get_param_value("run")];
      ++log.requests;
      if (asked.size() > 1) ++log.several;
    }
    res.set_header("ETag", etag);
    const std::string total = "/" + std::to_string(size);
    if (asked.empty()) {
      res.set_content(bytes(0, size - 1), "application/octet-stream");
    } else if (asked.size() == 1) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(asked[0].first) + "-" +
                                          std::to_string(asked[0].second) + total);
      res.set_content(bytes(asked[0].first, asked[0].second), "application/octet-stream");
    } else {
      const std::string boundary = "00000000000000000042";
      std::string body;
      for (auto [from, to] : asked) {
        body += "\r\n--" + boundary +
                "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                std::to_string(from) + "-" + std::to_string(to) + total + "\r\n\r\n" +
                bytes(from, to);
      }
      body += "\r\n--" + boundary + "--\r\n";
      res.status = 206;
      res.set_content(body, "multipart/byteranges; boundary=" + boundary);
    }
  });
  // /ranges-seen?run=ID: "<requests> <requests for several ranges>" of that run.
  server.Get("/ranges-seen", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(runsMutex);
    const RangesLog& log = rangesRuns[req.get_param_value("run")];
    res.set_content(std::to_string(log.requests) + " " + std::to_string(log.several), "text/plain");
  });
  // /parts-seen?run=ID: "<requests> <connections> <most at once>" of that run.
  server.Get("/parts-seen", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(runsMutex);
    const PartsLog& log = partsRuns[req.get_param_value("run")];
    res.set_content(std::to_string(log.requests) + " " + std::to_string(log.connections.size()) +
                        " " + std::to_string(log.mostInFlight),
                    "text/plain");
  });
  // /served?run=ID: "<starts> <bytes>" of that run.
  server.Get("/served", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(runsMutex);
    const RunLog& log = runs[req.get_param_value("run")];
    res.set_content(log.starts + " " + std::to_string(log.bytes), "text/plain");
  });
  server.Get("/file", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(testsupport::letterPatternBytes(sizeParam(req)), "application/octet-stream");
  });
  // Heads that cannot tell where their body ends (case=gzip: a transfer coding beside the length;
  // two-lengths: 50000 declared before the true 100000; not-a-number: "5e4" before it; same-twice:
  // the true length twice, which is fine).
  server.Get("/bad-framing", [](const httplib::Request& req, httplib::Response& res) {
    const std::string what = req.get_param_value("case");
    if (what == "gzip") res.set_header("Transfer-Encoding", "gzip");
    if (what == "two-lengths") res.headers.emplace("Content-Length", "50000");
    if (what == "not-a-number") res.headers.emplace("Content-Length", "5e4");
    if (what == "same-twice") res.headers.emplace("Content-Length", "100000");
    res.set_content(testsupport::letterPatternBytes(100000), "application/octet-stream");
  });
  server.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
    size_t size = sizeParam(req);
    res.set_chunked_content_provider(
        "application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
          // Pieces of an odd size, so that the client's pieces do not
          // line up with them.
          size_t n = std::min<size_t>(10007, size - offset);
          if (n > 0) {
            std::string part = testsupport::letterPatternBytes(offset + n).substr(offset);
            sink.write(part.data(), part.size());
          }
          if (offset + n >= size) sink.done();
          return true;
        });
  });
  server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  // /hops/N redirects N times before the file.
  server.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hops/" + std::to_string(n - 1), 302);
    }
  });
  // Declares 100000 bytes, sends half, and closes the connection.
  server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 50000) return false;
                               std::string half = testsupport::letterPatternBytes(50000);
                               sink.write(half.data(), half.size());
                               return true;
                             });
  });
  // Declares 10 bytes, sends 3, then stays silent longer than the tests' stall time-out.
  server.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write("abc", 3);
                               std::this_thread::sleep_for(std::chrono::seconds(4));
                               return false;
                             });
  });
  // Answers only after the tests' stall time-out.
  server.Get("/stall-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    res.set_content("late", "text/plain");
  });
  // No length and no chunks: the body ends with the connection, closed cleanly after it
  // (clean=1) or cut halfway.
  server.Get("/no-length", [](const httplib::Request& req, httplib::Response& res) {
    size_t size = sizeParam(req);
    bool clean = req.get_param_value("clean") == "1";
    res.set_content_provider(
        "application/octet-stream", [size, clean](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) {
            if (clean) sink.done();
            return clean;
          }
          std::string body = testsupport::letterPatternBytes(clean ? size : size / 2);
          sink.write(body.data(), body.size());
          return true;
        });
  });
  // Chunked, cut after its first chunk: no last chunk ever comes.
  server.Get("/chunked-cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset > 0) return false;
                                       std::string part = testsupport::letterPatternBytes(30000);
                                       sink.write(part.data(), part.size());
                                       return true;
                                     });
  });
  // 1000 bytes declared, sent one every 50 ms: never silent for long, yet far below any floor.
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::string body = testsupport::letterPatternBytes(offset + 1).substr(offset);
          return sink.write(body.data(), 1);
        });
  });
  // /drip?count=N&ms=M: N bytes declared, sent one every M milliseconds: a slow link whose bytes
  // must still be handed over as they come.
  server.Get("/drip", [](const httplib::Request& req, httplib::Response& res) {
    size_t count = std::stoul(req.get_param_value("count"));
    int ms = std::stoi(req.get_param_value("ms"));
    res.set_content_provider(
        count, "application/octet-stream", [ms](size_t offset, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          std::string body = testsupport::letterPatternBytes(offset + 1).substr(offset);
          return sink.write(body.data(), 1);
        });
  });
  // The version answer in each framing, whole or cut: /framing/<how>/versions.
  static const std::string kVersions = R"({"U":"1.0.1","A":"app-2","Ba":"audio-2"})";
  server.Post("/framing/chunked/versions", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.write(kVersions.data(), 10);
      sink.write(kVersions.data() + 10, kVersions.size() - 10);
      sink.done();
      return true;
    });
  });
  server.Post("/framing/chunked-cut/versions", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset > 0)
                                         return false;  // no last chunk: the connection ends
                                       sink.write(kVersions.data(), kVersions.size() - 1);
                                       return true;
                                     });
  });
  // No length and no chunks: the answer ends with the connection, whole or cut before its end.
  for (bool whole : {true, false}) {
    server.Post(whole ? "/framing/close/versions" : "/framing/close-cut/versions",
                [whole](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(
                      "application/json", [whole](size_t offset, httplib::DataSink& sink) {
                        if (offset > 0) {
                          if (whole) sink.done();
                          return whole;
                        }
                        sink.write(kVersions.data(), kVersions.size() - (whole ? 0 : 1));
                        return true;
                      });
                });
  }
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status body", "text/plain");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tls_server <pki-dir> <ports-file>\n");
    return 2;
  }
  std::string pki = argv[1];
  silentListener();
  std::string portsFile = argv[2];
  httplib::SSLServer trustedServer((pki + "/server.pem").c_str(), (pki + "/server.key").c_str());
  httplib::Server plainServer;
  httplib::SSLServer untrustedServer((pki + "/other-server.pem").c_str(),
                                     (pki + "/other-server.key").c_str());
  if (!trustedServer.is_valid() || !untrustedServer.is_valid()) {
    std::fprintf(stderr, "tls_server: cannot load the test certificates from %s\n", pki.c_str());
    return 1;
  }
  for (httplib::Server* s : {static_cast<httplib::Server*>(&trustedServer), &plainServer,
                             static_cast<httplib::Server*>(&untrustedServer)}) {
    addRoutes(*s);
    s->set_read_timeout(60, 0);
    s->set_write_timeout(60, 0);
  }
  // Enough threads for the parts asked for at once beside the connections that earlier requests
  // keep, and kept connections that serve any number of requests (the parts' tests count the
  // connections). The library waits as long for a connection's first request as for the next
  // one on a kept connection; a Windows program's first request under Wine checks the certificate
  // chain between the handshake and the request, loading the system's stores, which on a busy
  // machine took longer than the library's 5 s (the server closed the connection, and the client
  // saw no answer). An answer without a length ends with its connection, whatever this wait.
  trustedServer.new_task_queue = [] { return new httplib::ThreadPool(64); };
  trustedServer.set_keep_alive_max_count(100000);
  trustedServer.set_keep_alive_timeout(30);
  int trustedPort = trustedServer.bind_to_any_port("127.0.0.1");
  int plainPort = plainServer.bind_to_any_port("127.0.0.1");
  int untrustedPort = untrustedServer.bind_to_any_port("127.0.0.1");
  if (trustedPort < 0 || plainPort < 0 || untrustedPort < 0) {
    std::fprintf(stderr, "tls_server: cannot bind\n");
    return 1;
  }
  // SIGTERM and SIGINT are taken by one thread with sigwait, which stops the servers outside any
  // signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::thread t1([&] { trustedServer.listen_after_bind(); });
  std::thread t2([&] { plainServer.listen_after_bind(); });
  std::thread t3([&] { untrustedServer.listen_after_bind(); });
  {
    std::string tmp = portsFile + ".tmp";
    std::ofstream out(tmp);
    out << trustedPort << " " << plainPort << " " << untrustedPort << "\n";
    out.close();
    std::rename(tmp.c_str(), portsFile.c_str());
  }
  std::thread deadline([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::fprintf(stderr, "tls_server: deadline reached, stopping\n");
    std::_Exit(1);
  });
  deadline.detach();
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopping = true;
    {
      std::lock_guard<std::mutex> lock(runsMutex);
      partsChanged.notify_all();
    }
    trustedServer.stop();
    plainServer.stop();
    untrustedServer.stop();
  });
  stopper.detach();
  t1.join();
  t2.join();
  t3.join();
  return 0;
}
