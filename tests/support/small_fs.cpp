/*
 * Makes a folder with a unique name, mounts a tmpfs on it and undoes both in the destructor. A
 * failed mkdtemp or mount puts its reason in why_ and ends the constructor early; path_ and
 * mounted_ then tell the destructor how much there is to undo.
 */
#include "small_fs.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace testsupport {

SmallFileSystem::SmallFileSystem(uint64_t bytes) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillmere-smallfs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  path_ = pattern;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("quillmere-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts even while a file there is still open, which frees the folder for the
  // removal below.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

uint64_t SmallFileSystem::freeBytes() const {
  struct statvfs st {};
  if (::statvfs(path_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace testsupport
