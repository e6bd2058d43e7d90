/*
 * Runs version probes against small shell scripts, and once against the built updater, and checks
 * the text, the error and what is printed to standard output. Each test moves into a fresh scratch
 * folder first, because the probes look for their programs by relative path there. A failed probe
 * reports twice: a fixed error in its result, and a printed line giving the cause. A group of
 * probes carries on past a failure, leaving that component's version empty.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "proc_support.h"
#include "update/probe.h"

namespace {

using namespace quill;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::StdoutCapture;
using testsupport::WorkingFolder;
using testsupport::writeScript;

// Start of the line a failed probe prints; the cause and one line break follow it.
const std::string kMessage = "Erreur lors de l'exécution de la commande: ";

TEST(Probe, OutputsAndFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> script;  // none: no such file
    std::string text;
    std::optional<std::string> cause;  // the message's cause; none: no message, no error
    // Only the script that never ends shortens this, to 300ms, which its message shows as 0.3s.
    std::chrono::milliseconds timeLimit = kProbeTimeLimit;
  };
  const Case cases[] = {
      {"crlf", "printf '1.2.3\\r\\n'", "1.2.3", std::nullopt},
      {"mixed breaks", "printf '1.2.3\\n\\n\\r'", "1.2.3", std::nullopt},
      {"spaces kept", "printf ' 1.2.3 \\n'", " 1.2.3 ", std::nullopt},
      {"two lines", "printf '1.2\\nbeta\\n'", "1.2\nbeta", std::nullopt},
      {"leading break and tab kept", "printf '\\n\\t1.0\\n'", "\n\t1.0", std::nullopt},
      {"only a line break", "printf '\\r\\n'", "", std::nullopt},
      {"nothing at all", "exit 0", "", std::nullopt},
      {"standard error only", "echo 1.2.3 >&2", "", std::nullopt},
      {"program path and one argument", R"(printf '%s|' "$0" "$#" "$@")",
       "./probe.exe|1|--version|", std::nullopt},
      {"input and error on the null device",
       "readlink /proc/self/fd/0 /proc/self/fd/2 | tr '\\n' ' '", "/dev/null /dev/null ",
       std::nullopt},
      {"exit status 3", "printf 2.0; exit 3", "", "exit status 3"},
      {"missing file", std::nullopt, "", "cannot start ./probe.exe: no such file or directory"},
      {"never ends", "printf 1.0; exec sleep 1000", "", "signal: killed (still running after 0.3s)",
       300ms},
      {"prints without end", "exec yes 1.0.1", "", "output of ./probe.exe longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WorkingFolder cwd(dir.path());
    if (c.script) writeScript("probe.exe", *c.script);
    StdoutCapture out;
    Result<std::string> version = getVersion("probe.exe", c.timeLimit);
    // Taken before the checks, so the text compared is what the probe alone printed.
    std::string printed = out.take();
    // A failure discards partial output: the script that prints 2.0 and exits with 3 gives an
    // empty text.
    EXPECT_EQ(version.value, c.text);
    if (c.cause) {
      EXPECT_EQ(version.error, "command execution failed for get version");
      EXPECT_EQ(printed, kMessage + *c.cause + "\n");
    } else {
      // An empty version is still a success, as with "exit 0", so the text alone can't tell a
      // failure.
      EXPECT_TRUE(version.ok());
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(Probe, SixProbesInOrderAndOneFailureLeavesTheOthers) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  for (const ComponentInfo& c : kComponents) {
    // The gap falls in the middle of the order, so the three components after it show that probing
    // goes on.
    if (std::string(c.name) == "binaudio") continue;
    // Each script logs its start and end to one shared file; probes running at the same time could
    // interleave those lines.
    writeScript(std::string(c.name) + ".exe", std::string("echo start ") + c.name +
                                                  " >> order; printf 'v-" + c.name +
                                                  "\\n'; echo end " + c.name + " >> order");
  }
  StdoutCapture out;
  RespQuillmereVersions versions = getVersions();
  std::string printed = out.take();

  RespQuillmereVersions expected{"v-updater",     "v-application",   "",
                                 "v-binasset_4k", "v-binasset_high", "v-binasset_low"};
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(readFile("order"),
            "start updater\nend updater\nstart application\nend application\n"
            "start binasset_4k\nend binasset_4k\nstart binasset_high\nend binasset_high\n"
            "start binasset_low\nend binasset_low\n");
  EXPECT_EQ(printed, kMessage + "cannot start ./binaudio.exe: no such file or directory\n");
}

// Restores an environment variable at the end of the scope.
class EnvSwitch {
 public:
  explicit EnvSwitch(const char* name) : name_(name) {
    // Copied before the unset, which may invalidate the pointer getenv returned.
    if (const char* v = ::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~EnvSwitch() {
    // A variable that was unset stays unset, while one set to an empty string gets that back.
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  // Not copied, so the name must outlive this object; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Probe, TheBuiltUpdaterAnswersItsOwnProbeWithoutAWindow) {
  ScratchDir dir;
  WorkingFolder cwd(dir.path());
  testsupport::copyExecutable(QUILLMERE_UPDATER_EXE, "updater.exe");
  // Without a display, a copy that tried to open its window would fail and the probe with it.
  EnvSwitch display("DISPLAY");
  EnvSwitch wayland("WAYLAND_DISPLAY");
  StdoutCapture out;
  RespQuillmereVersions versions = getVersions();
  std::string printed = out.take();
  // The other five programs don't exist in the folder, so their versions stay empty.
  RespQuillmereVersions expected;
  expected.Updater = "1.0.0";
  EXPECT_EQ(versions, expected);
  // Those five do print start failures, so only the updater's is ruled out.
  EXPECT_EQ(printed.find(kMessage + "cannot start ./updater.exe"), std::string::npos) << printed;
}

}  // namespace
