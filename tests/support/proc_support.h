#pragma once
// Helpers for tests that run real child processes: a scratch folder, a working-folder switch,
// small shell scripts and a capture of this process's standard output.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A new empty folder, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes a folder the working folder for the scope, then restores the previous one.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Writes an executable /bin/sh script with that body.
void writeScript(const std::filesystem::path& file, const std::string& body);
// Copies a file and makes the copy executable.
void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);
// The whole file, or the empty text when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Writes the whole file anew, then gives it that mode.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
void writeFile(const std::string& path, const std::string& content, std::filesystem::perms perms);
// The names in a folder, sorted.
std::vector<std::string> folderNames(const std::filesystem::path& folder);
std::vector<std::string> folderNames(const ScratchDir& folder);
// A file's permission bits (and set-id and sticky bits), of the link itself for a link.
unsigned modeOf(const std::filesystem::path& file);
// Quotes a text for /bin/sh.
std::string shellQuote(const std::string& text);

// Sends this process's standard output (file descriptor 1, stdio flushed) to a temporary file
// until take() or the end of the scope. Nothing else may print meanwhile (gtest reports
// failures on standard output, so check results after take()).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores standard output and returns what was written.
  std::string take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace testsupport
