#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/files.h"

namespace quill {
namespace {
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

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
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
  return detail::normalisedPath(absolute ? "/" : "", joined, 0, "/", '/', absolute);
}

}  // namespace quill

// Replacing a file in one step.

namespace quill {
namespace {

std::string systemError(const char* operation, const std::string& path) {
  return std::string(operation) + " " + path + ": " + std::strerror(errno);
}

bool isLackOfSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// Gives an unnamed file (O_TMPFILE) the name `name`.
bool linkUnnamed(int fd, const std::string& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  // Without the right to link by descriptor, through its /proc entry.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

Result<uint64_t> freeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return Result<uint64_t>::failure(systemError("statvfs", folder));
  }
  return Result<uint64_t>::success(static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
}

Result<uint64_t> driveSize(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return Result<uint64_t>::failure(systemError("statvfs", folder));
  }
  return Result<uint64_t>::success(static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
}

bool removeKeptFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

Result<KeptFile> KeptFile::create(const std::string& path) {
  KeptFile file;
  file.path_ = path;
  // A new file, never one that a link or another name leads to.
  removeKeptFile(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Result<KeptFile>::failure(systemError("create", path));
  file.handle_ = fd;
  return Result<KeptFile>::success(std::move(file));
}

Result<KeptFile> KeptFile::openExisting(const std::string& path, bool forWriting) {
  KeptFile file;
  file.path_ = path;
  // Not through a link, and without waiting on a pipe.
  int fd =
      ::open(path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Result<KeptFile>::failure(systemError("open", path));
  file.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Result<KeptFile>::failure(systemError("stat", path));
  if (!S_ISREG(st.st_mode) || (forWriting && st.st_nlink != 1)) {
    return Result<KeptFile>::failure(
        "open " + path + (forWriting ? ": not a regular file of its own" : ": not a regular file"));
  }
  file.size_ = static_cast<uint64_t>(st.st_size);
  return Result<KeptFile>::success(std::move(file));
}

Result<size_t> KeptFile::read(uint64_t offset, char* buffer, size_t size) {
  if (handle_ < 0) return Result<size_t>::failure("read " + path_ + ": file not open");
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return Result<size_t>::success(static_cast<size_t>(n));
    if (errno != EINTR) return Result<size_t>::failure(systemError("read", path_));
  }
}

Result<Unit> KeptFile::truncate(uint64_t size) {
  if (handle_ < 0) return Result<Unit>::failure("truncate " + path_ + ": file not open");
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
    return Result<Unit>::failure(systemError("truncate", path_));
  }
  size_ = size;
  return Result<Unit>::success({});
}

Result<Unit> KeptFile::append(const char* data, size_t size) {
  if (handle_ < 0) return Result<Unit>::failure("write " + path_ + ": file not open");
  while (size > 0) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      full_ = isLackOfSpace(errno);
      return Result<Unit>::failure(systemError("write", path_));
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return Result<Unit>::success({});
}

void KeptFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<ReplacementFile> ReplacementFile::create(const std::string& target, FileMode mode) {
  ReplacementFile file;
  file.target_ = target;
  file.mode_ = mode;
  // Not inherited by the processes that the program starts (the restart among them).
  // An unnamed file in the target's folder vanishes by itself if the process ends before
  // commit() (the window closed during a download), so nothing is ever left behind.
  int fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file.handle_ = fd;
    return Result<ReplacementFile>::success(std::move(file));
  }
  // File systems without unnamed files get a named one, removed on every way out but an abrupt
  // end of the process.
  std::string name = target + ".part-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Result<ReplacementFile>::failure(systemError("create", name));
  file.temporary_ = name;
  file.handle_ = fd;
  return Result<ReplacementFile>::success(std::move(file));
}

std::string ReplacementFile::describe() const {
  return temporary_.empty() ? target_ + ".part" : temporary_;
}

Result<Unit> ReplacementFile::write(const char* data, size_t size) {
  if (handle_ < 0) return Result<Unit>::failure("write " + describe() + ": file not open");
  int fd = static_cast<int>(handle_);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      full_ = isLackOfSpace(errno);
      return Result<Unit>::failure(systemError("write", describe()));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Result<Unit>::success({});
}

Result<Unit> ReplacementFile::writeAt(uint64_t offset, const char* data, size_t size) {
  if (handle_ < 0) return Result<Unit>::failure("write " + describe() + ": file not open");
  while (size > 0) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      full_ = isLackOfSpace(errno);
      return Result<Unit>::failure(systemError("write", describe()));
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Result<Unit>::success({});
}

Result<size_t> ReplacementFile::readAt(uint64_t offset, char* buffer, size_t size) {
  if (handle_ < 0) return Result<size_t>::failure("read " + describe() + ": file not open");
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return Result<size_t>::success(static_cast<size_t>(n));
    if (errno != EINTR) return Result<size_t>::failure(systemError("read", describe()));
  }
}

