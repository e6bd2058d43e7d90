// quillmere-dist index on real release folders: an index beside each component that reads back
// as that file's (length, SHA-256, chunks), written under a temporary name and renamed, so that a
// failure (a full disk) leaves no partial index; symbolic links refused like everywhere in a
// release, before anything is written.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "dist_release.h"
#include "formats/chunk_index.h"
#include "formats/signature.h"
#include "index.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ReleaseFolder;
using testsupport::run;
using testsupport::writeFile;

const std::string kDist = QUILLMERE_DIST_EXE;

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> withIndexes(std::set<std::string> names) {
  for (const char* c : testsupport::kComponents) names.insert(std::string(c) + ".exe.chunks");
  return names;
}

// Checks dir/<name>.exe.chunks against the file: it reads, and holds the file's length, SHA-256
// and chunks with the release parameters.
void expectIndexOf(const std::string& dir, const std::string& name) {
  SCOPED_TRACE(name);
  std::string file = readFile(dir + "/" + name + ".exe");
  quill::Result<quill::ChunkIndex> index =
      quill::decodeChunkIndex(readFile(dir + "/" + name + ".exe.chunks"));
  ASSERT_TRUE(index.ok()) << index.error.value_or("");
  EXPECT_EQ(index.value.length, file.size());
  quill::Sha256 sha;
  sha.update(file.data(), file.size());
  EXPECT_EQ(index.value.sha256, sha.finish().value);
  EXPECT_EQ(index.value.params, quill::kDefaultChunkParams);
  quill::ChunkScanner scanner(quill::kDefaultChunkParams);
  std::vector<quill::Chunk> chunks;
  scanner.update(file.data(), file.size(), chunks);
  scanner.finish(chunks);
  ASSERT_EQ(index.value.chunks.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(index.value.chunks[i], (quill::ChunkEntry{chunks[i].length, chunks[i].hash}));
  }
  struct stat st {};
  ::lstat((dir + "/" + name + ".exe.chunks").c_str(), &st);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DistIndex, WritesAnIndexBesideEachComponent) {
  ReleaseFolder release;
  // A stale index of an earlier file, and a temporary file an interrupted run left.
  writeFile(release.dir + "/binasset_4k.exe.chunks", "an index of another build");
  writeFile(release.dir + "/binaudio.exe.chunks.tmp-Ab12Cd", "half an index");
  std::set<std::string> before = entries(release.dir);

  testsupport::ChildExit done = run({kDist, "index", "--release", release.dir});
  ASSERT_TRUE(done.exited);
  EXPECT_EQ(done.status, 0) << done.err;
  for (const char* name : testsupport::kComponents) {
    expectIndexOf(release.dir, name);
    std::string file = readFile(release.dir + "/" + name + ".exe");
    std::string line =
        std::string(name) + ".exe.chunks: " + std::to_string(file.size()) + " bytes in ";
    EXPECT_NE(done.out.find(line), std::string::npos) << done.out;
  }
  before.erase("binaudio.exe.chunks.tmp-Ab12Cd");
  std::set<std::string> expected = withIndexes(before);
  expected.insert({"sha256", "versions-answer.json"});
  EXPECT_EQ(entries(release.dir), expected);
  // Each file and its index at its content's address, as publish serves them, and the answer that
  // names them, an object store's layout.
  std::set<std::string> addresses;
  for (const char* name : testsupport::kComponents) {
    const std::string file = readFile(release.dir + "/" + name + ".exe");
    const std::string at = release.dir + "/" + testsupport::contentFile(file);
    EXPECT_TRUE(readFile(at) == file) << name;
    EXPECT_EQ(readFile(at + ".chunks"), readFile(release.dir + "/" + name + ".exe.chunks"));
    addresses.insert(at.substr(at.rfind('/') + 1));
    addresses.insert(at.substr(at.rfind('/') + 1) + ".chunks");
  }
  EXPECT_EQ(entries(release.dir + "/sha256"), addresses);
  EXPECT_EQ(readFile(release.dir + "/versions-answer.json"),
            testsupport::publishedAnswer(release.files));
  // The big component: 3 MiB in about a hundred chunks, an index of about a thousand bytes.
  EXPECT_NE(done.out.find("binasset_4k.exe.chunks: 3145745 bytes in "), std::string::npos);

  // Run again over its own indexes: the same bytes.
  std::string first = readFile(release.dir + "/binasset_4k.exe.chunks");
  EXPECT_EQ(run({kDist, "index", "--release=" + release.dir}).status, 0);
  EXPECT_EQ(readFile(release.dir + "/binasset_4k.exe.chunks"), first);
}

