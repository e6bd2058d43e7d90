// Child processes on Windows. CreateProcessW with exactly the handles the child needs (a handle
// list, so a pipe made for one child never leaks into another started at the same time, which
// would keep that pipe from breaking), and captured output read through an overlapped named pipe,
// so that one thread waits for output, exit and deadline at once.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle-win32.h"
#include "platform/process.h"
#include "platform/wide-win32.h"

namespace quill {
namespace {

// The system's text in the lower-case style of the exit texts, without a final period.
std::string reasonText(DWORD code) {
  std::string text = systemErrorText(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string startError(const std::string& path, DWORD code) {
  return "cannot start " + path + ": " + reasonText(code);
}

// One argument as the C runtime and CommandLineToArgvW read it back: quoted when it is empty or
// holds a space, tab, line break or quote; inside quotes, backslashes are doubled only where they
// precede a quote (an escaped one or the closing one).
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is read by other rules: no escapes, quotes only delimit it.
Result<std::wstring> commandLine(const ProcessSpec& spec) {
  std::vector<std::string> args = spec.args;
  if (args.empty()) args.push_back(spec.path);
  std::wstring line;
  std::wstring first = toWide(args[0]);
  if (first.find(L'"') != std::wstring::npos) {
    return Result<std::wstring>::failure(startError(spec.path, ERROR_INVALID_PARAMETER) +
                                         " (a quote in the program name)");
  }
  if (first.empty() || first.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + first + L"\"";
  } else {
    line = first;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    line += L' ';
    appendQuoted(line, toWide(args[i]));
  }
  return Result<std::wstring>::success(std::move(line));
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring entryName(const std::wstring& entry) {
  // Entries such as "=C:=C:\games" begin with '='; their name runs to the second one.
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring::npos ? entry.size() : eq);
}

// This process's environment with the extra variables set or replaced, as a sorted UTF-16 block.
std::wstring environmentBlock(const ProcessSpec& spec) {
  std::vector<std::wstring> entries;
  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [name, value] : spec.extraEnv) extra.emplace_back(toWide(name), toWide(value));
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      std::wstring name = entryName(entry);
      bool replaced = std::any_of(extra.begin(), extra.end(),
                                  [&](const auto& e) { return sameName(e.first, name); });
      if (!replaced) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + L"=" + value);
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        std::wstring na = entryName(a), nb = entryName(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable handle to the null device.
Handle openNull(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of one of this process's standard handles, or the null device when this
// process has none (started without a console, for example).
Handle inheritStd(DWORD which, bool write) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return openNull(write);
}

// The read end of a pipe for a child's output, overlapped so that reading can wait together with
// the child's exit and a deadline.
struct OutputPipe {
  Handle read;
  Handle write;  // inheritable, for the child
};

Result<OutputPipe> makeOutputPipe() {
  static std::atomic<unsigned> counter{0};
  wchar_t name[128];
  std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\quillmere-%lu-%u-%llu",
                static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1),
                static_cast<unsigned long long>(GetTickCount64()));
  OutputPipe pipe;
  pipe.read = Handle(CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!pipe.read.valid()) return Result<OutputPipe>::failure(reasonText(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  pipe.write = Handle(
      CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write.valid()) return Result<OutputPipe>::failure(reasonText(GetLastError()));
  return Result<OutputPipe>::success(std::move(pipe));
}

// The attribute list that limits inheritance to the given handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (!handles_.empty() &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~HandleList() {
    if (initialised_) {
      DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()));
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  // Null when the system refused the list (the caller then reports the error), or when there was
  // nothing to list.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  Handle process;
  DWORD pid = 0;
  Handle output;  // read end of the captured standard output, when captured
};

Result<Started> spawn(const ProcessSpec& spec) {
  // The inheritable handles made here live only until CreateProcessW has returned, and no other
  // start runs meanwhile: even where the handle list were not honoured, no child would get
  // another child's pipe.
  static std::mutex* startLock = new std::mutex;
  std::lock_guard<std::mutex> lock(*startLock);
  if (spec.in == Stream::Capture || spec.err == Stream::Capture) {
    return Result<Started>::failure(startError(spec.path, ERROR_INVALID_PARAMETER) +
                                    " (only standard output can be captured)");
  }
  Result<std::wstring> line = commandLine(spec);
  if (!line.ok()) return Result<Started>::failure(*line.error);

  Started started;
  Handle childIn, childOut, childErr;
  if (spec.out == Stream::Capture) {
    Result<OutputPipe> pipe = makeOutputPipe();
    if (!pipe.ok())
      return Result<Started>::failure("cannot start " + spec.path + ": " + *pipe.error);
    started.output = std::move(pipe.value.read);
    childOut = std::move(pipe.value.write);
  } else {
    childOut = spec.out == Stream::Null ? openNull(true) : inheritStd(STD_OUTPUT_HANDLE, true);
  }
  childIn = spec.in == Stream::Null ? openNull(false) : inheritStd(STD_INPUT_HANDLE, false);
  childErr = spec.err == Stream::Null ? openNull(true) : inheritStd(STD_ERROR_HANDLE, true);
  if (!childIn.valid() || !childOut.valid() || !childErr.valid()) {
    return Result<Started>::failure(startError(spec.path, GetLastError()));
  }

  // Windows 7's console handles are pseudo-handles that a handle list refuses; they reach the
  // child through its console anyway.
  std::vector<HANDLE> inheritable;
  for (HANDLE h : {childIn.get(), childOut.get(), childErr.get()}) {
    if ((reinterpret_cast<uintptr_t>(h) & 3) != 3) inheritable.push_back(h);
  }
  bool anyInheritable = !inheritable.empty();
  HandleList inherit(std::move(inheritable));
  if (anyInheritable && inherit.get() == nullptr) {
    return Result<Started>::failure(startError(spec.path, GetLastError()));
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = childIn.get();
  info.StartupInfo.hStdOutput = childOut.get();
  info.StartupInfo.hStdError = childErr.get();
  info.lpAttributeList = inherit.get();

  std::wstring application = toWide(spec.path);
  std::wstring mutableLine = line.value;
  std::wstring env;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!spec.extraEnv.empty()) env = environmentBlock(spec);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, flags,
                      env.empty() ? nullptr : env.data(), nullptr, &info.StartupInfo, &pi)) {
    return Result<Started>::failure(startError(spec.path, GetLastError()));
  }
  CloseHandle(pi.hThread);
  started.process = Handle(pi.hProcess);
  started.pid = pi.dwProcessId;
  // childOut closes here: from now on only the child holds the write end, so the pipe breaks when
  // the child and whatever inherited it from the child are gone.
  return Result<Started>::success(std::move(started));
}

