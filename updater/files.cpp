// What the replacement file does the same way on every system.

#include "files.h"

#include <string_view>
#include <utility>
#include <vector>

namespace quill {

namespace detail {
// Puts prefix, unchanged, before the cleaned elements of path from start on. Any character of
// separators splits, and separator joins. With prefix "/", start 1 and rooted set, "/a/./b/../c"
// becomes "/a/c".
std::string normalisedPath(std::string prefix, std::string_view path, size_t start,
                           std::string_view separators, char separator, bool rooted) {
  std::vector<std::string_view> parts;
  size_t pos = start;
  while (pos <= path.size()) {
    size_t next = path.find_first_of(separators, pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    // Doubled and trailing separators show up as empty parts.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A leading ".." must stay in a relative path, since it leads out of the starting folder; a
      // rooted path has nothing above its root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = std::move(prefix);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  // Returned rather than assigned: GCC 12 at -O2 reports a false -Wrestrict on out = ".".
  if (out.empty()) return std::string(".");
  return out;
}
}  // namespace detail

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      handle_(other.handle_) {
  // The source must give up the temporary file and the handle, or its destructor's discard() would
  // act on what now belongs to this object.
  other.temporary_.clear();
  other.handle_ = -1;
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    // This object's own unfinished replacement goes first, before its name and handle are
    // overwritten.
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    handle_ = other.handle_;
    other.temporary_.clear();
    other.handle_ = -1;
  }
  return *this;
}

ReplacementFile::~ReplacementFile() {
  discard();
}

}  // namespace quill
