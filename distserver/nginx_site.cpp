#include "nginx_site.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "components.h"

extern char** environ;

namespace quilldist {

namespace {

// Runs a program with its arguments, its output on ours; the exit status, or -1.
int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runNginx(const NginxCommand& nginx, std::vector<std::string> tail) {
  std::vector<std::string> argv{nginx.program};
  argv.insert(argv.end(), nginx.args.begin(), nginx.args.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  return runProgram(argv);
}

}  // namespace

quill::Result<quill::Unit> checkConfigValue(const std::string& what, const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '$' || c == '"' || c == '\'' || c == '\\' || c == '{' ||
        c == '}' || c == ';') {
      return quill::Result<quill::Unit>::failure(
          what + " " + value + ": contains a character nginx's configuration cannot take as is");
    }
  }
  return quill::Result<quill::Unit>::success({});
}

bool nginxAccepts(const NginxCommand& nginx) {
  return runNginx(nginx, {"-t"}) == 0;
}

bool nginxReloads(const NginxCommand& nginx) {
  return runNginx(nginx, {"-s", "reload"}) == 0;
}

std::string nginxVersionsLiteral(const std::string& compactJson) {
  std::string out;
  for (char c : compactJson) {
    switch (c) {
      case '$':
        out += "\\\\u0024";
        break;
      case '\'':
        out += "\\\\u0027";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string nginxSiteConfig(const SiteSettings& o, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& versionsJson) {
  std::string names;
  for (const quill::ComponentInfo& component : quill::kComponents) {
    names += std::string(names.empty() ? "" : "|") + component.name;
  }
  std::string c;
  c += "# nginx site of the Quillmere distribution server, release " + releaseId + ".\n";
  c +=
      "# Written by quillmere-dist publish, which replaces it at the next release: include it in\n";
  c += "# nginx's http block and do not edit it.\n";
  c += "#\n";
  c +=
      "# Only POST /versions and GET or HEAD of the six components (and their signatures) exist,\n";
  c += "# compared on the request line as sent, before nginx decodes or merges anything;\n";
  c += "# everything else is 404.\n";
  c += "map $request $quillmere_route {\n";
  c += "    default \"\";\n";
  c += "    \"~^POST /versions HTTP/1\\.[01]$\" versions;\n";
  c += "    \"~^(GET|HEAD) /distribution-windows/quillmere/(" + names +
       ")\\.exe(\\.sig)? HTTP/1\\.[01]$\" file;\n";
  c += "}\n";
  c += "limit_conn_zone $binary_remote_addr zone=quillmere_per_client:10m;\n";
  c += "\n";
  c += "server {\n";
  c += "    listen " + o.listen + " ssl;\n";
  c += "    server_name " + o.serverName + ";\n";
  c += "    ssl_certificate \"" + o.cert + "\";\n";
  c += "    ssl_certificate_key \"" + o.key + "\";\n";
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  c += "    server_tokens off;\n";
  c += "\n";
  c += "    # What one client may hold: the TLS handshake and the request head within 10 s, 10 s\n";
  c += "    # idle between requests, a head of at most 8 KiB, a body of at most 4 KiB (the real "
       "one\n";
  c += "    # is 32 bytes), a download that takes nothing for 60 s is cut, and at most " +
       std::to_string(o.maxPerClient) + "\n";
  c += "    # requests at once from one address. Connections in all: worker_processes times\n";
  c += "    # worker_connections, in nginx.conf.\n";
  c += "    client_header_timeout 10s;\n";
  c += "    client_body_timeout 10s;\n";
  c += "    keepalive_timeout 10s;\n";
  c += "    send_timeout 60s;\n";
  c += "    client_header_buffer_size 1k;\n";
  c += "    large_client_header_buffers 4 8k;\n";
  c += "    client_max_body_size 4k;\n";
  c += "    limit_conn quillmere_per_client " + std::to_string(o.maxPerClient) + ";\n";
  c += "    limit_conn_status 503;\n";
  c += "    limit_conn_log_level warn;\n";
  c += "\n";
  c += "    if ($quillmere_route = \"\") {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "\n";
  c += "    # nginx's static module refuses POST, so the record is part of the configuration: it\n";
  c += "    # switches with the files, in the same reload.\n";
  c += "    location = /versions {\n";
  c += "        default_type application/json;\n";
  c += "        return 200 '" + nginxVersionsLiteral(versionsJson) + "';\n";
  c += "    }\n";
  c += "\n";
  c += "    location /distribution-windows/quillmere/ {\n";
  c += "        root \"" + releaseDir + "\";\n";
  c += "        disable_symlinks on from=$document_root;\n";
  c += "        types { }\n";
  c += "        default_type application/octet-stream;\n";
  c += "        # The same name carries a new file in each release: a cache in front must ask "
       "again.\n";
  c += "        add_header Cache-Control no-cache;\n";
  c += "        # A symbolic link is refused (403) as if it were not there.\n";
  c += "        error_page 403 = @quillmere_not_found;\n";
  c += "    }\n";
  c += "\n";
  c += "    location @quillmere_not_found {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "\n";
  c += "    location / {\n";
  c += "        return 404;\n";
  c += "    }\n";
  c += "}\n";
  return c;
}

}  // namespace quilldist
