#include "probe.h"

namespace quill {

// Placeholder until the version probe lands.
Result<std::string> getVersion(const std::string&) {
  return Result<std::string>::failure("command execution failed for get version");
}

RespQuillmereVersions getVersions() {
  return {};
}

}  // namespace quill
