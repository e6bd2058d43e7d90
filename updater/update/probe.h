#pragma once
// Learning the local version of each component by running it with "--version".

#include <chrono>
#include <string>

#include "base/result.h"
#include "formats/components.h"

namespace quill {

// A probe still running after this long is killed and counts as failed: a component that ignores
// "--version" and starts up normally would otherwise hold the main thread, and the window, for as
// long as it runs.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10'000};

// Runs the program at path with the single argument "--version" (standard input and error on the
// null device) and returns what it printed on standard output, trailing carriage returns and line
// feeds removed; fails on a failed start, a non-zero exit or the time limit, with the cause.
Result<std::string> queryVersion(const std::string& path, std::chrono::milliseconds timeLimit);

// Runs "./" + file with the single argument "--version" in the working folder and returns what it
// printed on standard output, trailing carriage returns and line feeds removed. A failed start, a
// non-zero exit or the time limit writes the cause on standard output and fails.
Result<std::string> getVersion(const std::string& file,
                               std::chrono::milliseconds timeLimit = kProbeTimeLimit);

// The six probes, one after the other in field order; a failed probe leaves its field empty.
RespQuillmereVersions getVersions(std::chrono::milliseconds timeLimit = kProbeTimeLimit);

}  // namespace quill
