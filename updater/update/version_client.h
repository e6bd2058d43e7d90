#pragma once
// Asking the distribution server for the latest version of each component.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "formats/components.h"
#include "net/https_client.h"
// parseVersions, the decoder of the answer.
#include "formats/versions_decoder.h"

namespace quill {

// A valid answer is about a hundred bytes: a longer one is refused as it arrives, so that no server
// can make the updater hold more.
inline constexpr uint64_t kMaxVersionsAnswer = 64 * 1024;
// The whole request, from connecting to the answer's last byte.
inline constexpr std::chrono::seconds kVersionsTimeLimit{60};

// The request body.
struct RequestVersions {
  std::string Os = "windows";
  std::string Game = "quillmere";
};

// Compact JSON, "Os" then "G": {"Os":"windows","G":"quillmere"}.
Result<std::string> marshalRequestVersions(const RequestVersions& request);

// One POST of the request to distributionOrigin + "/versions"; the answer decoded.
Result<RespQuillmereVersions> getLatestVersion();
// The same through a given client and origin (tests use their own server).
Result<RespQuillmereVersions> getLatestVersionFrom(HttpsClient& client, const std::string& origin);

// Body of the version-request task: one message on versionsChan, the record or none.
void getRespVersions();
void getRespVersionsFrom(HttpsClient& client, const std::string& origin);

}  // namespace quill