Result<KeptFile> ReplacementFile::reader() const {
  if (handle_ < 0) return Result<KeptFile>::failure("read " + describe() + ": file not open");
  const int fd = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Result<KeptFile>::failure(systemError("dup", describe()));
  KeptFile file;
  file.path_ = describe();
  file.handle_ = fd;
  return Result<KeptFile>::success(std::move(file));
}

Result<Unit> ReplacementFile::flush() {
  if (handle_ < 0) return Result<Unit>::failure("sync " + describe() + ": file not open");
  if (::fdatasync(static_cast<int>(handle_)) != 0) {
    full_ = isLackOfSpace(errno);
    return Result<Unit>::failure(systemError("sync", describe()));
  }
  return Result<Unit>::success({});
}

Result<std::string> ReplacementFile::seal() {
  if (handle_ < 0) return Result<std::string>::failure("seal " + describe() + ": file not open");
  int fd = static_cast<int>(handle_);
  auto fail = [this](const char* operation, const std::string& path) {
    auto failure = Result<std::string>::failure(systemError(operation, path));
    discard();
    return failure;
  };
  // 0600 would leave a component that cannot be probed or started; data stays 0600.
  if (mode_ == FileMode::Executable && ::fchmod(fd, 0700) != 0) return fail("chmod", describe());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", describe());
  identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (::fsync(fd) != 0) {
    // Some file systems find the room for delayed writes only now.
    full_ = isLackOfSpace(errno);
    return fail("sync", describe());
  }
  if (temporary_.empty()) {
    // A name beside the target, to run it and for the rename that replaces the target in one step.
    std::minstd_rand rng(std::random_device{}());
    for (int attempt = 0;; ++attempt) {
      std::string name = target_ + ".part-" + std::to_string(rng());
      if (linkUnnamed(fd, name)) {
        temporary_ = name;
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail("link", name);
    }
  }
  // Closed, also because a file still open for writing cannot be run (ETXTBSY).
  handle_ = -1;
  if (::close(fd) != 0) return fail("close", describe());
  sealed_ = true;
  return Result<std::string>::success(temporary_);
}

Result<Unit> ReplacementFile::install() {
  // Whatever has the temporary name now must be the file written and sealed here: a name that
  // another process can reach (a kept partial's) is checked just before it moves.
  struct stat st {};
  if (::lstat(temporary_.c_str(), &st) != 0 ||
      std::array<uint64_t, 2>{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} !=
          identity_) {
    auto failure = Result<Unit>::failure("rename " + temporary_ + " " + target_ +
                                         ": the file under that name is not the one written");
    // Not ours to remove.
    temporary_.clear();
    discard();
    return failure;
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    auto failure = Result<Unit>::failure(systemError("rename", temporary_ + " " + target_));
    discard();
    return failure;
  }
  temporary_.clear();
  sealed_ = false;
  // The rename itself reaches the disk with the folder. The file is in place either way, and some
  // file systems refuse to sync a folder, so a failure here changes nothing.
  int folder = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return Result<Unit>::success({});
}

void ReplacementFile::discard() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  sealed_ = false;
}

FolderLock::Attempt FolderLock::tryTake(const std::string& folder) {
  // The folder itself, so that taking the hold writes nothing in it; flock's lock belongs to this
  // open description, so two takes in one process exclude each other too.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {Outcome::Failed, systemError("open", folder)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return {Outcome::Busy, {}};
    errno = error;
    return {Outcome::Failed, systemError("lock", folder)};
  }
  handle_ = fd;
  return {Outcome::Held, {}};
}

void FolderLock::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace quill
