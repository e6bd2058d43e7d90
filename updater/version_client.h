#pragma once
// Asking the distribution server for the latest version of each component.

#include "components.h"
#include "result.h"

namespace quill {

// The request body.
struct RequestVersions {
  std::string Os = "windows";
  std::string Game = "quillmere";
};

// One POST of the request to distributionOrigin + "/versions"; the answer decoded.
Result<RespQuillmereVersions> getLatestVersion();

// Body of the version-request task: one message on versionsChan, the record or none.
void getRespVersions();

}  // namespace quill
