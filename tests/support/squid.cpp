#include "squid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ports.h"
#include "proc_support.h"

namespace testsupport {

namespace fs = std::filesystem;

Squid::Squid(const fs::path& folder, int port, Access access) : folder_(folder), port_(port) {
  fs::create_directories(folder_);
  // As root, squid takes its own user (proxy), which writes the logs and the pid file here.
  fs::permissions(folder_, fs::perms::all);
  const std::string f = folder_.string();
  std::string c;
  c += "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
  c += "pid_filename " + f + "/squid.pid\n";
  c += "cache_log " + f + "/cache.log\n";
  c += "access_log stdio:" + f + "/access.log\n";
  c += "cache_store_log none\n";
  c += "coredump_dir " + f + "\n";
  c += "netdb_filename none\n";
  c += "pinger_enable off\n";
  c += "cache deny all\n";
  c += "cache_mem 1 MB\n";
  c += "shutdown_lifetime 0 seconds\n";
  // Names from this file only: a name server on loopback's port 53, where none listens, answers
  // nothing else at once.
  c += "hosts_file " + f + "/hosts\n";
  c += "dns_nameservers 127.0.0.1\n";
  switch (access) {
    case Access::Tunnel:
      break;
    case Access::AskLogin:
      // No client of the program's sends credentials, so the helper is never asked.
      c += "auth_param basic program /usr/lib/squid/basic_fake_auth\n";
      c += "auth_param basic children 1 startup=0\n";
      c += "acl login proxy_auth REQUIRED\n";
      c += "http_access deny !login\n";
      break;
    case Access::RefuseTunnel:
      c += "http_access deny CONNECT\n";
      break;
  }
  c += "http_access allow CONNECT localhost\n";
  c += "http_access deny all\n";
  writeFile(f + "/squid.conf", c);
  writeFile(f + "/hosts", std::string("127.0.0.1 ") + kProxiedHost + "\n");
  squid_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", f + "/squid.conf"});
}

Squid::~Squid() {
  squid_->signal(SIGTERM);
  // Killed at the bound.
  squid_->wait(std::chrono::seconds(10));
}

bool Squid::ready(std::chrono::milliseconds bound) {
  return eventually(
             [&] {
               if (kill(squid_->pid(), 0) != 0) return true;
               return acceptsOnLoopback(port_);
             },
             bound) &&
         kill(squid_->pid(), 0) == 0;
}

std::string Squid::url() const {
  return "http://" + address();
}

std::string Squid::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string Squid::accessLog() const {
  return readFile(folder_ / "access.log");
}

std::string Squid::cacheLog() const {
  return readFile(folder_ / "cache.log") + squid_->err();
}

}  // namespace testsupport
