#pragma once
// Learning the local version of each component by running it with "--version".

#include <string>

#include "components.h"
#include "result.h"

namespace quill {

// Runs "./" + file with the single argument "--version" in the working folder and returns what it
// printed on standard output, trailing carriage returns and line feeds removed.
Result<std::string> getVersion(const std::string& file);

// The six probes, one after the other in field order; a failed probe leaves its field empty.
RespQuillmereVersions getVersions();

}  // namespace quill
