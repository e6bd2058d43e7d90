#pragma once
// Files and scratch folders for the Windows test programs, through Windows' own calls (header
// only: those programs include it without the rest of tests/support).

#include <windows.h>

#include <string>
#include <vector>

#include "platform/wide-win32.h"

namespace testsupport {

// The whole file, or "(missing)" when it cannot be opened.
inline std::string readFile(const std::string& path) {
  HANDLE f = CreateFileW(quill::toWide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "(missing)";
  std::string content;
  std::vector<char> buf(1 << 16);
  DWORD n = 0;
  while (ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0) {
    content.append(buf.data(), n);
  }
  CloseHandle(f);
  return content;
}

inline void writeFile(const std::string& path, const std::string& content) {
  HANDLE f = CreateFileW(quill::toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  DWORD n = 0;
  WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  CloseHandle(f);
}

// The names in a folder, in the order the system lists them.
inline std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(quill::toWide(folder + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = quill::toUtf8(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// Removes the files of a folder (read-only ones too) and makes sure it exists.
inline void emptyFolder(const std::string& folder) {
  for (const std::string& name : folderNames(folder)) {
    std::wstring path = quill::toWide(folder + "\\" + name);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
  }
  CreateDirectoryW(quill::toWide(folder).c_str(), nullptr);
}

}  // namespace testsupport
