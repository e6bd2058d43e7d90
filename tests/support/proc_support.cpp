/*
 * Helpers with which tests prepare and inspect files, and classes that change something for a
 * scope and undo it in their destructors: a scratch folder, the working folder, standard output.
 * The folder classes ignore errors while undoing, so that a failed cleanup does not throw from a
 * destructor.
 */
#include "proc_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X's in place, so templ then holds the real path.
  std::string templ = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have closed the folder to writing; open it again so that it can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

WorkingFolder::WorkingFolder(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

WorkingFolder::~WorkingFolder() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

void writeScript(const std::filesystem::path& file, const std::string& body) {
  {
    // The inner block closes the stream, so the text is written out before the mode changes.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

// A missing file reads as empty, which lets callers poll for a file that another process has yet
// to write.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set explicitly, so the umask has no say in the final mode.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

void writeFile(const std::string& path, const std::string& content, std::filesystem::perms perms) {
  writeFile(path, content, static_cast<int>(perms));
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> folderNames(const ScratchDir& folder) {
  return folderNames(folder.path());
}

unsigned modeOf(const std::filesystem::path& file) {
  // lstat gives a symbolic link's own mode, not its target's. A failure gives 0.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must go to the real output, not into the capture.
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  if (tmp == nullptr) throw std::runtime_error("tmpfile failed");
  // The duplicate keeps the nameless file alive after fclose.
  file_ = ::dup(fileno(tmp));
  std::fclose(tmp);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  take();
}

std::string StdoutCapture::take() {
  // A second call returns nothing, so the destructor may follow a test's own take().
  if (saved_ < 0) return std::string();
  // Flushed while the capture is still in place, or the buffered tail would go to the real output.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  // Writing left the shared file position at the end, so this reads by explicit offset from 0.
  while ((n = ::pread(file_, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  ::close(file_);
  file_ = -1;
  return out;
}

}  // namespace testsupport
