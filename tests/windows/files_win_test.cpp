// Windows paths and files: the folder of a path and joins with backslashes, the executable's own
// path, a file replaced in one step, and a running executable replaced (moved aside to .old, which
// a later start removes).

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "check.h"
#include "files.h"
#include "process.h"
#include "wide-win32.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

const std::string kChild = WINTEST_CHILD_EXE;
const std::string kScratch = "files_win_scratch";

bool exists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readFile(const std::string& path) {
  HANDLE f = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "(missing)";
  std::string content;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
  CloseHandle(f);
  return content;
}

void writeFile(const std::string& path, const std::string& content) {
  HANDLE f =
      CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(f);
}

// The files in the scratch folder, by name.
std::vector<std::string> listScratch() {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(toWide(kScratch + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = toUtf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

void emptyScratch() {
  for (const std::string& name : listScratch()) {
    DeleteFileW(toWide(kScratch + "\\" + name).c_str());
  }
  CreateDirectoryW(toWide(kScratch).c_str(), nullptr);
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
  emptyScratch();
  const std::string target = kScratch + "\\binaudio.exe";
  writeFile(target, "old version");

  {
    Result<ReplacementFile> file = ReplacementFile::create(target);
    CHECK(file.ok());
    CHECK(file.value.write("new ", 4).ok());
    CHECK(file.value.write("version", 7).ok());
    // Until the commit the target is untouched and the new bytes sit beside it.
    CHECK_EQ(readFile(target), std::string("old version"));
    std::vector<std::string> names = listScratch();
    CHECK_EQ(names.size(), size_t{2});
    for (const std::string& name : names) {
      if (name != "binaudio.exe") {
        CHECK_MSG(name.rfind("binaudio.exe.", 0) == 0, name);
      }
    }
    CHECK(file.value.commit().ok());
  }
  CHECK_EQ(readFile(target), std::string("new version"));
  CHECK_EQ(listScratch().size(), size_t{1});
  CHECK(!exists(target + ".old"));

  // Dropped without a commit: the temporary file goes, the target stays.
  {
    Result<ReplacementFile> file = ReplacementFile::create(target);
    CHECK(file.ok());
    CHECK(file.value.write("half", 4).ok());
    CHECK_EQ(listScratch().size(), size_t{2});
  }
  CHECK_EQ(listScratch().size(), size_t{1});
  CHECK_EQ(readFile(target), std::string("new version"));

  // A target that does not exist yet is simply created.
  {
    Result<ReplacementFile> file = ReplacementFile::create(kScratch + "\\fresh.exe");
    CHECK(file.ok());
    CHECK(file.value.write("fresh", 5).ok());
    CHECK(file.value.commit().ok());
  }
  CHECK_EQ(readFile(kScratch + "\\fresh.exe"), std::string("fresh"));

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

void runningExecutableReplaced() {
  emptyScratch();
  const std::string updater = kScratch + "\\updater.exe";
  const std::string old = updater + ".old";
  const std::string original = readFile(kChild);
  CHECK(original.size() > 1000);
  writeFile(updater, original);

  // The running copy: the file of a running image cannot be overwritten on Windows.
  ProcessSpec sleeper = childRun(updater, {"sleep", "60000"});
  sleeper.out = Stream::Null;
  Result<long long> pid = startDetached(sleeper);
  CHECK(pid.ok());
  HANDLE running =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid.value));
  CHECK(running != nullptr);

  // The new copy: the same program with bytes appended, so that it still runs and is told apart.
  const std::string replacement = original + "NEW COPY";
  {
    Result<ReplacementFile> file = ReplacementFile::create(updater);
    CHECK(file.ok());
    CHECK(file.value.write(replacement.data(), replacement.size()).ok());
    Result<Unit> committed = file.value.commit();
    CHECK_MSG(committed.ok(), committed.error.value_or(""));
  }
  CHECK(readFile(updater) == replacement);
  CHECK(exists(old));
  CHECK(readFile(old) == original);
  CHECK_EQ(listScratch().size(), size_t{2});

  // The new copy runs while the old one still does.
  Result<std::string> out = runProcess(childRun(updater, {"out", "new copy runs"}), 30s);
  CHECK_EQ(out.value, std::string("new copy runs"));

  // Once the old copy has ended, the next start removes its file.
  if (running != nullptr) {
    TerminateProcess(running, 0);
    WaitForSingleObject(running, 30000);
    CloseHandle(running);
  }
  out = runProcess(childRun(updater, {"exe-path"}), 30s);
  CHECK(out.ok());
  CHECK_MSG(
      out.value.size() > 12 && out.value.compare(out.value.size() - 12, 12, "\\updater.exe") == 0,
      out.value);
  CHECK(!exists(old));
  CHECK(exists(updater));
  emptyScratch();
  RemoveDirectoryW(toWide(kScratch).c_str());
}

}  // namespace

int main() {
  paths();
  ownPath();
  replacementFile();
  runningExecutableReplaced();
  return wintest::finish("files_win_test");
}
