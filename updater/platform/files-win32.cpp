#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/wide-win32.h"

namespace quill {
namespace {

Result<std::string> exePath = Result<std::string>::failure("executable path not read yet");

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Length of the part of a path that names its root: "C:\", "C:", "\\server\share\", "\\?\C:\",
// "\" or nothing.
size_t rootLength(const std::string& path) {
  size_t n = path.size();
  if (n >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
      (path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
    // A device or long path: its prefix, then the root of what follows.
    std::string rest = path.substr(4);
    if (rest.size() >= 4 && (rest.compare(0, 3, "UNC") == 0 || rest.compare(0, 3, "unc") == 0) &&
        isSeparator(rest[3])) {
      size_t share = rest.find_first_of("\\/", 4);
      if (share == std::string::npos) return n;
      size_t end = rest.find_first_of("\\/", share + 1);
      return end == std::string::npos ? n : 4 + end + 1;
    }
    return 4 + rootLength(rest);
  }
  if (n >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // A UNC path: server and share.
    size_t share = path.find_first_of("\\/", 2);
    if (share == std::string::npos) return n;
    size_t end = path.find_first_of("\\/", share + 1);
    return end == std::string::npos ? n : end + 1;
  }
  if (n >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return (n >= 3 && isSeparator(path[2])) ? 3 : 2;
  }
  if (n >= 1 && isSeparator(path[0])) return 1;
  return 0;
}

std::string withBackslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

void initExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      exePath =
          Result<std::string>::failure("GetModuleFileNameW: " + systemErrorText(GetLastError()));
      return;
    }
    if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      exePath = Result<std::string>::success(toUtf8(buf.data(), n));
      break;
    }
    if (buf.size() >= 32768) {
      exePath = Result<std::string>::failure("GetModuleFileNameW: path too long");
      return;
    }
    buf.resize(buf.size() * 2);
  }
  // A previous run that replaced this executable left the old file beside it, still in use then.
  // It is not in use any more unless that run is still ending; a later start will try again.
  std::wstring old = toWide(exePath.value + ".old");
  DeleteFileW(old.c_str());
}

Result<std::string> executablePath() {
  return exePath;
}

std::vector<std::string> processArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

std::string folderOf(const std::string& path) {
  size_t root = rootLength(path);
  size_t last = path.find_last_of("\\/");
  if (last == std::string::npos || last < root) {
    return root > 0 ? withBackslashes(path.substr(0, root)) : std::string(".");
  }
  // Separators repeated before the last element belong to it.
  size_t end = last;
  while (end > root && isSeparator(path[end - 1])) --end;
  if (end <= root) return withBackslashes(path.substr(0, root));
  return withBackslashes(path.substr(0, end));
}

std::string joinPath(const std::string& folder, const std::string& name) {
  std::string joined = folder.empty() ? name : folder + "\\" + name;
  size_t root = rootLength(joined);
  std::string prefix = withBackslashes(joined.substr(0, root));
  // A rooted path ("C:\", "\\server\share\", "\") cannot go above its root; a relative or
  // drive-relative one ("C:") keeps its leading "..".
  bool rooted = !prefix.empty() && isSeparator(prefix.back());
  return detail::normalisedPath(prefix, joined, root, "\\/", '\\', rooted);
}

}  // namespace quill

// Replacing a file in one step.

