/*
 * Builds the configuration texts for a cache and the TLS site in front of it, and runs varnishd on
 * them for one test. The ports tie the pieces together: the edge site proxies to the cache port,
 * and the VCL sends misses to the origin port. The constructor clears what an earlier run left on
 * the same port, writes the VCL and starts the process without waiting, so ready() must succeed
 * before a test sends requests. The pid file and VCL file share the working folder's path as their
 * prefix, which lets a later run find them from the port alone.
 */
#include "varnish.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "nginx.h"
#include "ports.h"
#include "proc_support.h"
#include "test_server.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Ended, even if not reaped yet (a VCL that does not compile ends varnishd at once).
bool ended(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in brackets may itself contain a bracket, so the last one is sought; the
  // state letter follows two characters on. In "4711 (varnishd) Z 1" the bracket is at 14 and the
  // Z at 16. Text without a bracket, such as an empty one, counts as ended.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

void killWithChildren(pid_t pid) {
  // Listed before the kill, since orphaned children get another parent and could no longer be
  // found through this pid.
  std::vector<pid_t> children = childrenOf(pid);
  kill(pid, SIGKILL);
  for (pid_t c : children) kill(c, SIGKILL);
}

std::string repositoryVcl() {
  return readFile(fs::path(QUILLMERE_SOURCE_DIR) / "distserver/varnish/quillmere.vcl");
}

}  // namespace

// The numbers can be read here because the reservations are declared before them in the struct,
// and members are initialised in that order.
CdnPorts::CdnPorts()
    : edge(edgeReservation.number()),
      cache(cacheReservation.number()),
      origin(originReservation.number()) {}

std::string varnishProgram() {
  for (const char* p : {"/usr/sbin/varnishd", "/usr/local/sbin/varnishd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "varnishd";
}

std::string cacheVcl(int originPort) {
  std::string vcl = repositoryVcl();
  const std::string port = ".port = \"8080\";";
  auto at = vcl.find(port);
  // A VCL whose backend moved elsewhere would be tested against the wrong origin: fail loudly.
  if (at == std::string::npos) return "no backend port in distserver/varnish/quillmere.vcl";
  vcl.replace(at, port.size(), ".port = \"" + std::to_string(originPort) + "\";");
  // The host it serves: the name the test's updaters are given.
  const std::string host = "\"dist.example.com\"";
  size_t hosts = 0;
  // The search resumes at the replacement itself, so the loop ends only because kCdnHost in quotes
  // does not contain the name being replaced.
  for (at = vcl.find(host); at != std::string::npos; at = vcl.find(host, at)) {
    vcl.replace(at, host.size(), "\"" + std::string(kCdnHost) + "\"");
    ++hosts;
  }
  if (hosts == 0) return "no host name in distserver/varnish/quillmere.vcl";
  return vcl;
}

std::string builtinVcl(int originPort) {
  return "vcl 4.1;\nbackend origin { .host = \"127.0.0.1\"; .port = \"" +
         std::to_string(originPort) + "\"; }\n";
}

std::string edgeSiteConfig(int edgePort, int cachePort) {
  const std::string port = std::to_string(edgePort);
  // The port in the upstream name keeps two such sites apart within one nginx. Reusing connections
  // to the cache needs both HTTP/1.1 and the emptied Connection header, and $http_host hands on
  // the client's Host instead of the upstream's name.
  return "upstream quillmere_cache_" + port +
         " {\n    server 127.0.0.1:" + std::to_string(cachePort) +
         ";\n    keepalive 16;\n}\n"
         "server {\n"
         "    listen 127.0.0.1:" +
         port +
         " ssl;\n"
         "    ssl_certificate \"" +
         testPkiFile("server.pem") + "\";\n    ssl_certificate_key \"" + testPkiFile("server.key") +
         "\";\n"
         "    location / {\n"
         "        proxy_pass http://quillmere_cache_" +
         port +
         ";\n"
         "        proxy_http_version 1.1;\n"
         "        proxy_set_header Connection \"\";\n"
         "        proxy_set_header Host $http_host;\n"
         "    }\n"
         "}\n";
}

Varnish::Varnish(const std::string& vcl, int port, std::vector<std::string> params)
    : workdir_(fs::temp_directory_path() / ("quillmere-varnish-" + std::to_string(port))),
      pidFile_(workdir_.string() + ".pid"),
      port_(port) {
  // A varnishd left by a test process that died holds the port and the working folder.
  std::string left = readFile(pidFile_);
  if (!left.empty()) {
    pid_t pid = static_cast<pid_t>(std::atoi(left.c_str()));
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The pid may since have gone to another process, so its command line must name both varnishd
    // and this working folder. A pid of 0 must not reach kill, where it means the caller's own
    // process group.
    if (pid > 0 && cmdline.find("varnishd") != std::string::npos &&
        cmdline.find(workdir_.string()) != std::string::npos) {
      killWithChildren(pid);
      eventually([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
    }
  }
  std::error_code ec;
  fs::remove_all(workdir_, ec);
  fs::remove(pidFile_, ec);
  fs::create_directories(workdir_);
  const fs::path vclFile = workdir_.string() + ".vcl";
  writeFile(vclFile, vcl);
  std::vector<std::string> argv{varnishProgram(),
                                "-F",
                                "-n",
                                workdir_.string(),
                                "-P",
                                pidFile_.string(),
                                "-a",
                                "127.0.0.1:" + std::to_string(port),
                                "-T",
                                "none",
                                "-f",
                                vclFile.string(),
                                "-s",
                                "malloc,256m"};
  argv.insert(argv.end(), params.begin(), params.end());
  manager_ = std::make_unique<Child>(argv);
}

Varnish::~Varnish() {
  // Taken while the manager still runs, as in killWithChildren; after the wait its children could
  // not be looked up.
  std::vector<pid_t> children = childrenOf(manager_->pid());
  manager_->signal(SIGTERM);
  auto exit = manager_->wait(std::chrono::seconds(20));
  if (exit.timedOut) {
    for (pid_t c : children) kill(c, SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(workdir_, ec);
  fs::remove(pidFile_, ec);
  fs::remove(workdir_.string() + ".vcl", ec);
}

bool Varnish::ready(std::chrono::milliseconds bound) {
  // The cache process starts after the listening socket is open: wait for it too, so that
  // nothing is refused by a cache still starting.
  return eventually(
             [&] {
               // True here only stops the polling; the check after it turns the result into false.
               // A VCL that does not compile thus fails at once instead of using up the bound.
               if (ended(manager_->pid())) return true;
               if (manager_->out().find("Child launched OK") == std::string::npos &&
                   manager_->err().find("Child launched OK") == std::string::npos) {
                 return false;
               }
               return acceptsOnLoopback(port_);
             },
             bound) &&
         !ended(manager_->pid());
}

std::string Varnish::log() const {
  return manager_->out() + manager_->err();
}

}  // namespace testsupport
