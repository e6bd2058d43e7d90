// Resumption on Windows, with WinHTTP, against the loopback server's resumable file (started by
// run-with-server, which passes its ports): a download cut at 40 % goes on in the same run; one
// kept by a run killed outright is gone on with by the next; a kept partial marked read-only, or a
// component in use, leaves nothing behind; the start-up clean-up keeps kept partials.
//
// Run as "https_resume_win_test child <url> <target>", it is the run that gets killed.

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/letter_pattern.h"
#include "../support/scratch-win32.h"
#include "app/state.h"
#include "check.h"
#include "net/https_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide-win32.h"
#include "update/download.h"
#include "update/update_jobs.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;

const std::string kScratch = "resume_win_scratch";
const std::string kTarget = kScratch + "\\binasset_4k.exe";
std::string base;

uint64_t sizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

// Takes every progress post, as the main loop would, while it lives.
class Loop {
 public:
  Loop()
      : thread_([] {
          while (progressChan.receive() != nullptr) {
          }
        }) {}
  ~Loop() {
    progressChan.send(nullptr);
    thread_.join();
  }

 private:
  std::thread thread_;
};

bool replace(const std::string& url, std::vector<std::chrono::milliseconds> waits) {
  HttpsClient client{HttpsOptions{}};
  ReplacementRules rules;
  rules.announcedVersion = "2.0";
  rules.resumeWaits = std::move(waits);
  Loop loop;
  return replaceFile(client, kTarget, url, rules);
}

// What the server sent for a run: "<starts> <bytes>".
std::string served(const std::string& run) {
  HttpsClient client{HttpsOptions{}};
  std::string text;
  client.get(
      base + "/served?run=" + run, [](const HttpsHead&) { return true; },
      [&](const char* data, size_t size) {
        text.append(data, size);
        return true;
      });
  return text;
}

void cutInTheRun() {
  testsupport::emptyFolder(kScratch);
  testsupport::writeFile(kTarget, "old asset");
  const size_t size = 3000000;
  bool replaced = replace(base + "/resumable?size=3000000&cut=1200000&run=cut", {50ms, 50ms, 50ms});
  CHECK(replaced);
  CHECK(testsupport::readFile(kTarget) == testsupport::letterPatternBytes(size));
  CHECK_EQ(served("cut"), std::string("-,1200000 3000000"));
  CHECK_EQ(joined(testsupport::folderNames(kScratch)), std::string("binasset_4k.exe "));
}

// A server that ignores If-Range and sends the rest of a file republished under the same name, in a
// 206 that names no validator: the part is refused and the file fetched again from its first byte,
// never spliced from two builds.
void aPartNamingNoValidatorIsNotSpliced() {
  testsupport::emptyFolder(kScratch);
  testsupport::writeFile(kTarget, "old asset");
  bool replaced =
      replace(base + "/resumable?size=3000000&cut=1200000&run=unnamed&unnamed=1", {50ms, 50ms});
  CHECK(replaced);
  CHECK(testsupport::readFile(kTarget) == testsupport::letterPatternBytes(3000000));
  CHECK_EQ(served("unnamed"), std::string("-,1200000,- 6000000"));
  CHECK_EQ(joined(testsupport::folderNames(kScratch)), std::string("binasset_4k.exe "));
}

// A run killed outright (TerminateProcess) during the download keeps what it wrote; the next one
// goes on from its last whole block.
void killedThenGoneOn() {
  testsupport::emptyFolder(kScratch);
  testsupport::writeFile(kTarget, "old asset");
  const std::string url = base + "/resumable?size=5000000&stall=3000000&run=kill";
  ProcessSpec spec;
  spec.path = executablePath().value;
  spec.args = {spec.path, "child", url, kTarget};
  spec.in = Stream::Null;
  spec.out = Stream::Null;
  spec.err = Stream::Null;
  Result<long long> pid = startDetached(spec);
  CHECK(pid.ok());
  HANDLE process =
      pid.ok() ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid.value))
               : nullptr;
  CHECK(process != nullptr);
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    reached = sizeOf(kTarget + ".partial") >= 3000000;
    if (!reached) Sleep(100);
  }
  CHECK_MSG(reached, std::to_string(sizeOf(kTarget + ".partial")));
  if (process != nullptr) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
  }
  CHECK_EQ(testsupport::readFile(kTarget), std::string("old asset"));
  CHECK_EQ(joined(testsupport::folderNames(kScratch)),
           std::string("binasset_4k.exe binasset_4k.exe.partial binasset_4k.exe.partial.meta "));

  CHECK(replace(url, {}));
  CHECK(testsupport::readFile(kTarget) == testsupport::letterPatternBytes(5000000));
  // Two whole blocks of 1 MiB were held: the rest from there.
  CHECK_EQ(served("kill"), "-,2097152 " + std::to_string(3000000 + 5000000 - 2097152));
  CHECK_EQ(joined(testsupport::folderNames(kScratch)), std::string("binasset_4k.exe "));
}

