#include "nginx_site.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cctype>

#include <cerrno>

#include "formats/components.h"
#include "release.h"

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
  // nginx reads a parameter into a 4 KiB buffer; a release folder's path is this and some more.
  if (value.size() > 2048) {
    return quill::Result<quill::Unit>::failure(what + " " + value.substr(0, 64) +
                                               "...: longer than nginx's configuration takes");
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '$' || c == '"' || c == '\'' || c == '\\' || c == '{' ||
        c == '}' || c == ';') {
      return quill::Result<quill::Unit>::failure(
          what + " " + value + ": contains a character nginx's configuration cannot take as is");
    }
  }
  return quill::Result<quill::Unit>::success({});
}

quill::Result<quill::Unit> checkListen(const std::string& listen) {
  using R = quill::Result<quill::Unit>;
  auto bad = [&] { return R::failure("bad --listen " + listen + " (expected [ADDRESS:]PORT)"); };
  std::string address;
  std::string port = listen;
  if (auto colon = listen.rfind(':'); colon != std::string::npos) {
    address = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return bad();
  int number = std::stoi(port);
  if (number < 1 || number > 65535) return bad();
  if (address.empty()) return listen.find(':') == std::string::npos ? R::success({}) : bad();
  unsigned char buf[sizeof(in6_addr)];
  if (address.front() == '[' && address.back() == ']') {
    std::string inner = address.substr(1, address.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), buf) == 1) return R::success({});
    return bad();
  }
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) return R::success({});
  return bad();
}

bool nginxAccepts(const NginxCommand& nginx) {
  return runNginx(nginx, {"-t"}) == 0;
}

bool nginxReloads(const NginxCommand& nginx) {
  return runNginx(nginx, {"-s", "reload"}) == 0;
}

namespace {

// The configuration, with @NAME@ for what each publication fills in.
constexpr std::string_view kSiteTemplate =
    R"(# nginx site of the Quillmere distribution server, release @RELEASE_ID@.
# Written by quillmere-dist publish, which replaces it at the next release: include it in
# nginx's http block and do not edit it.
#
# Only POST /versions, GET or HEAD of the six components (their signatures and chunk
# indexes), and of each component's file (and index) at its content's address exist, compared
# on the request line as sent, before nginx decodes or merges anything, in HTTP/1.x and HTTP/2
# alike; everything else is 404.
map $request $quillmere_route {
    default "";
    "~^POST /versions HTTP/(1\.[01]|2\.0)$" versions;
    "~^(GET|HEAD) /distribution-windows/quillmere/(@NAMES@)(@SUFFIXES@) HTTP/(1\.[01]|2\.0)$" file;
    "~^(GET|HEAD) /distribution-windows/quillmere/sha256/[0-9a-f]{64}(\.chunks)? HTTP/(1\.[01]|2\.0)$" content;
}
# The names this site answers to (--server-name): a request for any other host is refused
# before anything is read, so that no cache in front can be made to fetch a file for each host
# name an attacker invents.
map $host $quillmere_host {
    hostnames;
@HOSTS@}
limit_conn_zone $binary_remote_addr zone=quillmere_per_client:10m;

server {
    listen @LISTEN@@TLS@
    server_name @SERVER_NAME@;
    server_tokens off;

    # What one client may hold: the TLS handshake and the request head within 10 s, 10 s
    # idle between requests, a head of at most 8 KiB, a body of at most 4 KiB (the real one
    # is 32 bytes), a download that takes nothing for 60 s is cut, and at most @MAX_PER_CLIENT@
    # requests at once from one address. Connections in all: worker_processes times
    # worker_connections, in nginx.conf.
    client_header_timeout 10s;
    client_body_timeout 10s;
    keepalive_timeout 10s;
    send_timeout 60s;
    client_header_buffer_size 1k;
    large_client_header_buffers 4 8k;
    client_max_body_size 4k;
    limit_conn quillmere_per_client @MAX_PER_CLIENT@;
    limit_conn_status 503;
    limit_conn_log_level warn;

    if ($quillmere_host = "") {
        return 421;
    }
    if ($quillmere_route = "") {
        return 404;
    }

    # The record is the release's versions.json, so it switches with the files, in the same
    # reload. nginx's static module answers a POST with 405: the error page serves the same file
    # as a GET, whole, without validators, to every POST /versions.
    location = /versions {
        alias "@RELEASE_DIR@/versions.json";
        types { }
        default_type application/json;
        etag off;
        if_modified_since off;
        max_ranges 0;
        error_page 405 =200 /versions;
    }

    location /distribution-windows/quillmere/ {
        root "@RELEASE_DIR@";
        disable_symlinks on from=$document_root;
        types { }
        default_type application/octet-stream;
        # The same name carries a new file in each release: a cache in front must ask again.
        add_header Cache-Control no-cache;
        # A symbolic link is refused (403) as if it were not there.
        error_page 403 = @quillmere_not_found;
    }

    # A file at its content's address never changes: any cache keeps it and answers every
    # request for it, ranges included, without asking again.
    location /distribution-windows/quillmere/sha256/ {
        alias "@CONTENT_DIR@/";
        disable_symlinks on from=$document_root;
        types { }
        default_type application/octet-stream;
        add_header Cache-Control "public, max-age=31536000, immutable";
        error_page 403 = @quillmere_not_found;
    }

    location @quillmere_not_found {
        return 404;
    }

    location / {
        return 404;
    }
}
)";

