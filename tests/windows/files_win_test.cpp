// Windows paths and files: the folder of a path and joins with backslashes, the executable's own
// path, a file replaced in one step, the running program's own file replaced (moved aside to .old,
// which a later start removes) while other files in use or read-only are not, the temporary
// files of ended processes, and (with --full-drive) a drive's free space and a full drive told
// apart from other write failures.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../support/scratch-win32.h"
#include "check.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide-win32.h"
#include "update/partial.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

const std::string kChild = WINTEST_CHILD_EXE;
const std::string kScratch = "files_win_scratch";

bool exists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void paths() {
  struct FolderCase {
    std::string path, folder;
  };
  const FolderCase folders[] = {
      {"C:\\Games\\Quillmere\\updater.exe", "C:\\Games\\Quillmere"},
      {"C:\\updater.exe", "C:\\"},
      {"C:/Games/updater.exe", "C:\\Games"},
      {"\\\\server\\share\\updater.exe", "\\\\server\\share\\"},
      {"\\\\?\\C:\\Games\\updater.exe", "\\\\?\\C:\\Games"},
      {"updater.exe", "."},
      {".\\updater.exe", "."},
      {"Z:\\a\\\\b.exe", "Z:\\a"},
  };
  for (const FolderCase& c : folders) CHECK_EQ(folderOf(c.path), c.folder);

  struct JoinCase {
    std::string folder, name, joined;
  };
  const JoinCase joins[] = {
      {"C:\\Games\\Quillmere", "application.exe", "C:\\Games\\Quillmere\\application.exe"},
      {"C:\\", "application.exe", "C:\\application.exe"},
      {"C:/Games/", "application.exe", "C:\\Games\\application.exe"},
      {"C:\\Games\\.\\Quillmere\\..", "application.exe", "C:\\Games\\application.exe"},
      {"C:\\..", "application.exe", "C:\\application.exe"},
      {"\\\\server\\share", "application.exe", "\\\\server\\share\\application.exe"},
      {".", "application.exe", "application.exe"},
      {"..\\up", "application.exe", "..\\up\\application.exe"},
      {"", "application.exe", "application.exe"},
  };
  for (const JoinCase& c : joins) CHECK_EQ(joinPath(c.folder, c.name), c.joined);
}

void ownPath() {
  initExecutablePath();
  Result<std::string> path = executablePath();
  CHECK(path.ok());
  const std::string suffix = "\\files_win_test.exe";
  CHECK_MSG(path.value.size() > suffix.size() &&
                path.value.compare(path.value.size() - suffix.size(), suffix.size(), suffix) == 0,
            path.value);
  CHECK_MSG(path.value.size() > 3 && path.value[1] == ':' && path.value[2] == '\\', path.value);
}

void replacementFile() {
  testsupport::emptyFolder(kScratch);
  const std::string target = kScratch + "\\binaudio.exe";
  testsupport::writeFile(target, "old version");

  {
    Result<ReplacementFile> file = ReplacementFile::create(target);
    CHECK(file.ok());
    CHECK(file.value.write("new ", 4).ok());
    CHECK(file.value.write("version", 7).ok());
    // Until the commit the target is untouched and the new bytes sit beside it.
    CHECK_EQ(testsupport::readFile(target), std::string("old version"));
    std::vector<std::string> names = testsupport::folderNames(kScratch);
    CHECK_EQ(names.size(), size_t{2});
    for (const std::string& name : names) {
      if (name != "binaudio.exe") {
        CHECK_MSG(name.rfind("binaudio.exe.", 0) == 0, name);
      }
    }
    CHECK(file.value.commit().ok());
  }
  CHECK_EQ(testsupport::readFile(target), std::string("new version"));
  CHECK_EQ(testsupport::folderNames(kScratch).size(), size_t{1});
  CHECK(!exists(target + ".old"));

  // Dropped without a commit: the temporary file goes, the target stays.
  {
    Result<ReplacementFile> file = ReplacementFile::create(target);
    CHECK(file.ok());
    CHECK(file.value.write("half", 4).ok());
    CHECK_EQ(testsupport::folderNames(kScratch).size(), size_t{2});
  }
  CHECK_EQ(testsupport::folderNames(kScratch).size(), size_t{1});
  CHECK_EQ(testsupport::readFile(target), std::string("new version"));

  // A target that does not exist yet is simply created.
  {
    Result<ReplacementFile> file = ReplacementFile::create(kScratch + "\\fresh.exe");
    CHECK(file.ok());
    CHECK(file.value.write("fresh", 5).ok());
    CHECK(file.value.commit().ok());
  }
  CHECK_EQ(testsupport::readFile(kScratch + "\\fresh.exe"), std::string("fresh"));

  // A folder that does not exist: the error names the operation and the path.
  Result<ReplacementFile> missing = ReplacementFile::create(kScratch + "\\no\\such.exe");
  CHECK(!missing.ok());
  CHECK_MSG(missing.error.value_or("").rfind("create " + kScratch + "\\no\\such.exe", 0) == 0,
            missing.error.value_or(""));
}

