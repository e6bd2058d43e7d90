// A child program for the Windows process and file tests. The first argument picks what it does:
//   args               prints each further argument as "<byte length>:<UTF-8 text>\n"
//   out TEXT           writes TEXT to standard output (no line break added)
//   err TEXT           writes TEXT to standard error
//   big N              writes N bytes to standard output
//   exit N             exits with status N
//   later TEXT         waits a moment, then writes TEXT to standard output
//   grandchild TEXT    starts "later TEXT" sharing its standard output, and exits at once
//   sleep MS           sleeps, then exits 0
//   env NAME           prints the variable's value, or "(unset)"
//   stdin              prints how many bytes standard input gave before its end
//   touch PATH TEXT    writes TEXT to the file PATH (to show that a detached child ran)
//   exe-path           reads its own path as the updater does at start-up and prints it
//   replace-self       replaces its own file, through a replacement file, with its own bytes and
//                      "NEW COPY" appended, and prints "replaced" or the error
//   part PATH MARK     starts a replacement file for PATH, writes to it, [seals it,] writes the
//   sealed PATH MARK   file MARK and waits to be ended
// Output is binary: no CR is added before LF.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide-win32.h"

namespace {

void writeOut(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  // The arguments as Windows splits them, in UTF-16, not through the C runtime's code page.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(quill::toUtf8(wargv[i], wcslen(wargv[i])));
  LocalFree(wargv);
  wchar_t wargvPath[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, wargvPath, MAX_PATH * 4);
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) {
      writeOut(stdout, std::to_string(args[i].size()) + ":" + args[i] + "\n");
    }
    return 0;
  }
  if (mode == "out") {
    writeOut(stdout, arg(2));
    return 0;
  }
  if (mode == "err") {
    writeOut(stderr, arg(2));
    return 0;
  }
  // "big N": N bytes, then the exit; "big-stay N": N bytes, then a minute's sleep.
  if (mode == "big" || mode == "big-stay") {
    size_t n = std::strtoull(arg(2).c_str(), nullptr, 10);
    std::string block(65536, 'x');
    while (n > 0) {
      size_t k = n < block.size() ? n : block.size();
      std::fwrite(block.data(), 1, k, stdout);
      n -= k;
    }
    std::fflush(stdout);
    if (mode == "big-stay") Sleep(60000);
    return 0;
  }
  if (mode == "exit") return std::atoi(arg(2).c_str());
  if (mode == "later") {
    Sleep(300);
    writeOut(stdout, arg(2));
    return 0;
  }
  if (mode == "grandchild") {
    // Starts "later TEXT" with this process's standard handles and exits at once: the output
    // pipe stays open until the grandchild is done.
    std::wstring line =
        L"\"" + std::wstring(wargvPath) + L"\" later \"" + quill::toWide(arg(2)) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wargvPath, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 104;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  if (mode == "sleep") {
    Sleep(static_cast<DWORD>(std::atoi(arg(2).c_str())));
    return 0;
  }
  if (mode == "env") {
    const std::wstring name = quill::toWide(arg(2));
    DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
      writeOut(stdout, "(unset)");
      return 0;
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
    value.resize(n);
    writeOut(stdout, quill::toUtf8(value));
    return 0;
  }
  if (mode == "stdin") {
    size_t total = 0;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) total += n;
    writeOut(stdout, std::to_string(total));
    return 0;
  }
  if (mode == "touch") {
    std::wstring path = quill::toWide(arg(2));
    std::wstring tmp = path + L".tmp";
    FILE* f = _wfopen(tmp.c_str(), L"wb");
    if (f == nullptr) return 101;
    writeOut(f, arg(3));
    std::fclose(f);
    // In one step, so the test never reads half a file.
    return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 102;
  }
  if (mode == "replace-self") {
    quill::initExecutablePath();
    auto path = quill::executablePath();
    if (!path.ok()) return 103;
    std::string bytes;
    {
      FILE* f = _wfopen(quill::toWide(path.value).c_str(), L"rb");
      if (f == nullptr) return 105;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
    bytes += "NEW COPY";
    auto file = quill::ReplacementFile::create(path.value);
    std::optional<std::string> error = file.error;
    if (!error) error = file.value.write(bytes.data(), bytes.size()).error;
    if (!error) error = file.value.commit().error;
    writeOut(stdout, error ? "error: " + *error : std::string("replaced"));
    return 0;
  }
  if (mode == "part" || mode == "sealed") {
    auto file = quill::ReplacementFile::create(arg(2));
    if (!file.ok()) return 106;
    if (!file.value.write("partial", 7).ok()) return 107;
    if (mode == "sealed" && !file.value.seal().ok()) return 108;
    FILE* f = _wfopen(quill::toWide(arg(3)).c_str(), L"wb");
    if (f == nullptr) return 101;
    std::fclose(f);
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "exe-path") {
    quill::initExecutablePath();
    auto path = quill::executablePath();
    writeOut(stdout, path.ok() ? path.value : "error: " + *path.error);
    return path.ok() ? 0 : 103;
  }
  return 100;
}
