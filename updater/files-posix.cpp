/*
 * Finds the running executable on Linux and handles paths separated by '/'. initExecutablePath
 * stores its result in exePath, which executablePath then copies out, so the first must run before
 * the second. The path functions work on text alone and never look at the disk.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files.h"

namespace quill {
namespace {
// Until the link is read, callers get this failure rather than an empty path.
Result<std::string> exePath = Result<std::string>::failure("executable path not read yet");
}

void initExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      exePath = Result<std::string>::failure(std::string("readlink /proc/self/exe: ") +
                                             std::strerror(errno));
      return;
    }
    // readlink cuts a long path silently and adds no terminator. A completely filled buffer may
    // therefore hold a cut path, so it is doubled and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      exePath = Result<std::string>::success(std::string(buf.data(), static_cast<size_t>(n)));
      return;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> executablePath() {
  return exePath;
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  std::string joined = folder.empty() ? name : folder + "/" + name;
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it: "/opt/app" with "../x" gives "/opt/x". With nothing
      // left to remove, it is dropped at the root but kept in a relative path.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace quill
