/*
 * Keeps the site folder through plain POSIX calls, with no state between calls: each function
 * reads the disk afresh. The publishing order is carried by names and not by file dates, so
 * isReleaseId is the gate through which listing, dating, pruning and leftover removal pass.
 * Functions that list folders use error codes, so a folder that cannot be opened counts as empty,
 * while those that create or copy return a failure with the path and the system's text.
 */
#include "site_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace quilldist {

namespace fs = std::filesystem;

quill::Result<quill::Unit> makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return quill::Result<quill::Unit>::failure(path + ": " + errnoText(errno));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused as well as a plain
  // file. An existing folder keeps the mode it has.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return quill::Result<quill::Unit>::failure(path + ": not a folder");
  }
  return quill::Result<quill::Unit>::success({});
}

quill::Result<Fd> lockSite(const std::string& site) {
  Fd lock(::open(joinPath(site, ".publish.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // LOCK_NB makes a second publication fail at once instead of waiting. The lock belongs to the
  // open descriptor, not to the file's existence, so a lock file left on disk blocks nobody.
  if (!lock.ok() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return quill::Result<Fd>::failure("site " + site + " is being published by another process");
  }
  return quill::Result<Fd>::success(std::move(lock));
}

std::string newReleaseId(const std::string& releases) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1;; ++n) {
    char id[64];
    std::snprintf(id, sizeof id, "%s-%03d", stamp, n);
    struct stat st {};
    // An id is taken if either its finished or its incoming folder exists. With
    // 20261215T041728Z-001 still being copied, the next call in that second gives
    // 20261215T041728Z-002.
    if (::lstat(joinPath(releases, id).c_str(), &st) != 0 &&
        ::lstat(joinPath(releases, kIncomingPrefix + std::string(id)).c_str(), &st) != 0) {
      return id;
    }
  }
}

bool isReleaseId(std::string_view name) {
  // YYYYMMDDTHHMMSSZ-NNN, the counter of three digits or more.
  auto digits = [&](size_t from, size_t count) {
    if (from + count > name.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  // The length test must come first, because the separators are indexed without a check. Twenty is
  // 17 characters up to the dash plus three digits: "-01" is refused, "-1000" accepted.
  return name.size() >= 20 && digits(0, 8) && name[8] == 'T' && digits(9, 6) && name[15] == 'Z' &&
         name[16] == '-' && digits(17, name.size() - 17);
}

std::vector<std::string> publishedReleases(const std::string& releases) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(releases, ec)) {
    std::string n = e.path().filename().string();
    // is_directory follows links, hence the separate test that keeps linked folders out.
    if (isReleaseId(n) && e.is_directory(ec) && !e.is_symlink(ec)) names.push_back(n);
  }
  // In publication order: by date and time, then by counter (which may outgrow three digits).
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (a.compare(0, 17, b, 0, 17) != 0) return a < b;
    // Within one second the shorter id is the older: -999 comes before -1000, which plain text
    // order would reverse.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  return names;
}

time_t latestMtime(const std::string& releases) {
  time_t latest = 0;
  std::error_code ec;
  for (const std::string& release : publishedReleases(releases)) {
    for (const auto& e : fs::recursive_directory_iterator(joinPath(releases, release), ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        latest = std::max(latest, st.st_mtime);
      }
    }
  }
  return latest;
}

void removeIncomingLeftovers(const std::string& releases) {
  std::error_code ec;
  std::string_view prefix = kIncomingPrefix;
  for (const auto& e : fs::directory_iterator(releases, ec)) {
    std::string n = e.path().filename().string();
    // The name cannot tell an abandoned copy from one in progress, so call this only while holding
    // the site's lock.
    if (n.rfind(prefix, 0) == 0 && isReleaseId(std::string_view(n).substr(prefix.size()))) {
      fs::remove_all(e.path(), ec);
    }
  }
}

std::vector<std::string> pruneReleases(const std::string& releases, int keep,
                                       const std::string& current) {
  std::vector<std::string> removed;
  std::vector<std::string> all = publishedReleases(releases);
  // Comparing before subtracting keeps the unsigned difference from wrapping: 5 releases with keep
  // 3 give 2, 2 releases give 0.
  size_t excess = all.size() > static_cast<size_t>(keep) ? all.size() - keep : 0;
  std::error_code ec;
  for (size_t i = 0; i < all.size() && excess > 0; ++i) {
    // Skipping does not lower the excess, so a newer release goes instead: with A, B, C, keep 1
    // and current A, both B and C are removed.
    if (all[i] == current) continue;
    fs::remove_all(joinPath(releases, all[i]), ec);
    removed.push_back(all[i]);
    --excess;
  }
  return removed;
}

quill::Result<quill::Unit> linkContent(const std::string& file, const std::string& content,
                                       const std::string& name) {
  using R = quill::Result<quill::Unit>;
  const std::string to = joinPath(content, name);
  if (::link(file.c_str(), to.c_str()) != 0 && errno != EEXIST) {
    return R::failure(to + ": " + errnoText(errno));
  }
  return R::success({});
}

size_t pruneContent(const std::string& content, const std::vector<std::string>& kept) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(content, ec)) {
    const std::string n = e.path().filename().string();
    // A file and its chunk index share the part before the first dot, so one digest in the list
    // keeps both.
    const std::string digest = n.substr(0, n.find('.'));
    if (std::find(kept.begin(), kept.end(), digest) != kept.end()) continue;
    if (fs::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

quill::Result<quill::Unit> copyReleaseFile(const ReleaseFile& from, const std::string& name,
                                           const std::string& to, time_t mtime,
                                           const std::function<void(uint64_t bytes)>& onCopied) {
  using R = quill::Result<quill::Unit>;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.ok()) return R::failure(to + ": " + errnoText(errno));
  if (::fchmod(out.get(), 0644) != 0) {  // whatever the umask
    return R::failure(to + ": chmod: " + errnoText(errno));
  }
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  for (;;) {
    // Reading at an explicit offset ignores the descriptor's own position, so an interrupted read
    // is simply repeated.
    ssize_t n = ::pread(from.fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(name + ": " + errnoText(errno));
    if (n == 0) break;
    if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return R::failure(to + ": " + errnoText(errno));
    }
    done += static_cast<uint64_t>(n);
    if (onCopied) onCopied(static_cast<uint64_t>(n));
  }
  if (done != from.size) return R::failure(name + ": changed while it was being copied");
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  // The date is set after the last write, which would change it, and before the flush, so that it
  // reaches the disk too.
  if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0 || out.close() != 0) {
    return R::failure(to + ": " + errnoText(errno));
  }
  return R::success({});
}

std::vector<std::string> closedFolders(const std::string& path) {
  std::vector<std::string> closed;
  fs::path p;
  for (const auto& part : fs::path(path)) {
    p /= part;
    struct stat st {};
    // stat follows links, as a visitor would. For /srv/site it tests /, /srv and /srv/site itself;
    // mode 0750 is reported, 0751 is not.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
      closed.push_back(p.string());
    }
  }
  return closed;
}

}  // namespace quilldist
