#pragma once
// Files and paths that differ between systems.

#include <string>

#include "result.h"

namespace quill {

// Reads the full path of the running executable. Called once at start-up, before anything can
// replace the executable's file (on Linux a replaced executable's own link reads "... (deleted)").
void initExecutablePath();
// The path read by initExecutablePath, or the system's error text from that reading.
Result<std::string> executablePath();

// The folder of a path: the path without its last element.
std::string folderOf(const std::string& path);
// The folder joined with a file name by the system's separator, normalised (no doubled separators,
// no "." or ".." elements).
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace quill