// The error of an exit code, or none for 0.
std::optional<std::string> exitError(DWORD code) {
  if (code == 0) return std::nullopt;
  return "exit status " + std::to_string(code);
}

// One overlapped read in flight on the output pipe. The buffer and OVERLAPPED must stay put until
// the read has completed or been cancelled and collected.
struct PendingRead {
  OVERLAPPED ov{};
  Handle event;
  char buffer[65536];
  bool inFlight = false;
};

}  // namespace

struct detail::Child::State {
  std::string path;
  Handle process;
  Handle output;  // read end of the captured standard output, while it is open
  PendingRead read;
  bool exited = false;
  bool killed = false;
  std::optional<std::string> pendingError;  // told by the first wait
};

detail::Child::Child() = default;
detail::Child::Child(Child&& other) noexcept = default;
detail::Child& detail::Child::operator=(Child&& other) noexcept = default;

detail::Child::~Child() {
  if (state_) {
    std::string ignored;
    closeOutput(ignored, 0);
  }
}

Result<detail::Child> detail::Child::start(const ProcessSpec& spec) {
  Result<Started> started = spawn(spec);
  if (!started.ok()) return Result<Child>::failure(*started.error);
  Child child;
  child.state_ = std::make_unique<State>();
  State& s = *child.state_;
  s.path = spec.path;
  s.process = std::move(started.value.process);
  s.output = std::move(started.value.output);
  if (s.output.valid()) {
    s.read.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s.read.event.valid()) {
      s.pendingError = "read output of " + s.path + ": " + reasonText(GetLastError());
      s.output.reset();
    }
  }
  return Result<Child>::success(std::move(child));
}

bool detail::Child::outputOpen() const {
  return state_->output.valid();
}

bool detail::Child::exited() const {
  return state_->exited;
}

