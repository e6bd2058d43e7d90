// The Windows child processes: captured output and exit statuses, arguments that reach the child
// unchanged, null and inherited streams, the time bound, the environment, detached starts.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "platform/process.h"
#include "platform/wide-win32.h"
#include "update/probe.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

const std::string kChild = WINTEST_CHILD_EXE;

ProcessSpec childSpec(std::vector<std::string> args, std::string path = kChild) {
  ProcessSpec spec;
  spec.path = path;
  spec.args = {path};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.in = Stream::Null;
  spec.out = Stream::Capture;
  spec.err = Stream::Null;
  return spec;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void outputAndExitStatuses() {
  // The probe's case: a version text with a line break, exactly as written.
  Result<std::string> r = runProcess(childSpec({"out", "2.0.1\r\n"}), 10s);
  CHECK(r.ok());
  CHECK_EQ(r.value, std::string("2.0.1\r\n"));

  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"exit", "0"}, ""},
      {{"exit", "3"}, "exit status 3"},
      {{"exit", "255"}, "exit status 255"},
  };
  for (const Case& c : cases) {
    Result<std::string> run = runProcess(childSpec(c.args), 10s);
    CHECK_EQ(run.error.value_or(""), c.error);
  }

  // Standard error is not captured; standard output of a failing child is kept.
  r = runProcess(childSpec({"err", "on stderr"}), 10s);
  CHECK(r.ok());
  CHECK_EQ(r.value, std::string(""));

  // As much as is kept (64 KiB, all a pipe holds): nothing lost. One byte more fails the run,
  // at once even when the child would stay (the bound only catches a hang).
  r = runProcess(childSpec({"big", "65536"}), 30s);
  CHECK(r.ok());
  CHECK(r.value == std::string(65536, 'x'));
  for (const char* mode : {"big", "big-stay"}) {
    for (const char* size : {"65537", "3000000"}) {
      r = runProcess(childSpec({mode, size}), 30s);
      CHECK_EQ(r.error.value_or(""), "output of " + kChild + " longer than 65536 bytes");
      CHECK(r.value == std::string(65536, 'x'));
    }
  }

  // The probe's relative path, with a forward slash, from the working folder.
  r = runProcess(childSpec({"out", "relative"}, "./wintest_child.exe"), 10s);
  CHECK_EQ(r.error.value_or(""), std::string(""));
  CHECK_EQ(r.value, std::string("relative"));
}

void outputReadUntilThePipeBreaks() {
  // The child exits at once; what its own child writes later still belongs to the output.
  Result<std::string> r = runProcess(childSpec({"grandchild", "from the grandchild"}), 30s);
  CHECK_EQ(r.error.value_or(""), std::string(""));
  CHECK_EQ(r.value, std::string("from the grandchild"));
}

void concurrentStartsShareNoPipe() {
  // A slow captured run in another thread must not hold the pipe of a quick one started meanwhile.
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    runProcess(childSpec({"sleep", "8000"}), 30s);
    slowDone = true;
  });
  Sleep(500);
  Result<std::string> quick = runProcess(childSpec({"out", "quick"}), 30s);
  CHECK_EQ(quick.value, std::string("quick"));
  CHECK(!slowDone.load());
  slow.join();
}