ProcessSpec childRun(const std::string& exe, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.path = exe;
  spec.args = {exe};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.in = Stream::Null;
  spec.out = Stream::Capture;
  spec.err = Stream::Null;
  return spec;
}

// Waits until a file exists (a child's sign that it has got somewhere).
bool appears(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (exists(path)) return true;
    Sleep(100);
  }
  return false;
}

HANDLE openProcess(const Result<long long>& pid) {
  if (!pid.ok()) return nullptr;
  return OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid.value));
}

void endProcess(HANDLE process) {
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 30000);
  CloseHandle(process);
}

bool isTemporary(const std::string& name) {
  return name.find(".part-") != std::string::npos;
}

// Only the running program's own file moves aside to .old; any other file in use, or read-only,
// is not replaced at all, and nothing is left beside it.
void filesInTheWay() {
  testsupport::emptyFolder(kScratch);
  const std::string original = testsupport::readFile(kChild);
  CHECK(original.size() > 1000);
  const std::string replacement = original + "NEW COPY";

  // A component that another process is running.
  const std::string running = kScratch + "\\application.exe";
  testsupport::writeFile(running, original);
  ProcessSpec holder = childRun(running, {"sleep", "60000"});
  holder.out = Stream::Null;
  HANDLE process = openProcess(startDetached(holder));
  CHECK(process != nullptr);
  // A read-only component.
  const std::string readOnly = kScratch + "\\binaudio.exe";
  testsupport::writeFile(readOnly, "old audio");
  CHECK(SetFileAttributesW(toWide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));

  struct Case {
    std::string target, before;
  };
  for (const Case& c : {Case{running, original}, Case{readOnly, "old audio"}}) {
    Result<ReplacementFile> file = ReplacementFile::create(c.target);
    CHECK(file.ok());
    CHECK(file.value.write(replacement.data(), replacement.size()).ok());
    Result<Unit> committed = file.value.commit();
    CHECK_MSG(!committed.ok(), c.target);
    CHECK_MSG(committed.error.value_or("").rfind("rename ", 0) == 0, committed.error.value_or(""));
    CHECK_MSG(testsupport::readFile(c.target) == c.before, c.target);
    CHECK(!exists(c.target + ".old"));
  }
  CHECK_EQ(testsupport::folderNames(kScratch).size(), size_t{2});
  endProcess(process);
  SetFileAttributesW(toWide(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
}

void runningExecutableReplaced() {
  testsupport::emptyFolder(kScratch);
  const std::string updater = kScratch + "\\updater.exe";
  const std::string old = updater + ".old";
  const std::string original = testsupport::readFile(kChild);
  testsupport::writeFile(updater, original);

  // The running program replaces its own file, which cannot be overwritten while it runs: the file
  // moves aside and the new one takes its name.
  Result<std::string> out = runProcess(childRun(updater, {"replace-self"}), 30s);
  CHECK_EQ(out.value, std::string("replaced"));
  CHECK(testsupport::readFile(updater) == original + "NEW COPY");
  CHECK(exists(old));
  CHECK(testsupport::readFile(old) == original);
  CHECK_EQ(testsupport::folderNames(kScratch).size(), size_t{2});

  // The new copy runs, and its start removes the old one's file, which nothing runs any more.
  out = runProcess(childRun(updater, {"exe-path"}), 30s);
  CHECK(out.ok());
  CHECK_MSG(
      out.value.size() > 12 && out.value.compare(out.value.size() - 12, 12, "\\updater.exe") == 0,
      out.value);
  CHECK(!exists(old));
  CHECK(exists(updater));
}

// A process that ends during a download (killed) leaves nothing: the temporary file is marked for
// deletion until it is sealed. A sealed file that an ended process leaves is removed at a later
// start.
void endedProcessLeavesNothing() {
  testsupport::emptyFolder(kScratch);
  const std::string target = kScratch + "\\binasset_4k.exe";
  testsupport::writeFile(target, "old asset");
  for (const char* mode : {"part", "sealed"}) {
    const std::string mark = kScratch + "\\mark-" + mode;
    ProcessSpec spec = childRun(kChild, {mode, target, mark});
    spec.out = Stream::Null;
    HANDLE process = openProcess(startDetached(spec));
    CHECK(process != nullptr);
    CHECK_MSG(appears(mark), mode);
    int temporaries = 0;
    for (const std::string& name : testsupport::folderNames(kScratch))
      temporaries += isTemporary(name);
    CHECK_MSG(temporaries == 1, mode);
    endProcess(process);
    DeleteFileW(toWide(mark).c_str());
    temporaries = 0;
    for (const std::string& name : testsupport::folderNames(kScratch))
      temporaries += isTemporary(name);
    CHECK_MSG(temporaries == (std::string(mode) == "sealed" ? 1 : 0), mode);
    removeStaleReplacements(kScratch, {"binasset_4k.exe"});
    std::vector<std::string> names = testsupport::folderNames(kScratch);
    CHECK_MSG(names.size() == 1 && names[0] == "binasset_4k.exe", mode);
    CHECK_EQ(testsupport::readFile(target), std::string("old asset"));
  }
  testsupport::emptyFolder(kScratch);
  RemoveDirectoryW(toWide(kScratch).c_str());
}

// On a small drive that the test mounted (a tmpfs, seen through Wine's Z: drive): the free space
// is the drive's, and a write that does not fit is told apart from other failures, for a kept
// file and a replacement alike; both leave the drive as they found it once removed.
void fullDrive(const std::string& folder) {
  Result<uint64_t> room = freeSpace(folder);
  CHECK_MSG(room.ok(), room.error.value_or(""));
  CHECK_MSG(room.value > 512 * 1024 && room.value <= 1024 * 1024, std::to_string(room.value));
  CHECK(!freeSpace(folder + "\\missing").ok());
  // The drive's size, of which a download leaves a share free.
  Result<uint64_t> size = driveSize(folder);
  CHECK_MSG(size.ok(), size.error.value_or(""));
  CHECK_MSG(size.value >= room.value && size.value <= 2 * 1024 * 1024, std::to_string(size.value));
  CHECK(!driveSize(folder + "\\missing").ok());
  const std::string block(64 * 1024, 'x');

  Result<ReplacementFile> replacement = ReplacementFile::create(folder + "\\binaudio.exe");
  CHECK_MSG(replacement.ok(), replacement.error.value_or(""));
  Result<Unit> written = Result<Unit>::success({});
  for (int i = 0; i < 64 && written.ok(); ++i) {
    written = replacement.value.write(block.data(), block.size());
  }
  CHECK(!written.ok());
  CHECK_MSG(replacement.value.full(), written.error.value_or(""));
  replacement.value.discard();
  CHECK_EQ(freeSpace(folder).value, room.value);

  Result<KeptFile> kept = KeptFile::create(folder + "\\binaudio.exe.partial");
  CHECK_MSG(kept.ok(), kept.error.value_or(""));
  written = Result<Unit>::success({});
  for (int i = 0; i < 64 && written.ok(); ++i) {
    written = kept.value.append(block.data(), block.size());
  }
  CHECK(!written.ok());
  CHECK_MSG(kept.value.full(), written.error.value_or(""));
  kept.value.close();
  // Another failure is no full drive.
  CHECK(!kept.value.append(block.data(), block.size()).ok());
  CHECK(removeKeptFile(folder + "\\binaudio.exe.partial"));
  CHECK_EQ(freeSpace(folder).value, room.value);
}

// A kept partial is shared with nobody while it is open (written, reopened, read by the chunk path
// and written again by the whole download that follows it): no other program, the same user's
// included, can change its bytes between the check of its blocks and the install.
void keptPartialIsSharedWithNobody() {
  testsupport::emptyFolder(kScratch);
  const std::string target = kScratch + "\\binasset_4k.exe";
  const std::string data = target + ".partial";
  auto refusedToOthers = [&](const char* when) {
    for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
      HANDLE other = CreateFileW(toWide(data).c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      const DWORD error = GetLastError();
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
      CHECK_MSG(other == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION,
                std::string(when) + ": error " + std::to_string(error));
    }
  };
  const PartialIdentity id{"binasset_4k.exe", "https://localhost/binasset_4k.exe", "2.0", "\"v\"",
                           3 * kPartialBlock};
  {
    Result<KeptPartial> partial = KeptPartial::begin(target, id);
    CHECK(partial.ok());
    const std::string block(2 * kPartialBlock, 'b');
    CHECK(partial.value.append(block.data(), block.size()).ok());
    refusedToOthers("written");
    partial.value.keep();
  }
  {
    std::optional<KeptPartial> kept = KeptPartial::reopen(target, id.url, id.version, {});
    CHECK(kept.has_value());
    if (!kept) return;
    CHECK_EQ(kept->held(), 2 * kPartialBlock);
    refusedToOthers("reopened");
    // The chunk path reads it through its own handle, then hands it, open, to the whole download.
    char first = 0;
    Result<size_t> read = kept->read(0, &first, 1);
    CHECK(read.ok() && read.value == 1);
    CHECK_EQ(first, 'b');
    refusedToOthers("read by the chunk path");
    CHECK(kept->append(&first, 1).ok());
    refusedToOthers("written again after it was read");
    kept->keep();
  }
  // Closed: others may open it again.
  HANDLE other =
      CreateFileW(toWide(data).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(other != INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  testsupport::emptyFolder(kScratch);
}

}  // namespace

int main(int argc, char** argv) {
  // With a folder on a small drive, only what needs it.
  if (argc == 3 && std::string(argv[1]) == "--full-drive") {
    fullDrive(argv[2]);
    return wintest::finish("files_win_test --full-drive");
  }
  paths();
  ownPath();
  replacementFile();
  filesInTheWay();
  runningExecutableReplaced();
  keptPartialIsSharedWithNobody();
  endedProcessLeavesNothing();
  return wintest::finish("files_win_test");
}
