#include "dist_server.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "access_log.h"
#include "certificate.h"
#include "connections.h"
#include "listener.h"
#include "release.h"
#include "session.h"

namespace quilldist {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

// How long stop() lets connections end before the I/O threads are stopped regardless.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

}  // namespace

struct DistServer::Impl {
  Options options;
  ssl::context tls{ssl::context::tls_server};
  Connections connections{options};
  ServerContext context{options, tls, connections};

  std::mutex stopMutex;
  std::condition_variable stopWake;
  bool stopping = false;

  // Declared last: destroyed first, so that the sessions that pending handlers still own end
  // while the connections and the TLS context they use are alive.
  std::unique_ptr<net::io_context> io;
  std::optional<Listener> listener;

  quill::Result<quill::Unit> setupTls();
};

quill::Result<quill::Unit> DistServer::Impl::setupTls() {
  SSL_CTX& ctx = *tls.native_handle();
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return useCertificate(ctx, options.cert, options.key);
}

DistServer::DistServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DistServer::~DistServer() {
  stop();
}

quill::Result<int> DistServer::bind() {
  using R = quill::Result<int>;
  Impl& im = *impl_;
  Options& o = im.options;

  if (auto problem = checkReleaseFolder(o.release)) return R::failure(problem->text());

  // OpenSSL is given the socket's data through Asio, which sends with MSG_NOSIGNAL; this is only
  // a guard for anything else that writes to a socket whose peer has gone.
  ::signal(SIGPIPE, SIG_IGN);

  if (auto tls = im.setupTls(); !tls.ok()) return R::failure(*tls.error);

  if (o.threads <= 0)
    o.threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // Each connection holds a socket and, while it downloads, a file: make sure the process may open
  // that many, or serve fewer connections than asked.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t want = static_cast<rlim_t>(o.maxConnections) * 2 + 64;
    if (files.rlim_cur < want) {
      rlimit raised = files;
      raised.rlim_cur = std::min(want, files.rlim_max);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur < want) {
      int fit = static_cast<int>((files.rlim_cur - 64) / 2);
      logLine("warning: the process may open " + std::to_string(files.rlim_cur) +
              " files; serving at most " + std::to_string(fit) + " connections instead of " +
              std::to_string(o.maxConnections));
      o.maxConnections = std::max(1, fit);
    }
  }

  im.io = std::make_unique<net::io_context>(o.threads);
  im.listener.emplace(*im.io, im.context);
  auto port = im.listener->bind(o.listen, o.port);
  if (!port.ok()) return port;

  // Problems that would make every request fail are worth a word at start; they are checked
  // again on each request, since a release may be published while the server runs.
  auto versions = readReleaseVersions(o.release);
  if (auto* p = problemOf(versions)) logLine("warning: " + p->text());
  for (const quill::ComponentInfo& c : quill::kComponents) {
    auto opened = openReleaseFile(o.release, componentFileName(c));
    if (auto* p = problemOf(opened)) logLine("warning: " + p->text());
  }
  return port;
}

bool DistServer::serve() {
  Impl& im = *impl_;
  if (!im.io || !im.listener) return false;
  {
    std::lock_guard<std::mutex> lock(im.stopMutex);
    if (im.stopping) return true;
  }
  auto work = net::make_work_guard(*im.io);
  im.listener->start();
  std::vector<std::thread> threads;
  for (int i = 0; i < im.options.threads; ++i) {
    threads.emplace_back([&im] {
      for (;;) {
        try {
          im.io->run();
          return;
        } catch (const std::exception& e) {
          // Handlers report errors as values; this is only so that nothing ends the process.
          logLine(std::string("unexpected error in a connection: ") + e.what());
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(im.stopMutex);
    im.stopWake.wait(lock, [&im] { return im.stopping; });
  }
  // Stop taking connections, close the open ones (each logs what it was doing), and give them a
  // moment to end before the threads are stopped whatever is still pending.
  im.listener->close();
  im.connections.closeAll(kStopGrace);
  work.reset();
  im.io->stop();
  for (auto& t : threads) t.join();
  // What is still pending owns the last sessions: destroy it now, while everything those
  // sessions use is alive.
  im.listener.reset();
  im.io.reset();
  return true;
}

void DistServer::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.stopMutex);
    im.stopping = true;
  }
  im.stopWake.notify_all();
}

size_t DistServer::openConnections() const {
  return impl_->connections.open();
}

}  // namespace quilldist