void startsTheUpdaterItself() {
  // As the restart does: updater.exe, whose manifest asks for administrator rights, started by a
  // process that has them. Its SDL DLLs are the stubs, found through PATH.
  std::wstring path(32768, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  ProcessSpec spec = childSpec({"--version"}, WINTEST_UPDATER_EXE);
  spec.extraEnv = {{"PATH", std::string(WINTEST_STUB_DIR) + ";" + toUtf8(path)}};
  Result<std::string> r = runProcess(spec, 30s);
  CHECK_EQ(r.error.value_or(""), std::string(""));
  // Binary standard output: a line feed alone, as on Linux.
  CHECK_EQ(r.value, std::string("1.0.0\n"));

  // As the update job checks a new updater: under its temporary name, which is no ".exe".
  std::string copy = std::string(WINTEST_UPDATER_EXE) + ".part-check";
  CHECK(CopyFileW(toWide(WINTEST_UPDATER_EXE).c_str(), toWide(copy).c_str(), FALSE));
  SetEnvironmentVariableW(L"PATH", (toWide(WINTEST_STUB_DIR) + L";" + path).c_str());
  Result<std::string> answer = queryVersion(copy, std::chrono::milliseconds(30000));
  SetEnvironmentVariableW(L"PATH", path.c_str());
  DeleteFileW(toWide(copy).c_str());
  CHECK_EQ(answer.error.value_or(""), std::string(""));
  CHECK_EQ(answer.value, std::string("1.0.0"));
}

void startErrors() {
  HANDLE f =
      CreateFileW(L"not-a-program.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(f, "plain text\n", 11, &written, nullptr);
  CloseHandle(f);
  for (const std::string path : {"./missing.exe", "./not-a-program.exe"}) {
    Result<std::string> r = runProcess(childSpec({"exit", "0"}, path), 10s);
    CHECK(!r.ok());
    CHECK_MSG(startsWith(r.error.value_or(""), "cannot start " + path + ": "),
              r.error.value_or(""));
  }
  DeleteFileW(L"not-a-program.exe");

  ProcessSpec spec = childSpec({"exit", "0"});
  spec.err = Stream::Capture;
  CHECK(!runProcess(spec, 10s).ok());
  spec = childSpec({"exit", "0"});
  CHECK(!startDetached(spec).ok());  // its output is captured
}

void argumentsReachTheChildUnchanged() {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "trailing backslash\\",
      "trailing\\",
      "two\\\\",
      "back\\slash\\in\\path",
      "backslash before quote\\\"",
      "\\\\\"",
      "C:\\Program Files\\Quillmere\\",
      "--addr_bindata=127.0.0.1:1234",
      "accentué 漢字",
      "new\nline",
  };
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  Result<std::string> r = runProcess(childSpec(all), 10s);
  CHECK(r.ok());
  std::string expected;
  for (const std::string& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
  CHECK_EQ(r.value, expected);

  // A program path with a space.
  std::wstring spaced = L"with space";
  CreateDirectoryW(spaced.c_str(), nullptr);
  CopyFileW(toWide(kChild).c_str(), L"with space\\child copy.exe", FALSE);
  r = runProcess(childSpec({"args", "x"}, "with space\\child copy.exe"), 10s);
  CHECK_EQ(r.error.value_or(""), std::string(""));
  CHECK_EQ(r.value, std::string("1:x\n"));
  DeleteFileW(L"with space\\child copy.exe");
  RemoveDirectoryW(spaced.c_str());
}

void nullAndInheritedStreams() {
  // Null standard input: the child reads its end at once.
  Result<std::string> r = runProcess(childSpec({"stdin"}), 10s);
  CHECK(r.ok());
  CHECK_EQ(r.value, std::string("0"));

  // Null standard output: nothing captured, no failure.
  ProcessSpec spec = childSpec({"out", "dropped"});
  spec.out = Stream::Null;
  r = runProcess(spec, 10s);
  CHECK(r.ok());
  CHECK_EQ(r.value, std::string(""));

  // Inherited standard error: the child writes where the test writes.
  spec = childSpec({"err", "(a child's line on the inherited standard error)\n"});
  spec.err = Stream::Inherit;
  CHECK(runProcess(spec, 10s).ok());
}

void timeBound() {
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = runProcess(childSpec({"sleep", "60000"}), 500ms);
  auto took = std::chrono::steady_clock::now() - start;
  CHECK(!r.ok());
  CHECK_EQ(r.error.value_or(""), std::string("killed (still running after 0.5s)"));
  // Only to catch a hang: the child would sleep a minute.
  CHECK(took < 30s);
}

void environment() {
  SetEnvironmentVariableW(L"QUILLTEST_KEPT", L"kept");
  SetEnvironmentVariableW(L"QUILLTEST_REPLACED", L"old");
  ProcessSpec spec = childSpec({"env", "QUILLTEST_NEW"});
  spec.extraEnv = {{"QUILLTEST_NEW", "nouvelle valeur é"}, {"quilltest_replaced", "new"}};
  // The run's error is checked first, so that a failed start says why rather than as an empty
  // value.
  auto valueOf = [](const ProcessSpec& s) {
    Result<std::string> r = runProcess(s, 10s);
    CHECK_EQ(r.error.value_or(""), std::string(""));
    return r.value;
  };
  CHECK_EQ(valueOf(spec), std::string("nouvelle valeur é"));
  spec.args = {kChild, "env", "QUILLTEST_REPLACED"};
  CHECK_EQ(valueOf(spec), std::string("new"));
  spec.args = {kChild, "env", "QUILLTEST_KEPT"};
  CHECK_EQ(valueOf(spec), std::string("kept"));
  // Without extra variables the child has this process's environment.
  CHECK_EQ(valueOf(childSpec({"env", "QUILLTEST_KEPT"})), std::string("kept"));

  std::optional<std::string> taken = takeEnvironmentVariable("QUILLTEST_KEPT");
  CHECK(taken.has_value());
  CHECK_EQ(taken.value_or(""), std::string("kept"));
  CHECK(!takeEnvironmentVariable("QUILLTEST_KEPT").has_value());
  CHECK_EQ(valueOf(childSpec({"env", "QUILLTEST_KEPT"})), std::string("(unset)"));
}

void detachedStart() {
  std::string marker = "detached-marker.txt";
  DeleteFileW(toWide(marker).c_str());
  ProcessSpec spec = childSpec({"touch", marker, "ran"});
  spec.out = Stream::Null;
  Result<long long> pid = startDetached(spec);
  CHECK(pid.ok());
  CHECK(pid.value > 0);
  // Wait for the child's file; the bound only catches a child that never ran.
  std::string content;
  for (int i = 0; i < 400 && content.empty(); ++i) {
    HANDLE f = CreateFileW(toWide(marker).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      char buf[64];
      DWORD n = 0;
      if (ReadFile(f, buf, sizeof buf, &n, nullptr)) content.assign(buf, n);
      CloseHandle(f);
    }
    if (content.empty()) Sleep(50);
  }
  CHECK_EQ(content, std::string("ran"));
  DeleteFileW(toWide(marker).c_str());

  Result<long long> missing = startDetached(childSpec({}, "./missing.exe"));
  CHECK(!missing.ok());
}

}  // namespace

int main() {
  outputAndExitStatuses();
  outputReadUntilThePipeBreaks();
  concurrentStartsShareNoPipe();
  startErrors();
  startsTheUpdaterItself();
  argumentsReachTheChildUnchanged();
  nullAndInheritedStreams();
  timeBound();
  environment();
  detachedStart();
  return wintest::finish("process_win_test");
}
