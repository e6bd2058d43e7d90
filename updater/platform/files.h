#pragma once
// Files and paths that differ between systems.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quill {

// Reads the full path of the running executable. Called once at start-up, before anything can
// replace the executable's file (on Linux a replaced executable's own link reads "... (deleted)").
void initExecutablePath();
// The path read by initExecutablePath, or the system's error text from that reading.
Result<std::string> executablePath();

// This run's arguments, the program's own name first, as UTF-8. On Windows they are read again
// from the wide command line, since argv holds them in the ANSI code page.
std::vector<std::string> processArguments(int argc, char** argv);

// The folder of a path: the path without its last element.
std::string folderOf(const std::string& path);
// The folder joined with a file name by the system's separator, normalised (no doubled separators,
// no "." or ".." elements).
std::string joinPath(const std::string& folder, const std::string& name);

namespace detail {
// For the platform files: prefix followed by the elements of path from start on, split at any of
// separators and joined by separator, without empty or "." elements, each ".." removing the
// element before it (a leading ".." stays unless the path is rooted); "." when nothing is left.
std::string normalisedPath(std::string prefix, std::string_view path, size_t start,
                           std::string_view separators, char separator, bool rooted);
}  // namespace detail

// The bytes that this program may still write on the drive that holds folder (what the system
// leaves to users without special rights), or the system's error.
Result<uint64_t> freeSpace(const std::string& folder);
// The size in bytes of the drive that holds folder, or the system's error.
Result<uint64_t> driveSize(const std::string& folder);

// What a ReplacementFile holds: a component's program, which must stay runnable (owner read, write
// and execute where modes exist), or data (owner read and write).
enum class FileMode { Executable, Data };

// A new file that takes the place of `target` in one step once it is complete, so that an
// interrupted or failed write never leaves the target half-written. It lives in the target's
// folder (so that the final rename stays on one file system). Until it is sealed it vanishes by
// itself if the process ends: unnamed on Linux, and on Windows under a temporary name beside the
// target, marked for deletion when its handle closes. It is flushed to disk and renamed over the
// target. Until commit() the target is untouched; a file dropped without a successful commit() is
// removed.
// Errors are the system's, with the operation and the path.
class ReplacementFile;

// Removes, from folder, the temporary files that a ReplacementFile for one of the given file names
// leaves behind when its process ends before commit() (a name + ".part-" and anything after it).
// Nothing else is touched (a kept partial download, name + ".partial", stays); files that cannot be
// removed (in use) are left for a later start.
void removeStaleReplacements(const std::string& folder, const std::vector<std::string>& names);

// A named file that outlives the process that writes it: the part of a download kept for a later
// run, and its record. It is never reached through a link: create() removes whatever has the name
// and makes a new file, open() takes only a regular file with no other name (no symbolic link,
// folder, device, pipe or hard link to another file). Not inherited by child processes; on Windows
// nobody else may open it while it is open here. Errors are the system's, with the operation and
// the path.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(KeptFile&& other) noexcept;
  KeptFile& operator=(KeptFile&& other) noexcept;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  // Closes (the file stays).
  ~KeptFile();

  // A new empty file at path (owner read and write only), in place of whatever had that name.
  static Result<KeptFile> create(const std::string& path);
  static Result<KeptFile> open(const std::string& path);
  // A regular file only read (an installed component whose chunks a new file may reuse): other
  // names and read-only files are fine, and on Windows others may go on reading it (a running
  // program's file too). It must not be written to.
  static Result<KeptFile> openForReading(const std::string& path);

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }
  // Its length, as this object has made or found it.
  uint64_t size() const { return size_; }
  // Up to `size` bytes from offset; 0 at the end.
  Result<size_t> read(uint64_t offset, char* buffer, size_t size);
  // Cuts the file (or extends it with zeros) to `size`; appends go on from there.
  Result<Unit> truncate(uint64_t size);
  // Writes all the bytes at the end, or fails.
  Result<Unit> append(const char* data, size_t size);
  // Closes it; the file stays.
  void close();
  // Whether a write failed for want of room on the drive (rather than for another reason).
  bool full() const { return full_; }

 private:
  friend class ReplacementFile;
  // open and openForReading: the file itself (never through a link), checked to be a regular file;
  // for writing, also one of its own (a single name, and on Windows not read-only).
  static Result<KeptFile> openExisting(const std::string& path, bool forWriting);
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  uint64_t size_ = 0;
  bool full_ = false;
};

// Removes the file at path (a link itself, not what it leads to; a read-only file too). True when
// nothing has the name afterwards.
bool removeKeptFile(const std::string& path);