namespace quill {
namespace {

HANDLE asHandle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::string systemError(const char* operation, const std::string& path, DWORD code) {
  return std::string(operation) + " " + path + ": " + systemErrorText(code);
}

bool isLackOfSpace(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

bool setDeleteOnClose(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The volume and file index of a file: the same for every path to it.
std::optional<std::tuple<DWORD, DWORD, DWORD>> fileIdentity(const std::string& path) {
  HANDLE h = CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return std::make_tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
}

// Whether path names the file of the running program (whatever the path's spelling).
bool isOwnExecutable(const std::string& path) {
  Result<std::string> exe = executablePath();
  if (!exe.ok()) return false;
  auto own = fileIdentity(exe.value);
  return own && own == fileIdentity(path);
}

bool moveReplacing(const std::string& from, const std::string& to) {
  return MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

Result<uint64_t> freeSpace(const std::string& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(toWide(folder).c_str(), &available, nullptr, nullptr)) {
    return Result<uint64_t>::failure(systemError("GetDiskFreeSpaceExW", folder, GetLastError()));
  }
  return Result<uint64_t>::success(available.QuadPart);
}

Result<uint64_t> driveSize(const std::string& folder) {
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(toWide(folder).c_str(), nullptr, &total, nullptr)) {
    return Result<uint64_t>::failure(systemError("GetDiskFreeSpaceExW", folder, GetLastError()));
  }
  return Result<uint64_t>::success(total.QuadPart);
}

bool removeKeptFile(const std::string& path) {
  std::wstring wide = toWide(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  // Our own file, marked read-only by someone else: it goes all the same.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  // A link to a folder is removed as a folder (the link alone; what it leads to stays).
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveDirectoryW(wide.c_str()) != 0;
  }
  return DeleteFileW(wide.c_str()) != 0;
}

Result<KeptFile> KeptFile::create(const std::string& path) {
  KeptFile file;
  file.path_ = path;
  removeKeptFile(path);
  // Not inheritable and shared with nobody; DELETE access for the disposition that sealing it as a
  // replacement sets.
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Result<KeptFile>::failure(systemError("create", path, GetLastError()));
  }
  file.handle_ = reinterpret_cast<intptr_t>(h);
  return Result<KeptFile>::success(std::move(file));
}

Result<KeptFile> KeptFile::openExisting(const std::string& path, bool forWriting) {
  KeptFile file;
  file.path_ = path;
  // The link itself, were it one, rather than what it leads to. A file only read leaves others
  // every right they had: it may be running, or be replaced once read.
  HANDLE h = CreateFileW(toWide(path).c_str(),
                         forWriting ? GENERIC_READ | GENERIC_WRITE | DELETE : GENERIC_READ,
                         forWriting ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Result<KeptFile>::failure(systemError("open", path, GetLastError()));
  }
  file.handle_ = reinterpret_cast<intptr_t>(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    return Result<KeptFile>::failure(systemError("stat", path, GetLastError()));
  }
  // A read-only file is not ours to write (Windows refuses to open one for writing, Wine does
  // not: refused here on both).
  const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                         FILE_ATTRIBUTE_DEVICE | (forWriting ? FILE_ATTRIBUTE_READONLY : 0);
  if ((info.dwFileAttributes & notPlain) != 0 || (forWriting && info.nNumberOfLinks != 1) ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return Result<KeptFile>::failure(
        "open " + path + (forWriting ? ": not a regular file of its own" : ": not a regular file"));
  }
  file.size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return Result<KeptFile>::success(std::move(file));
}

namespace {
OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// Up to `size` bytes from offset (0 at the end), without moving the handle's own position.
Result<size_t> readAtOffset(HANDLE handle, uint64_t offset, char* buffer, size_t size,
                            const std::string& path) {
  OVERLAPPED where = at(offset);
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(handle, buffer, want, &n, &where)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return Result<size_t>::success(0);
    return Result<size_t>::failure(systemError("read", path, err));
  }
  return Result<size_t>::success(n);
}
}  // namespace

Result<size_t> KeptFile::read(uint64_t offset, char* buffer, size_t size) {
  if (handle_ == -1) return Result<size_t>::failure("read " + path_ + ": file not open");
  return readAtOffset(asHandle(handle_), offset, buffer, size, path_);
}

Result<Unit> KeptFile::truncate(uint64_t size) {
  if (handle_ == -1) return Result<Unit>::failure("truncate " + path_ + ": file not open");
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return Result<Unit>::failure(systemError("truncate", path_, GetLastError()));
  }
  size_ = size;
  return Result<Unit>::success({});
}

Result<Unit> KeptFile::append(const char* data, size_t size) {
  if (handle_ == -1) return Result<Unit>::failure("write " + path_ + ": file not open");
  while (size > 0) {
    OVERLAPPED where = at(size_);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), data, chunk, &written, &where)) {
      const DWORD error = GetLastError();
      full_ = isLackOfSpace(error);
      return Result<Unit>::failure(systemError("write", path_, error));
    }
    data += written;
    size -= written;
    size_ += written;
  }
  return Result<Unit>::success({});
}