std::optional<std::string> detail::Child::wait(std::optional<std::chrono::milliseconds> bound,
                                               std::string& output, size_t maxBytes) {
  State& s = *state_;
  PendingRead& read = s.read;
  if (s.pendingError) return std::exchange(s.pendingError, std::nullopt);
  auto readFailed = [&](DWORD err) -> std::optional<std::string> {
    s.output.reset();
    if (err == ERROR_BROKEN_PIPE) return std::nullopt;  // the end of the output
    return "read output of " + s.path + ": " + reasonText(err);
  };
  if (s.output.valid() && !read.inFlight) {
    // A read that completes at once is news of its own; one that waits is waited for below.
    ResetEvent(read.event.get());
    read.ov = OVERLAPPED{};
    read.ov.hEvent = read.event.get();
    DWORD want = static_cast<DWORD>(std::min(sizeof read.buffer, maxBytes));
    DWORD n = 0;
    if (ReadFile(s.output.get(), read.buffer, want, &n, &read.ov)) {
      output.append(read.buffer, n);
      return std::nullopt;
    }
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return readFailed(err);
    read.inFlight = true;
  }

  HANDLE waits[2];
  DWORD count = 0;
  int readIndex = -1, exitIndex = -1;
  if (read.inFlight) {
    readIndex = static_cast<int>(count);
    waits[count++] = read.event.get();
  }
  if (!s.exited) {
    exitIndex = static_cast<int>(count);
    waits[count++] = s.process.get();
  }
  if (count == 0) return std::nullopt;
  DWORD timeout =
      bound ? static_cast<DWORD>(std::min<long long>(bound->count(), 1'000'000)) : INFINITE;
  DWORD r = WaitForMultipleObjects(count, waits, FALSE, timeout);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r == WAIT_FAILED) return "wait for " + s.path + ": " + reasonText(GetLastError());
  int index = static_cast<int>(r - WAIT_OBJECT_0);
  if (index == exitIndex) {
    s.exited = true;
  } else if (index == readIndex) {
    DWORD n = 0;
    read.inFlight = false;
    if (!GetOverlappedResult(s.output.get(), &read.ov, &n, FALSE))
      return readFailed(GetLastError());
    output.append(read.buffer, n);
  }
  return std::nullopt;
}

void detail::Child::closeOutput(std::string& output, size_t maxBytes) {
  State& s = *state_;
  if (s.read.inFlight) {
    // The read must be over before its buffer goes.
    CancelIoEx(s.output.get(), &s.read.ov);
    DWORD n = 0;
    if (GetOverlappedResult(s.output.get(), &s.read.ov, &n, TRUE)) {
      output.append(s.read.buffer, std::min<size_t>(n, maxBytes));
    }
    s.read.inFlight = false;
  }
  s.output.reset();
}

bool detail::Child::kill() {
  State& s = *state_;
  if (s.exited || WaitForSingleObject(s.process.get(), 0) == WAIT_OBJECT_0) {
    s.exited = true;
    return false;
  }
  s.killed = TerminateProcess(s.process.get(), 1) != 0;
  return s.killed;
}

std::optional<std::string> detail::Child::finish() {
  State& s = *state_;
  WaitForSingleObject(s.process.get(), INFINITE);
  s.exited = true;
  if (s.killed) return "killed";
  DWORD code = 0;
  if (!GetExitCodeProcess(s.process.get(), &code)) {
    return "wait for " + s.path + ": " + reasonText(GetLastError());
  }
  return exitError(code);
}

Result<long long> startDetached(const ProcessSpec& spec) {
  if (spec.out == Stream::Capture) {
    return Result<long long>::failure(startError(spec.path, ERROR_INVALID_PARAMETER) +
                                      " (a detached child's output cannot be captured)");
  }
  Result<Started> start = spawn(spec);
  if (!start.ok()) return Result<long long>::failure(*start.error);
  // The process handle closes with start: the child is never waited for.
  return Result<long long>::success(static_cast<long long>(start.value.pid));
}

std::optional<std::string> takeEnvironmentVariable(const std::string& name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  return toUtf8(value);
}

void useBinaryStandardStreams() {
  // The descriptors' mode is what counts: the logger writes to descriptor 2 directly, the rest
  // through stdio.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Windows has no such signal: a write beyond a quota fails with its error.
void failWritesBeyondFileSizeLimit() {}

}  // namespace quill