// What makes the command write nothing at all: a component that is a symbolic link or missing,
// or an index in the way that is not a regular file. The link and its target stay as they were.
TEST(DistIndex, RefusesLinksAndMissingComponentsBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"component is a symbolic link",
       [](const std::string& dir) {
         fs::remove(dir + "/binaudio.exe");
         fs::create_symlink("../secret.txt", dir + "/binaudio.exe");
       },
       "binaudio.exe: a symbolic link, not served"},
      {"component missing", [](const std::string& dir) { fs::remove(dir + "/binasset_low.exe"); },
       "binasset_low.exe: No such file or directory"},
      {"component is a folder",
       [](const std::string& dir) {
         fs::remove(dir + "/application.exe");
         fs::create_directory(dir + "/application.exe");
       },
       "application.exe: not a regular file"},
      {"index is a symbolic link",
       [](const std::string& dir) {
         fs::create_symlink("../secret.txt", dir + "/binasset_high.exe.chunks");
       },
       "binasset_high.exe.chunks: a symbolic link is in the way, left as it is"},
      {"index is a folder",
       [](const std::string& dir) { fs::create_directory(dir + "/updater.exe.chunks"); },
       "updater.exe.chunks: not a regular file is in the way, left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseFolder release;
    c.spoil(release.dir);
    std::set<std::string> before = entries(release.dir);
    testsupport::ChildExit done = run({kDist, "index", "--release", release.dir});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "quillmere-dist index: " + c.error + "\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(entries(release.dir), before);
    EXPECT_EQ(readFile(release.tmp / "secret.txt"), "outside the release\n");
  }
}

// A full disk while the big component's index is written (the file size limit): the error names
// it, its index is not there, under its name or a temporary one, and the indexes written before
// it are whole.
TEST(DistIndex, LeavesNoPartialIndexWhenAWriteFails) {
  ReleaseFolder release;
  std::set<std::string> before = entries(release.dir);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 512;  // the small components' indexes fit, the big one's does not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  quill::Result<std::vector<quilldist::IndexedFile>> done = quilldist::indexRelease(release.dir);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(done.ok());
  EXPECT_EQ(*done.error, release.dir + "/binasset_4k.exe.chunks: File too large");
  std::set<std::string> expected = before;
  for (const char* name : {"updater", "application", "binaudio"}) {
    expected.insert(std::string(name) + ".exe.chunks");
    expectIndexOf(release.dir, name);
  }
  EXPECT_EQ(entries(release.dir), expected);
}

TEST(DistIndex, ReadsItsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "quillmere-dist index: --release is required\n"},
      {{"--release"}, 2, "quillmere-dist index: --release needs a value\n"},
      {{"--release", "/nonexistent", "--rate", "1"},
       2,
       "quillmere-dist index: unknown option --rate\n"},
      {{"--release", "/nonexistent/release"},
       1,
       "quillmere-dist index: release folder /nonexistent/release: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kDist, "index"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ChildExit done = run(argv);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.err.substr(0, done.err.find('\n') + 1), c.err);
  }
  testsupport::ChildExit help = run({kDist, "index", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, quilldist::kIndexUsage);
}

}  // namespace