void KeptFile::close() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<ReplacementFile> ReplacementFile::create(const std::string& target, FileMode mode) {
  static std::atomic<unsigned> counter{0};
  DWORD lastError = ERROR_SUCCESS;
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".part-%lu-%u-%llu",
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1),
                  static_cast<unsigned long long>(GetTickCount64()));
    name = target + suffix;
    // Not inheritable, so the processes that the program starts (the restart among them) do not
    // hold it; shared with nobody until it is in place. DELETE access for its delete disposition.
    // Read too: a file built from parts that arrived out of order is read back to be hashed.
    HANDLE h = CreateFileW(toWide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ReplacementFile file;
      file.target_ = target;
      file.mode_ = mode;
      file.temporary_ = name;
      file.handle_ = reinterpret_cast<intptr_t>(h);
      // Deleted by the system when its handle closes, until seal() keeps it: a process that ends
      // during the download (killed, or the machine stopped) leaves nothing behind, as with an
      // unnamed file on Linux. Where that cannot be set, a later start removes the file instead.
      setDeleteOnClose(h, true);
      return Result<ReplacementFile>::success(std::move(file));
    }
    lastError = GetLastError();
    if (lastError != ERROR_FILE_EXISTS && lastError != ERROR_ALREADY_EXISTS) break;
  }
  return Result<ReplacementFile>::failure(systemError("create", name, lastError));
}

Result<Unit> ReplacementFile::write(const char* data, size_t size) {
  if (handle_ == -1) return Result<Unit>::failure("write " + target_ + ": file not open");
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), data, chunk, &written, nullptr)) {
      const DWORD error = GetLastError();
      full_ = isLackOfSpace(error);
      return Result<Unit>::failure(systemError("write", temporary_, error));
    }
    data += written;
    size -= written;
  }
  return Result<Unit>::success({});
}

Result<Unit> ReplacementFile::writeAt(uint64_t offset, const char* data, size_t size) {
  if (handle_ == -1) return Result<Unit>::failure("write " + target_ + ": file not open");
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    OVERLAPPED where = at(offset);
    if (!WriteFile(asHandle(handle_), data, chunk, &written, &where)) {
      const DWORD error = GetLastError();
      full_ = isLackOfSpace(error);
      return Result<Unit>::failure(systemError("write", temporary_, error));
    }
    data += written;
    size -= written;
    offset += written;
  }
  return Result<Unit>::success({});
}

Result<size_t> ReplacementFile::readAt(uint64_t offset, char* buffer, size_t size) {
  if (handle_ == -1) return Result<size_t>::failure("read " + target_ + ": file not open");
  return readAtOffset(asHandle(handle_), offset, buffer, size, temporary_);
}

Result<KeptFile> ReplacementFile::reader() const {
  if (handle_ == -1) return Result<KeptFile>::failure("read " + target_ + ": file not open");
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), asHandle(handle_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Result<KeptFile>::failure(systemError("DuplicateHandle", temporary_, GetLastError()));
  }
  KeptFile file;
  file.path_ = temporary_;
  file.handle_ = reinterpret_cast<intptr_t>(copy);
  return Result<KeptFile>::success(std::move(file));
}

Result<Unit> ReplacementFile::flush() {
  if (handle_ == -1) return Result<Unit>::failure("sync " + target_ + ": file not open");
  if (!FlushFileBuffers(asHandle(handle_))) {
    const DWORD error = GetLastError();
    full_ = isLackOfSpace(error);
    return Result<Unit>::failure(systemError("sync", temporary_, error));
  }
  return Result<Unit>::success({});
}

