#pragma once
// A real small file system for tests of a full disk: a tmpfs of a given size mounted on a new
// folder, unmounted and removed at the end of the scope. Mounting needs root (or CAP_SYS_ADMIN);
// where it is refused, ready() is false and why() says why.

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class SmallFileSystem {
 public:
  // `bytes` is rounded up to whole pages by the kernel.
  explicit SmallFileSystem(uint64_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ready() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The bytes still free on it, as an unprivileged writer sees them.
  uint64_t freeBytes() const;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace testsupport
