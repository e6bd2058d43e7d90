#pragma once
// The nginx site of a published release: the configuration that quillmere-dist publish writes
// (to be included in nginx's http block), and asking nginx to check and load it.

#include <string>
#include <vector>

#include "result.h"

namespace quilldist {

// What the configuration says of the origin.
struct SiteSettings {
  std::string cert;              // PEM certificate chain (an absolute path)
  std::string key;               // its private key (an absolute path)
  std::string listen = "443";    // nginx "listen" address: PORT or ADDRESS:PORT
  std::string serverName = "_";  // nginx "server_name"
  int maxPerClient = 16;         // requests in progress from one client address
};

// A value that goes into the configuration between double quotes: nginx would read '$' as a
// variable and a quote or backslash as the end or an escape, so such values are refused rather
// than escaped.
quill::Result<quill::Unit> checkConfigValue(const std::string& what, const std::string& value);

// The version record as the text of an nginx single-quoted string: the JSON of the record with
// every '$' and '\'' written as a JSON escape (nginx would read '$' as a variable), then each
// backslash doubled for nginx.
std::string nginxVersionsLiteral(const std::string& compactJson);

// The whole site configuration for a release folder and a version record (compact JSON).
std::string nginxSiteConfig(const SiteSettings& site, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& versionsJson);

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