// A kept partial that someone marked read-only is dropped all the same, and the file fetched whole;
// a component in use is not replaced, and its download leaves nothing beside it.
void inTheWay() {
  testsupport::emptyFolder(kScratch);
  testsupport::writeFile(kTarget, "old asset");
  const std::string url = base + "/resumable?size=2500000&cut=2200000&run=readonly";
  CHECK(!replace(url, {}));
  CHECK(SetFileAttributesW(toWide(kTarget + ".partial").c_str(), FILE_ATTRIBUTE_READONLY));
  CHECK(replace(url, {}));
  CHECK(testsupport::readFile(kTarget) == testsupport::letterPatternBytes(2500000));
  CHECK_EQ(served("readonly"), std::string("-,- 4700000"));
  CHECK_EQ(joined(testsupport::folderNames(kScratch)), std::string("binasset_4k.exe "));

  testsupport::emptyFolder(kScratch);
  const std::string original = testsupport::readFile(WINTEST_CHILD_EXE);
  testsupport::writeFile(kTarget, original);
  ProcessSpec holder;
  holder.path = kTarget;
  holder.args = {kTarget, "sleep", "60000"};
  holder.in = Stream::Null;
  holder.out = Stream::Null;
  Result<long long> pid = startDetached(holder);
  HANDLE process =
      pid.ok() ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid.value))
               : nullptr;
  CHECK(process != nullptr);
  Sleep(500);
  CHECK(!replace(base + "/resumable?size=2500000&run=running", {}));
  CHECK(testsupport::readFile(kTarget) == original);
  CHECK_EQ(joined(testsupport::folderNames(kScratch)), std::string("binasset_4k.exe "));
  if (process != nullptr) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 30000);
    CloseHandle(process);
  }
}

void startUpCleanUpKeepsKeptPartials() {
  testsupport::emptyFolder(kScratch);
  for (const char* name : {"binasset_4k.exe", "binasset_4k.exe.partial",
                           "binasset_4k.exe.partial.meta", "binasset_4k.exe.part-1-2-3"}) {
    testsupport::writeFile(kScratch + "\\" + name, "x");
  }
  removeStaleReplacements(kScratch, {"binasset_4k.exe"});
  CHECK_EQ(joined(testsupport::folderNames(kScratch)),
           std::string("binasset_4k.exe binasset_4k.exe.partial binasset_4k.exe.partial.meta "));
  testsupport::emptyFolder(kScratch);
  RemoveDirectoryW(toWide(kScratch).c_str());
}

}  // namespace

// WinHTTP gives the answer's Date too: a Last-Modified is a validator only when the answer was made
// at least a second after it.
void aDateIsAValidatorOnlyASecondBeforeTheAnswer() {
  const std::string modified = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Case {
    const char* date;
    std::string validator;
  };
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:01 GMT", modified},
      {"Wed, 21 Oct 2015 07:28:00 GMT", ""},
  };
  for (const Case& c : cases) {
    HttpsClient client{HttpsOptions{}};
    HttpsHead got;
    auto escaped = [](std::string text) {
      for (size_t at = 0; (at = text.find_first_of(" ,:", at)) != std::string::npos;) {
        const char* code = text[at] == ' ' ? "%20" : text[at] == ',' ? "%2C" : "%3A";
        text.replace(at, 1, code);
      }
      return text;
    };
    HttpsOutcome outcome = client.get(
        base + "/dated?date=" + escaped(c.date) + "&modified=" + escaped(modified),
        [&](const HttpsHead& head) {
          got = head;
          return true;
        },
        [](const char*, size_t) { return true; });
    CHECK_MSG(outcome.kind == HttpsOutcome::Kind::Complete, outcome.error);
    CHECK_EQ(got.date, std::string(c.date));
    CHECK_EQ(got.lastModified, modified);
    CHECK_EQ(rangeValidator(got), c.validator);
  }
}

int main(int argc, char** argv) {
  initExecutablePath();
  if (argc == 4 && std::string(argv[1]) == "child") {
    HttpsClient client{HttpsOptions{}};
    ReplacementRules rules;
    rules.announcedVersion = "2.0";
    rules.resumeWaits = {};
    Loop loop;
    replaceFile(client, argv[3], argv[2], rules);
    return 0;
  }
  if (argc < 4) {
    std::printf("usage: https_resume_win_test <https port> <http port> <untrusted https port>\n");
    return 2;
  }
  base = std::string("https://localhost:") + argv[argc - 3];
  cutInTheRun();
  aPartNamingNoValidatorIsNotSpliced();
  killedThenGoneOn();
  inTheWay();
  startUpCleanUpKeepsKeptPartials();
  aDateIsAValidatorOnlyASecondBeforeTheAnswer();
  return wintest::finish("https_resume_win_test");
}
