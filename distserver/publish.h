#pragma once
// quillmere-dist publish: turns a release folder into a site that nginx serves.
//
// The site folder holds one folder per published release (releases/<id>/, never changed once
// written) and quillmere.conf, the nginx configuration of the origin, to be included in nginx's
// http block. The configuration names the current release folder and carries the version record,
// so publishing is: copy the release into a new folder, write the new configuration under a
// temporary name and rename it into place, then have nginx reload it. nginx's reload is the one
// step that switches: workers started on the new configuration serve the new release, while the
// old workers finish the downloads they have under way from the files they already opened.

#include <string>
#include <vector>

#include "result.h"

namespace quilldist {

inline constexpr const char* kSiteConfigFile = "quillmere.conf";
inline constexpr const char* kSiteReleasesFolder = "releases";

struct PublishOptions {
  std::string release;           // the release folder to publish
  std::string out;               // the site folder (made when missing)
  std::string cert;              // PEM certificate chain for nginx (made absolute)
  std::string key;               // its private key (made absolute)
  std::string listen = "443";    // nginx "listen" address: PORT or ADDRESS:PORT
  std::string serverName = "_";  // nginx "server_name"
  int keep = 3;                  // release folders kept, the new one included
  int maxPerClient = 16;         // requests in progress from one client address
  bool reload = false;           // check the configuration with nginx -t, then nginx -s reload
  std::string nginx = "nginx";   // the nginx program for --reload
  std::vector<std::string> nginxArgs;  // given before -t / -s reload (-p PREFIX, -c FILE)
};

inline constexpr const char* kPublishUsage =
    "usage: quillmere-dist publish --release DIR --out SITE --cert FILE --key FILE\n"
    "                      [--listen [ADDR:]PORT] [--server-name NAME] [--keep N]\n"
    "                      [--max-per-client N] [--reload [--nginx PROGRAM]\n"
    "                      [--nginx-prefix DIR] [--nginx-conf FILE]]\n"
    "  --release DIR        folder with versions.json, the six component .exe files and, when\n"
    "                       signed, their .exe.sig files\n"
    "  --out SITE           the site folder: releases/ and quillmere.conf (include that file\n"
    "                       in nginx's http block)\n"
    "  --cert FILE          PEM certificate chain of the origin (server certificate first)\n"
    "  --key FILE           PEM private key of that certificate\n"
    "  --listen [ADDR:]PORT nginx listen address (default 443)\n"
    "  --server-name NAME   nginx server_name (default _)\n"
    "  --keep N             published releases kept, the new one included (default 3, at\n"
    "                       least 2 so that requests begun before a reload find their files)\n"
    "  --max-per-client N   requests in progress from one client address (default 16)\n"
    "  --reload             check nginx's configuration (nginx -t) and reload it\n"
    "                       (nginx -s reload); on a failed check the previous site\n"
    "                       configuration is put back\n"
    "  --nginx PROGRAM      nginx program for --reload (default nginx)\n"
    "  --nginx-prefix DIR   passed to nginx as -p DIR\n"
    "  --nginx-conf FILE    passed to nginx as -c FILE\n";

// Reads the publish command line (args[0] is the program, args[1] "publish"). "--help" gives the
// error text "help".
quill::Result<PublishOptions> parsePublishOptions(const std::vector<std::string>& args);

struct Published {
  std::string releaseId;
  std::string releaseDir;            // absolute
  std::string config;                // absolute path of quillmere.conf
  std::vector<std::string> files;    // published file names, in the release's order
  std::vector<std::string> removed;  // old release folders removed
  std::vector<std::string> warnings;
};

// Publishes; without `reload`, nginx serves the new release from its next reload.
quill::Result<Published> publish(const PublishOptions& options);

// The version record as the text of an nginx single-quoted string: the JSON of the record with
// every '$' and '\'' written as a JSON escape (nginx would read '$' as a variable), then each
// backslash doubled for nginx.
std::string nginxVersionsLiteral(const std::string& compactJson);

// The whole site configuration for a release folder and a version record (compact JSON).
std::string nginxSiteConfig(const PublishOptions& options, const std::string& releaseDir,
                            const std::string& releaseId, const std::string& versionsJson);

// Runs the publish command; returns the exit status.
int runPublish(const std::vector<std::string>& args);

}  // namespace quilldist
