/*
 * Writes a whole nginx configuration under the test's folder and runs nginx on it as a child
 * process. The constructor only starts it, so ready() has to succeed before a test sends requests.
 * wait() marks the master as ended, after which signal() and the destructor leave its pid alone.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ports.h"
#include "proc_support.h"
#include "test_server.h"

namespace testsupport {

namespace fs = std::filesystem;

std::string nginxProgram() {
  // An ordinary user's PATH often lacks the sbin folders, so the usual places are tried first.
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "nginx";
}

Nginx::Nginx(const fs::path& prefix, const std::string& siteConfig, int port, int workers,
             const std::string& httpDirectives)
    : prefix_(prefix), port_(port) {
  fs::create_directories(prefix_ / "temp");
  config_ = (prefix_ / "nginx.conf").string();
  std::string p = prefix_.string();
  std::string c;
  // In the foreground the master stays the process that Child started, so its pid takes the
  // signals and its children are the workers.
  c += "daemon off;\n";
  c += "master_process on;\n";
  c += "worker_processes " + std::to_string(workers) + ";\n";
  c += "pid " + p + "/nginx.pid;\n";
  c += "error_log " + p + "/error.log info;\n";
  // As root, the workers take another user, as a packaged nginx's do.
  if (geteuid() == 0) c += "user nobody nogroup;\n";
  c += "events { worker_connections 1024; }\n";
  c += "http {\n";
  // The request line as it came ($request_method says GET for the POST /versions that the site
  // answers through an error page).
  c += "  log_format quillmere '$request $status $body_bytes_sent';\n";
  c += "  access_log " + p + "/access.log quillmere;\n";
  // nginx makes each of these folders itself but not their parent, which is why temp is created
  // above.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += "  " + std::string(t) + "_temp_path " + p + "/temp/" + t + ";\n";
  }
  c += "  sendfile on;\n";
  if (!httpDirectives.empty()) c += "  " + httpDirectives + "\n";
  c += "  include " + siteConfig + ";\n";
  c += "}\n";
  writeFile(config_, c);
  // With -e, messages from before the configuration is read also land in the test's error log.
  master_ = std::make_unique<Child>(std::vector<std::string>{nginxProgram(), "-p", p + "/", "-c",
                                                             config_, "-e", p + "/error.log"});
}

Nginx::~Nginx() {
  if (!ended_) {
    // Listed before the signal: once the master is dead, its workers have another parent and can't
    // be found through it.
    std::vector<pid_t> left = workers();
    signal(SIGTERM);
    auto exit = master_->wait(std::chrono::seconds(10));
    // A master killed at the bound leaves its workers behind; they must not outlive the test.
    if (exit.timedOut) {
      for (pid_t w : left) kill(w, SIGKILL);
    }
  }
}

bool Nginx::ready(std::chrono::milliseconds bound) {
  return eventually(
             [&] {
               // A master that is gone ends the wait early; the check after the wait turns that
               // case into false.
               if (kill(master_->pid(), 0) != 0) return true;
               bool up = acceptsOnLoopback(port_);
               // The master listens before it starts its workers, so an accepted connection alone
               // does not prove that one is running.
               return up && !workers().empty();
             },
             bound) &&
         kill(master_->pid(), 0) == 0;
}

std::vector<std::string> Nginx::publishArguments() const {
  return {"--reload",     "--nginx", nginxProgram(), "--nginx-prefix", prefix_.string() + "/",
          "--nginx-conf", config_};
}

pid_t Nginx::pid() const {
  return master_->pid();
}

void Nginx::signal(int sig) {
  if (!ended_) master_->signal(sig);
}

ChildExit Nginx::wait(std::chrono::milliseconds bound) {
  ChildExit exit = master_->wait(bound);
  // Set on a timeout too, so the destructor neither signals nor waits a second time.
  ended_ = true;
  return exit;
}

std::vector<pid_t> Nginx::workers() const {
  return childrenOf(master_->pid());
}

std::string Nginx::errorLog() const {
  return readFile(prefix_ / "error.log");
}

std::string Nginx::accessLog(bool withProtocol) const {
  std::string log = readFile(prefix_ / "access.log");
  if (withProtocol) return log;
  std::string lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    // "METHOD TARGET PROTOCOL STATUS BYTES": the protocol goes.
    if (auto protocol = line.rfind(" HTTP/"); protocol != std::string::npos) {
      // For "GET /a HTTP/1.1 200 5", protocol is the space before HTTP and next the one before
      // 200, which leaves "GET /a 200 5".
      auto next = line.find(' ', protocol + 1);
      line.erase(protocol, next == std::string::npos ? std::string::npos : next - protocol);
    }
    lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

}  // namespace testsupport
