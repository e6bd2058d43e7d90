/*
 * Blocking file helpers that retry interrupted reads and writes and report failure through errno
 * or a Result carrying its text. writeFileAtomically builds on writeAll and syncFolder.
 */
#include "posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quilldist {

std::string errnoText(int err) {
  return std::strerror(err);
}

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  // An empty folder adds no slash, so the name stays relative instead of starting at the root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write that returns 0 sets no errno; EIO gives the caller a reason, and returning avoids
      // looping forever.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

quill::Result<uint64_t> readInBlocks(int fd, const std::string& what, size_t blockSize,
                                     const std::function<void(const char*, size_t)>& onBlock) {
  using R = quill::Result<uint64_t>;
  std::vector<char> block(blockSize);
  uint64_t done = 0;
  for (;;) {
    // Reading at an explicit offset starts at byte 0 wherever the descriptor stands. blockSize
    // must not be 0, or the first read would look like the end of the file.
    ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(what + ": " + errnoText(errno));
    if (n == 0) return R::success(done);
    onBlock(block.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
}

quill::Result<quill::Unit> syncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) {
    return quill::Result<quill::Unit>::failure(folder + ": " + errnoText(errno));
  }
  return quill::Result<quill::Unit>::success({});
}

quill::Result<quill::Unit> writeFileAtomically(const std::string& path, std::string_view content,
                                               mode_t mode) {
  using R = quill::Result<quill::Unit>;
  std::string temp = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) return R::failure(path + ": " + errnoText(errno));
  // mkostemp creates the file private to its owner, so the mode is set before the rename shows it.
  // Data is flushed before the rename, and the chain stops at the first failure, leaving that
  // step's errno.
  bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) &&
            ::fsync(fd.get()) == 0 && fd.close() == 0 && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return R::failure(path + ": " + errnoText(err));
  }
  // The folder holding path: "a" gives ".", "/a" gives "/", "/d/a" gives "/d".
  auto slash = path.rfind('/');
  syncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return R::success({});
}

}  // namespace quilldist
