#pragma once
// The nginx site of a published release: the configuration that quillmere-dist publish writes
// (to be included in nginx's http block), and asking nginx to check and load it.

#include <string>
#include <vector>

#include "base/result.h"

namespace quilldist {

// What the configuration says of the origin.
struct SiteSettings {
  std::string cert;              // PEM certificate chain (an absolute path)
  std::string key;               // its private key (an absolute path)
  std::string listen = "443";    // nginx "listen" address: PORT or ADDRESS:PORT
  std::string serverName = "_";  // nginx "server_name"
  int maxPerClient = 16;         // requests in progress from one client address
  // false: plain HTTP, for an origin behind a cache that speaks TLS to players (cert and key
  // unused).
  bool tls = true;
  // The TLS listener offers HTTP/2 by ALPN: many requests in flight on one connection, which is
  // what an update built from chunks needs on a long link. Clients without it get HTTP/1.1.
  // Unused without TLS: a plain listener with http2 would speak only HTTP/2, which no cache's
  // backend connection does.
  bool http2 = true;
};

// A value that goes into the configuration between double quotes: nginx would read '$' as a
// variable and a quote or backslash as the end or an escape, so such values are refused rather
// than escaped.
quill::Result<quill::Unit> checkConfigValue(const std::string& what, const std::string& value);

// An nginx listen address that nginx takes as one: PORT, IPV4:PORT or [IPV6]:PORT, the port from
// 1 to 65535.
quill::Result<quill::Unit> checkListen(const std::string& listen);

// The whole site configuration for a published release folder, which holds versions.json (the
// record nginx answers) and distribution-windows/quillmere/ (the files), and for the site's folder
// of files at their content's address (site_folder.h). Nothing of the release's content goes into
// the configuration, so no release can break it. With a server name, other hosts get 421.
std::string nginxSiteConfig(const SiteSettings& site, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& contentDir);

// The nginx program to run and the arguments it is given before -t or -s reload (-p PREFIX,
// -c FILE).
struct NginxCommand {
  std::string program = "nginx";
  std::vector<std::string> args;
};
// nginx -t: whether nginx takes its whole configuration.
bool nginxAccepts(const NginxCommand& nginx);
// nginx -s reload: whether the running nginx was told to load it.
bool nginxReloads(const NginxCommand& nginx);

}  // namespace quilldist