Result<std::string> ReplacementFile::seal() {
  if (handle_ == -1) return Result<std::string>::failure("seal " + target_ + ": file not open");
  auto fail = [this](const char* operation, const std::string& path, DWORD code) {
    auto failure = Result<std::string>::failure(systemError(operation, path, code));
    discard();
    return failure;
  };
  if (!FlushFileBuffers(asHandle(handle_))) return fail("sync", temporary_, GetLastError());
  // Kept from now on; a sealed file that an ended run leaves is removed by a later start.
  if (!setDeleteOnClose(asHandle(handle_), false)) return fail("keep", temporary_, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) {
    return fail("stat", temporary_, GetLastError());
  }
  identity_ = {info.dwVolumeSerialNumber,
               (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // Closed, as a file open for writing without sharing cannot be run.
  HANDLE h = asHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) return fail("close", temporary_, GetLastError());
  sealed_ = true;
  return Result<std::string>::success(temporary_);
}

Result<Unit> ReplacementFile::install() {
  auto fail = [this](const char* operation, const std::string& path, DWORD code) {
    auto failure = Result<Unit>::failure(systemError(operation, path, code));
    discard();
    return failure;
  };
  // Whatever has the temporary name now must be the file written and sealed here: a name that
  // another process can reach (a kept partial's) is checked just before it moves.
  auto now = fileIdentity(temporary_);
  if (!now ||
      std::array<uint64_t, 2>{std::get<0>(*now), (static_cast<uint64_t>(std::get<1>(*now)) << 32) |
                                                     std::get<2>(*now)} != identity_) {
    auto failure = Result<Unit>::failure("rename " + temporary_ + " " + target_ +
                                         ": the file under that name is not the one written");
    // Not ours to remove.
    temporary_.clear();
    discard();
    return failure;
  }
  // Windows refuses to replace a read-only file, Wine does not: refused here on both.
  DWORD attributes = GetFileAttributesW(toWide(target_).c_str());
  DWORD err = ERROR_ACCESS_DENIED;
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
    if (moveReplacing(temporary_, target_)) {
      temporary_.clear();
      sealed_ = false;
      return Result<Unit>::success({});
    }
    err = GetLastError();
  }
  // Only the running program's own file may move aside: any other file that is in use or
  // read-only stays as it is and the replacement fails, rather than leaving a .old beside a
  // component that nothing would ever remove.
  if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || !isOwnExecutable(target_)) {
    return fail("rename", temporary_ + " " + target_, err);
  }
  // The running program's file cannot be replaced, but it can be renamed: it moves aside (the
  // updater removes its own .old at a later start) and the new file takes its name.
  std::string aside = target_ + ".old";
  if (!moveReplacing(target_, aside)) return fail("rename", target_ + " " + aside, GetLastError());
  if (!moveReplacing(temporary_, target_)) {
    err = GetLastError();
    // The target goes back where it was, so a failed replacement leaves it usable.
    MoveFileExW(toWide(aside).c_str(), toWide(target_).c_str(), MOVEFILE_WRITE_THROUGH);
    return fail("rename", temporary_ + " " + target_, err);
  }
  temporary_.clear();
  sealed_ = false;
  return Result<Unit>::success({});
}

void ReplacementFile::discard() {
  if (handle_ != -1) {
    CloseHandle(asHandle(handle_));
    handle_ = -1;
  }
  if (!temporary_.empty()) {
    DeleteFileW(toWide(temporary_).c_str());
    temporary_.clear();
  }
  sealed_ = false;
}

namespace {

// The folder's full path as the system resolves it (links followed, in the file system's own
// spelling), upper-cased, since two spellings of one folder must name one mutex.
std::wstring folderKey(const std::string& folder) {
  std::wstring wide = toWide(folder);
  std::wstring key;
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n > 0) {
      key.resize(n);
      n = GetFinalPathNameByHandleW(h, key.data(), n, FILE_NAME_NORMALIZED);
      key.resize(n);
    }
    CloseHandle(h);
  }
  if (key.empty()) {
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    key.resize(n);
    n = GetFullPathNameW(wide.c_str(), n, key.data(), nullptr);
    key.resize(n);
  }
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// A mutex name holds no backslash after its namespace and is limited in length: the key's FNV-1a
// hash stands for it (a collision only makes two folders wait for each other).
std::wstring mutexName(const std::wstring& scope, const std::wstring& key) {
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : key) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return scope + L"\\Quillmere.Updater." + hex;
}

}  // namespace

FolderLock::Attempt FolderLock::tryTake(const std::string& folder) {
  const std::wstring key = folderKey(folder);
  if (key.empty()) return {Outcome::Failed, systemError("lock", folder, GetLastError())};
  // Seen by every session of the machine where the system allows it (the updater runs with
  // administrator rights), else by this session's processes.
  HANDLE h = CreateMutexW(nullptr, FALSE, mutexName(L"Global", key).c_str());
  if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateMutexW(nullptr, FALSE, mutexName(L"Local", key).c_str());
  }
  if (h == nullptr) return {Outcome::Failed, systemError("lock", folder, GetLastError())};
  // An abandoned mutex (its holder ended without letting it go) is ours all the same.
  const DWORD waited = WaitForSingleObject(h, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    handle_ = reinterpret_cast<intptr_t>(h);
    return {Outcome::Held, {}};
  }
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (waited == WAIT_TIMEOUT) return {Outcome::Busy, {}};
  return {Outcome::Failed, systemError("lock", folder, error)};
}

void FolderLock::release() {
  if (handle_ != -1) {
    ReleaseMutex(asHandle(handle_));
    CloseHandle(asHandle(handle_));
  }
  handle_ = -1;
}

}  // namespace quill
