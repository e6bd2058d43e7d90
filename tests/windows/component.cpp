// A stand-in for a game component in the whole runs under Wine. Its version is not compiled in: it
// is the text after the last "\nQUILLMERE-COMPONENT-VERSION=" in its own file, up to the next line
// feed, so one build makes every version by appending a trailer (a release then differs in its
// bytes, too). With the single argument "--version" it prints that text and a line feed;
// otherwise it appends "started <its arguments, space-separated>" to game-started.txt in its own
// folder, and, with "hold" as its first argument, then stays running until it is ended (a component
// in use).

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wide-win32.h"

namespace {

std::wstring ownPath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return std::wstring(buf.data(), n);
}

std::string readAll(const std::wstring& path) {
  std::string content;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return content;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  return content;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quill::toUtf8(wargv[i]));
  LocalFree(wargv);
  const std::wstring self = ownPath();

  if (args.size() == 1 && args[0] == "--version") {
    const std::string marker = "\nQUILLMERE-COMPONENT-VERSION=";
    std::string content = readAll(self);
    size_t at = content.rfind(marker);
    if (at == std::string::npos) return 3;
    at += marker.size();
    std::string version = content.substr(at, content.find('\n', at) - at) + "\n";
    std::fwrite(version.data(), 1, version.size(), stdout);
    return 0;
  }

  std::string line = "started";
  for (const std::string& a : args) line += " " + a;
  line += "\n";
  std::wstring folder = self.substr(0, self.find_last_of(L"\\/"));
  FILE* f = _wfopen((folder + L"\\game-started.txt").c_str(), L"ab");
  if (f == nullptr) return 4;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  if (!args.empty() && args[0] == "hold") Sleep(INFINITE);
  return 0;
}
