/*
 * Runs an httplib TLS server on its own thread and passes requests to dispatch(), which records
 * each one and then runs the handler stored for its method and path. The test's threads and the
 * server's share routes_, requests_ and stopped_, all guarded by mutex_. The canned handlers are
 * closures that own their content. The stalling ones sleep on stopping_ until stop() sets
 * stopped_, so stop() has to wake them before it joins the server thread.
 */
#include "test_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// httplib adds these to the request's headers itself; they never came over the wire.
bool isServerSideHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string certificateFile(TestServer::Certificate c) {
  return testPkiFile(c == TestServer::Certificate::Trusted ? "server.pem" : "other-server.pem");
}
std::string keyFile(TestServer::Certificate c) {
  return testPkiFile(c == TestServer::Certificate::Trusted ? "server.key" : "other-server.key");
}

}  // namespace

quill::HttpsOptions testClientOptions(std::chrono::seconds stallTimeout) {
  quill::HttpsOptions options;
  options.caBundle = testPkiFile("ca.pem");
  options.stallTimeout = stallTimeout;
  return options;
}

std::string testPkiFile(const std::string& name) {
  return std::string(QUILLMERE_TEST_PKI) + "/" + name;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

// The division shifts the sequence a little every 251 bytes. Byte 0 is 0, and 256 * 31 = 7936
// alone would give 0 again, but 256 / 251 adds 1, so byte 256 is 1.
char patternByte(uint64_t index) {
  // Not periodic at any power of two, so a piece landing at a wrong offset shows.
  return static_cast<char>((index * 31 + index / 251) & 0xff);
}

std::string patternBytes(uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = patternByte(i);
  return out;
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options)
    : server_(certificateFile(options.certificate).c_str(), keyFile(options.certificate).c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("test server: cannot load the certificate");
  // Clients in tests may hold a transfer while a test thread takes their progress posts.
  server_.set_write_timeout(60, 0);
  Handler all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // One catch-all pattern per method leaves the matching to dispatch(), so route() can change the
  // table under mutex_ while the server runs.
  server_.Get(".*", all);
  server_.Post(".*", all);
  server_.Put(".*", all);
  server_.Patch(".*", all);
  server_.Delete(".*", all);
  server_.Options(".*", all);
  // A fixed port may still be held by connections in TIME_WAIT that another server on it closed
  // first (nginx in the tests closes idle kept-alive connections); only SO_REUSEADDR lets the port
  // be bound again at once.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options.port == 0) {
    port_ = server_.bind_to_any_port(options.bindHost);
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind an ephemeral port");
  } else {
    if (!server_.bind_to_port(options.bindHost, options.port)) {
      throw std::runtime_error("test server: port " + std::to_string(options.port) +
                               " is taken: " + std::strerror(errno));
    }
    port_ = options.port;
  }
  // The port is bound before the thread starts, so a bind failure throws to the constructor's
  // caller and port_ is already known. The wait below holds the constructor back until the server
  // is running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  stop();
}

std::string TestServer::origin() const {
  return "https://localhost:" + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const {
  return origin() + std::string(path);
}

void TestServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so the caller can read it while more requests arrive.
  return requests_;
}

void TestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void TestServer::stop() {
  {
    // Setting the flag under the mutex means a handler in waitForStop() cannot miss the wake-up
    // between its check and its sleep. The lock is released before the join, because running
    // handlers need it to finish. A second call returns here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::waitForStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded so that a test that forgets to stop cannot hang for ever.
  stopping_.wait_for(lock, std::chrono::seconds(300), [this] { return stopped_; });
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen{req.method, req.path, {}, req.body};
  for (const auto& [name, value] : req.headers) {
    if (!isServerSideHeader(name)) seen.headers.emplace_back(name, value);
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(seen));
    auto it = routes_.find({req.method, req.path});
    // The handler is copied out and run after the lock is released. A stalling handler takes the
    // same mutex in waitForStop(), and the copy stays valid if route() replaces the entry
    // meanwhile.
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no route", "text/plain");
  }
}

Handler TestServer::reply(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](
             const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  };
}

Handler TestServer::replyChunked(std::string body, size_t piece) {
  return [body = std::move(body), piece](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, piece](size_t offset, httplib::DataSink& sink) {
                                       // httplib calls this again with the offset reached so far.
                                       // A body of 2500 bytes with piece 1000 goes out as 1000,
                                       // 1000 and 500, and the call at offset 2500 ends it. piece
                                       // must be above 0, or the offset never moves.
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       size_t n = std::min(piece, body.size() - offset);
                                       return sink.write(body.data() + offset, n);
                                     });
  };
}

Handler TestServer::replyPattern(uint64_t size) {
  return [size](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[65536];
                               // length is what is still to be sent, so a size of 100000 goes out
                               // as 65536 and then 34464 bytes. Each byte is computed from its
                               // absolute position, which keeps the pattern unbroken across
                               // blocks.
                               size_t n = std::min(length, sizeof buf);
                               for (size_t i = 0; i < n; ++i) buf[i] = patternByte(offset + i);
                               return sink.write(buf, n);
                             });
  };
}

Handler TestServer::replyCut(std::string body, size_t sentBeforeCut) {
  return [body = std::move(body), sentBeforeCut](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The full length is declared but the provider gives up early: with 10 bytes and a cut at 4,
    // the call at offset 0 writes 4 bytes and the call at offset 4 fails. sentBeforeCut must be
    // below body.size() for a cut to happen; 0 sends no body at all.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, sentBeforeCut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= sentBeforeCut) return false;  // closes the connection
                               return sink.write(body.data() + offset, sentBeforeCut - offset);
                             });
  };
}

Handler TestServer::redirect(std::string location, int status) {
  return [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, status);
  };
}

Handler TestServer::stallBeforeHead() {
  // The handler waits on the server that made it, so it belongs in that server's routes and must
  // not outlive it.
  return [this](const httplib::Request&, httplib::Response& res) {
    waitForStop();
    res.status = 500;
  };
}

Handler TestServer::stallAfter(std::string prefix, uint64_t declaredLength) {
  return [this, prefix = std::move(prefix), declaredLength](const httplib::Request&,
                                                            httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(declaredLength, "application/octet-stream",
                             [this, prefix](size_t offset, size_t, httplib::DataSink& sink) {
                               // A write may be followed by another call at a later offset, so the
                               // rest of prefix goes first and the stall starts after it. prefix
                               // must be shorter than declaredLength, or the response is complete
                               // before the stall is reached.
                               if (offset < prefix.size()) {
                                 return sink.write(prefix.data() + offset, prefix.size() - offset);
                               }
                               waitForStop();
                               return false;
                             });
  };
}

}  // namespace testsupport