// The hold of one updater on a game folder: while a process holds it, no other updater reads or
// writes anything there, so two runs never take each other's kept partials, temporary files or
// release state. The system lets it go when its process ends, however that happens (a crash, a
// kill, a lost machine), so no stale hold outlives a run; it is not inherited by the processes that
// the updater starts. An advisory lock on the folder itself on POSIX (nothing is created in it), a
// named mutex keyed by the folder's full path on Windows.
class FolderLock {
 public:
  enum class Outcome {
    Held,    // this process holds the folder
    Busy,    // another process held it for all of the wait
    Failed,  // the system could not say (error)
  };
  struct Attempt {
    Outcome outcome = Outcome::Failed;
    std::string error;
  };

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Lets the folder go.
  ~FolderLock();

  // Takes the folder, waiting up to `wait` (none: not at all) for another process to let it go.
  // On Windows, two attempts from one thread of one process do not exclude each other (a mutex
  // belongs to its thread); between processes, and on POSIX between any two attempts, they do.
  Attempt take(const std::string& folder, std::chrono::milliseconds wait);
  bool held() const { return handle_ != -1; }
  void release();

 private:
  // One try, not waiting.
  Attempt tryTake(const std::string& folder);
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Discards.
  ~ReplacementFile();

  // Creates the temporary file beside target.
  static Result<ReplacementFile> create(const std::string& target,
                                        FileMode mode = FileMode::Executable);
  // Takes a complete kept file (which must lie in target's folder) as the new file: it is sealed,
  // committed or discarded like one that create() made.
  static Result<ReplacementFile> adopt(const std::string& target, KeptFile file);

  // Appends the bytes (all of them, or an error).
  Result<Unit> write(const char* data, size_t size);
  // Writes the bytes at offset (all of them, or an error), the file growing as needed: the parts of
  // a file fetched side by side arrive out of order. Not to be mixed with write().
  Result<Unit> writeAt(uint64_t offset, const char* data, size_t size);
  // Up to `size` of the bytes written, from offset; 0 at the end.
  Result<size_t> readAt(uint64_t offset, char* buffer, size_t size);
  // A handle of its own on the same file, only to be read (KeptFile::read), for another thread:
  // it reads the bytes written through this object, and stays valid whatever becomes of this
  // object (moved, sealed, discarded) until it is closed. Close it before seal(): on Windows an
  // open handle keeps the file from being renamed.
  Result<KeptFile> reader() const;
  // Sends the bytes written so far to the disk (the data, not necessarily the file's times), so
  // that seal() has little left to flush; it may go on while another thread reads with readAt()
  // or writes with writeAt().
  Result<Unit> flush();
  // Completes the file: executable by its owner (mode 0700 where modes exist) unless it holds data
  // (0600), flushed to disk and closed, under a temporary name beside the target, which it returns,
  // so that the new file can be run and checked before it takes the target's place. The target is
  // still untouched. On failure the temporary file is removed. A sealed file left behind by an
  // ended process is removed by removeStaleReplacements at a later start.
  Result<std::string> seal();
  // Seals the file if that is not done yet and puts it in place of the target, then flushes the
  // folder. Only the file that this object wrote and sealed moves: when its temporary name leads
  // to another file by then (the system's identity of the file, taken at seal(), differs), nothing
  // moves and commit() fails, leaving that other file alone. On Windows the running program's own
  // file, which cannot be replaced, is first moved aside to target + ".old"; any other target that
  // is in use or read-only makes commit() fail. On failure the temporary file is removed and the
  // target left as it was.
  Result<Unit> commit();
  // Closes and removes the temporary file; nothing when there is none.
  void discard();
  // Closes the file and leaves it under its name, for a later run: only for a file that adopt()
  // took (an unnamed one vanishes all the same). Nothing when it is sealed.
  void keep();
  // Whether a write or the flush to disk failed for want of room on the drive.
  bool full() const { return full_; }

 private:
  // The file's name in error texts.
  std::string describe() const;
  // Moves the sealed file in place of the target (the system's part of commit()).
  Result<Unit> install();

  std::string target_;
  std::string temporary_;  // the temporary name, when the file has one
  intptr_t handle_ = -1;   // a descriptor, or a HANDLE on Windows; -1 once sealed
  FileMode mode_ = FileMode::Executable;
  bool sealed_ = false;
  // Set by a flush that may run beside the writes.
  std::atomic<bool> full_ = false;
  // The system's identity of the sealed file (device and inode, or volume and file index).
  std::array<uint64_t, 2> identity_{};
};

}  // namespace quill
