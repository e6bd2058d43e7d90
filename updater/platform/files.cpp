// What the replacement file does the same way on every system.

#include "platform/files.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quill {

namespace detail {
std::string normalisedPath(std::string prefix, std::string_view path, size_t start,
                           std::string_view separators, char separator, bool rooted) {
  std::vector<std::string_view> parts;
  size_t pos = start;
  while (pos <= path.size()) {
    size_t next = path.find_first_of(separators, pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

void removeStaleReplacements(const std::string& folder, const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return;
  // Compared in the system's own form of names (UTF-16 on Windows), as another file of the folder
  // may have a name that no narrow text holds; the prefixes are ASCII, so they convert as they are.
  std::vector<fs::path::string_type> prefixes;
  for (const std::string& name : names) prefixes.push_back(fs::path(name + ".part-").native());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path fileName = it->path().filename();
    const fs::path::string_type& file = fileName.native();
    for (const auto& prefix : prefixes) {
      if (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
          !it->is_directory(ec)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
        break;
      }
    }
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      handle_(other.handle_),
      mode_(other.mode_),
      sealed_(other.sealed_),
      full_(other.full_.load()),
      identity_(other.identity_) {
  other.temporary_.clear();
  other.handle_ = -1;
  other.sealed_ = false;
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    handle_ = other.handle_;
    mode_ = other.mode_;
    sealed_ = other.sealed_;
    full_ = other.full_.load();
    identity_ = other.identity_;
    other.temporary_.clear();
    other.handle_ = -1;
    other.sealed_ = false;
  }
  return *this;
}

ReplacementFile::~ReplacementFile() {
  discard();
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(other.handle_),
      size_(other.size_),
      full_(other.full_) {
  other.handle_ = -1;
  other.size_ = 0;
}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    size_ = other.size_;
    full_ = other.full_;
    other.handle_ = -1;
    other.size_ = 0;
  }
  return *this;
}

KeptFile::~KeptFile() {
  close();
}

Result<ReplacementFile> ReplacementFile::adopt(const std::string& target, KeptFile file) {
  if (!file.isOpen()) {
    return Result<ReplacementFile>::failure("adopt " + file.path() + ": file not open");
  }
  ReplacementFile replacement;
  replacement.target_ = target;
  replacement.temporary_ = file.path_;
  replacement.handle_ = file.handle_;
  file.handle_ = -1;
  return Result<ReplacementFile>::success(std::move(replacement));
}

void ReplacementFile::keep() {
  if (sealed_ || handle_ == -1) return;
  // Closed the way a kept file is, on either system.
  KeptFile closing;
  closing.handle_ = handle_;
  handle_ = -1;
  temporary_.clear();
}

Result<Unit> ReplacementFile::commit() {
  if (!sealed_) {
    Result<std::string> sealed = seal();
    if (!sealed.ok()) return Result<Unit>::failure(*sealed.error);
  }
  return install();
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  release();
}

FolderLock::Attempt FolderLock::take(const std::string& folder, std::chrono::milliseconds wait) {
  release();
  // Polled rather than waited for in the system: a copy waits at most for its parent's shutdown,
  // and a poll needs the same few lines on both systems.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Attempt attempt = tryTake(folder);
    if (attempt.outcome != Outcome::Busy || std::chrono::steady_clock::now() >= deadline) {
      return attempt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<KeptFile> KeptFile::open(const std::string& path) {
  return openExisting(path, true);
}

Result<KeptFile> KeptFile::openForReading(const std::string& path) {
  return openExisting(path, false);
}

}  // namespace quill
