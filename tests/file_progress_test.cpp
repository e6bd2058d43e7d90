// Progress of the game maker's commands that work through a release's files: quillmere-dist
// publish and index, quillmere-sign sign. Run with their standard error in a pipe, they print one
// line per file done; with --quiet, nothing at all on success. On a terminal, one line redrawn a
// few times a second.

#include "file_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "dist_release.h"
#include "proc_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildExit;
using testsupport::ReleaseFolder;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// What a command does to one file, as its line begins.
struct Step {
  std::string verb;
  std::string name;
};

// One line per step, in order: "<verb> <name>: <size>...; <n> of <steps> done", what is left told
// on every line but the last.
void expectLines(const std::string& err, const std::vector<Step>& steps,
                 const ReleaseFolder& release) {
  std::vector<std::string> lines = linesOf(err);
  ASSERT_EQ(lines.size(), steps.size()) << err;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& line = lines[i];
    // The big component is 3 MiB and 17 bytes; every other file a few bytes.
    uintmax_t bytes = std::filesystem::file_size(release.dir + "/" + steps[i].name);
    std::string size = bytes > 1024 ? "3.0 MiB" : std::to_string(bytes) + " bytes";
    EXPECT_EQ(line.rfind(steps[i].verb + " " + steps[i].name + ": " + size, 0), 0u) << line;
    std::string count =
        "; " + std::to_string(i + 1) + " of " + std::to_string(steps.size()) + " done";
    EXPECT_NE(line.find(count), std::string::npos) << line;
    EXPECT_EQ(line.find(" to go") != std::string::npos, i + 1 < steps.size()) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

class Commands : public testing::Test {
 protected:
  Commands() {
    ChildExit made = testsupport::run({QUILLMERE_SIGN_EXE, "keygen", "--out", keys()});
    EXPECT_EQ(made.status, 0) << made.err;
  }
  std::string keys() const { return scratch / "keys"; }
  ChildExit sign(const ReleaseFolder& release, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        QUILLMERE_SIGN_EXE, "sign",      "--key",    keys() + "/private.pem",
        "--release",        release.dir, "--number", "7"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run(argv);
  }
  ChildExit index(const ReleaseFolder& release, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QUILLMERE_DIST_EXE, "index", "--release", release.dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run(argv);
  }
  ChildExit publish(const ReleaseFolder& release, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QUILLMERE_DIST_EXE, "publish",  "--release",
                                  release.dir,        "--out",    release.tmp / "site",
                                  "--plain-http",     "--listen", "127.0.0.1:8080"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::run(argv);
  }
  testsupport::ScratchDir scratch;
};

TEST_F(Commands, OneLinePerFileDoneWhenNotOnATerminal) {
  std::vector<Step> hashed, indexed, published;
  for (const char* name : testsupport::kComponents) {
    std::string exe = std::string(name) + ".exe";
    hashed.push_back({"hashed", exe});
    indexed.push_back({"indexed", exe});
    // Each file copied, the component's signature with it, and its index made from the copy.
    published.push_back({"copied", exe});
    published.push_back({"indexed", exe});
    published.push_back({"copied", exe + ".sig"});
  }
  ReleaseFolder release;
  ChildExit signed_ = sign(release);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_EQ(linesOf(signed_.out).back(), "release 7") << "standard output as it was";
  expectLines(signed_.err, hashed, release);

  ChildExit indexedRun = index(release);
  ASSERT_EQ(indexedRun.status, 0) << indexedRun.err;
  // One line per index, and one that says where the content addresses and the answer are.
  EXPECT_EQ(linesOf(indexedRun.out).size(), 7u) << indexedRun.out;
  expectLines(indexedRun.err, indexed, release);

  ChildExit publishedRun = publish(release);
  ASSERT_EQ(publishedRun.status, 0) << publishedRun.err;
  EXPECT_NE(publishedRun.out.find("published release "), std::string::npos);
  // The release's own indexes are not copied: publish makes them again from its copies.
  std::vector<std::string> lines = linesOf(publishedRun.err);
  ASSERT_FALSE(lines.empty());
  if (lines.back().find("warning:") != std::string::npos) lines.pop_back();  // a closed folder
  std::string err;
  for (const std::string& l : lines) err += l + "\n";
  expectLines(err, published, release);
}

TEST_F(Commands, QuietPrintsNothingOnSuccessAndStillSaysWhatFails) {
  ReleaseFolder release;
  release.openToOthers();  // no warning of a closed folder from publish
  struct Case {
    const char* what;
    std::function<ChildExit()> run;
  } cases[] = {
      {"sign", [&] { return sign(release, {"--quiet"}); }},
      {"index", [&] { return index(release, {"--quiet"}); }},
      {"publish", [&] { return publish(release, {"--quiet"}); }},
  };
  for (const Case& c : cases) {
    ChildExit r = c.run();
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
  EXPECT_TRUE(std::filesystem::exists(release.dir + "/updater.exe.sig"));
  EXPECT_TRUE(std::filesystem::exists(release.dir + "/updater.exe.chunks"));
  EXPECT_TRUE(std::filesystem::exists(release.tmp / "site/quillmere.conf"));

  ReleaseFolder missing;
  std::filesystem::remove(missing.dir + "/binaudio.exe");
  for (ChildExit r :
       {sign(missing, {"--quiet"}), index(missing, {"--quiet"}), publish(missing, {"--quiet"})}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("binaudio.exe"), std::string::npos) << r.err;
  }
}

TEST(FileProgress, ATerminalLineIsRedrawnAFewTimesASecondThenCleared) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto now = std::chrono::steady_clock::time_point{};
  {
    quilldist::FileProgress progress(out, quilldist::FileProgress::Mode::Terminal,
                                     [&] { return now; });
    progress.plan(2, 16u << 20);
    progress.begin(quilldist::FileProgress::kCopy, "binasset_4k.exe", 8u << 20);
    // One second of 40 KiB pieces every 10 ms.
    for (int i = 0; i < 100; ++i) {
      now += 10ms;
      progress.advance(40u << 10);
    }
    progress.finish();
  }
  std::string text(4096, '\0');
  std::rewind(out);
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  std::vector<std::string> draws;
  for (size_t at = 0; (at = text.find('\r', at)) != std::string::npos; ++at) {
    draws.push_back(text.substr(at + 1, text.find('\r', at + 1) - at - 1));
  }
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, drawn over itself";
  // The first draw, five in the second of copying, and the clearing.
  ASSERT_EQ(draws.size(), 7u) << text;
  EXPECT_EQ(draws.back(), "\033[K") << "the line is cleared at the end";
  EXPECT_EQ(draws[5], "copying binasset_4k.exe 3.9 MiB/8.0 MiB, 3.9 MiB/s, 12.1 MiB left, 3s\033[K")
      << "bytes done, the rate, and what is left";
}

}  // namespace
