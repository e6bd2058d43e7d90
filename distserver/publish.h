#pragma once
// quillmere-dist publish: turns a release folder into a site that nginx serves.
//
// The site folder (site_folder.h) holds one folder per published release, never changed once
// written, and quillmere.conf, the nginx configuration of the origin (nginx_site.h). The
// configuration names the current release folder, whose versions.json is the record nginx
// answers, so publishing is: copy the release into a new folder (with a chunk index of each
// component made from its copy, and a record that announces them), write the new configuration
// under a temporary name and rename it into place, then have nginx reload it. nginx's reload is the
// one step that switches: workers started on the new configuration serve the new release, while the
// old workers finish the downloads they have under way from the files they already opened.

#include <string>
#include <vector>

#include "base/result.h"
#include "file_progress.h"
#include "nginx_site.h"

namespace quilldist {

struct PublishOptions {
  std::string release;  // the release folder to publish
  std::string out;      // the site folder (made when missing)
  SiteSettings site;    // cert and key are made absolute
  int keep = 3;         // release folders kept, the new one included
  bool reload = false;  // check the configuration with nginx -t, then nginx -s reload
  NginxCommand nginx;   // for --reload
  bool quiet = false;   // nothing printed on success
};

struct Published {
  std::string releaseId;
  std::string releaseDir;            // absolute
  std::string config;                // absolute path of quillmere.conf
  std::vector<std::string> files;    // published file names, in the release's order
  std::vector<std::string> removed;  // old release folders removed
  std::vector<std::string> warnings;
};

// Publishes; without `reload`, nginx serves the new release from its next reload. Each file
// copied and each component indexed is told to progress when given.
quill::Result<Published> publish(const PublishOptions& options, FileProgress* progress = nullptr);

}  // namespace quilldist