void fill(std::string& text, std::string_view name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
    at += value.size();
  }
}

// A literal for a regular expression: its dots escaped.
std::string regexLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string nginxSiteConfig(const SiteSettings& site, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& contentDir) {
  std::string names;
  for (const quill::ComponentInfo& component : quill::kComponents) {
    names += std::string(names.empty() ? "" : "|") + component.name;
  }
  std::string suffixes;
  for (const FileKindInfo& kind : kReleaseFileKinds) {
    suffixes += std::string(suffixes.empty() ? "" : "|") + regexLiteral(kind.suffix);
  }
  std::string text(kSiteTemplate);
  fill(text, "@RELEASE_ID@", releaseId);
  // "_" names no host: the site then answers any.
  std::string hosts;
  for (size_t at = 0; at < site.serverName.size();) {
    size_t end = site.serverName.find(' ', at);
    if (end == std::string::npos) end = site.serverName.size();
    std::string name = site.serverName.substr(at, end - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && name != "_") hosts += "    \"" + name + "\" ok;\n";
    at = end + 1;
  }
  fill(text, "@HOSTS@", hosts.empty() ? "    default ok;\n" : "    default \"\";\n" + hosts);
  fill(text, "@NAMES@", names);
  fill(text, "@SUFFIXES@", suffixes);
  std::string tls;
  if (!site.tls) {
    tls = ";\n    # Plain HTTP: the cache in front speaks TLS to players.";
  } else {
    tls = site.http2 ? " ssl http2;" : " ssl;";
    tls +=
        "\n    ssl_certificate \"@CERT@\";\n    ssl_certificate_key \"@KEY@\";\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;";
    if (site.http2) {
      // nginx counts each HTTP/2 stream against limit_conn: telling the client how many it may
      // open keeps it within the limit rather than answered 503.
      tls += "\n    http2_max_concurrent_streams @MAX_PER_CLIENT@;";
    } else {
      tls +=
          "\n    # HTTP/1.1 only (--no-http2); another server listening on the same address with"
          "\n    # http2 would still turn it on here.";
    }
  }
  fill(text, "@TLS@", tls);
  fill(text, "@LISTEN@", site.listen);
  fill(text, "@SERVER_NAME@", site.serverName);
  fill(text, "@CERT@", site.cert);
  fill(text, "@KEY@", site.key);
  fill(text, "@MAX_PER_CLIENT@", std::to_string(site.maxPerClient));
  fill(text, "@RELEASE_DIR@", releaseDir);
  fill(text, "@CONTENT_DIR@", contentDir);
  return text;
}

}  // namespace quilldist
