#include "version_client.h"

#include "state.h"

namespace quill {

// Placeholder until the version client lands.
Result<RespQuillmereVersions> getLatestVersion() {
  return Result<RespQuillmereVersions>::failure("todo");
}
void getRespVersions() {
  versionsChan.send(std::nullopt);
}

}  // namespace quill
