// Building a component from its chunks, against the site that quillmere-dist publish writes and
// nginx serves: what is held here is copied, only the rest is fetched (nginx's access log tells
// how much), and whatever the index or the server does wrong, the whole download takes over and
// the right file is installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "dist_release.h"
#include "formats/chunk_index.h"
#include "formats/signature.h"
#include "keys.h"
#include "link_emulator.h"
#include "log_capture.h"
#include "net/https_client.h"
#include "nginx.h"
#include "platform/files.h"
#include "ports.h"
#include "proc_support.h"
#include "progress_recorder.h"
#include "ranged_server.h"
#include "read_gate.h"
#include "scripted_tls_server.h"
#include "small_fs.h"
#include "test_server.h"
#include "update/chunk_update.h"
#include "update/partial.h"
#include "update/update_jobs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::folderNames;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

// Each test has its own port: ctest runs them side by side.
const std::string kName = "binasset_4k";
const std::string kVersion = "4.0-beta";  // the release folder's text for Ba4
constexpr size_t kSize = 4 * 1024 * 1024 + 333;

// The build before: reproducible bytes.
// The size of a small drive that has `bytes` free besides what a download leaves free on it.
uint64_t keepingFree(uint64_t bytes) {
  return bytes + bytes / 19 + 4096;
}

std::string previousBuild() {
  return testsupport::randomBytes(kSize, 7);
}

// The new build: the previous with 8 scattered edits of 64 bytes, 48 KiB inserted at a quarter
// and 24 KiB removed at six tenths.
std::string nextBuild() {
  std::string next = previousBuild();
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = 40000 + i * (kSize / 9);
    for (size_t j = 0; j < 64; ++j) next[at + j] = static_cast<char>(next[at + j] ^ 0x5a);
  }
  next.insert(kSize / 4, testsupport::randomBytes(48 * 1024, 8));
  next.erase(kSize * 6 / 10, 24 * 1024);
  return next;
}

quill::ChunkIndex indexOf(const std::string& bytes) {
  quill::ChunkIndexBuilder builder(quill::kDefaultChunkParams);
  builder.update(bytes.data(), bytes.size());
  quill::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return builder.finish(sha.finish().value);
}

// A release whose binasset_4k is the new build, published, and nginx serving it on a port reserved
// for the test.
class PublishedSite {
 public:
  // With http2, nginx offers h2 on its TLS port, as a published site does by default.
  explicit PublishedSite(const std::string& httpDirectives = "", const std::string& signature = "",
                         bool http2 = false)
      : release(64 * 1024), port(reserved.number()) {
    writeFile(release.dir + "/" + kName + ".exe", next, 0755);
    if (!signature.empty()) writeFile(release.dir + "/" + kName + ".exe.sig", signature);
    release.openToOthers();
    chmod(scratch.path().c_str(), 0755);
    const std::string site = scratch / "site";
    std::vector<std::string> publish = {QUILLMERE_DIST_EXE,
                                        "publish",
                                        "--release",
                                        release.dir,
                                        "--out",
                                        site,
                                        "--cert",
                                        testsupport::testPkiFile("server.pem"),
                                        "--key",
                                        testsupport::testPkiFile("server.key"),
                                        "--listen",
                                        "127.0.0.1:" + std::to_string(port)};
    if (!http2) publish.push_back("--no-http2");
    published = testsupport::run(publish);
    if (published.status != 0) return;
    for (auto& entry : fs::directory_iterator(fs::path(site) / "releases")) {
      downloads = entry.path() / "distribution-windows/quillmere";
    }
    publishedIndex = readFile(indexPath());
    nginx = std::make_unique<testsupport::Nginx>(scratch / "nginx", site + "/quillmere.conf", port,
                                                 2, httpDirectives);
  }
  bool ready() const { return published.status == 0 && nginx && nginx->ready(); }
  std::string why() const {
    return published.err + published.out + (nginx ? nginx->errorLog() : std::string());
  }
  // Through the link emulator when one stands in front of nginx.
  std::string url() const {
    return "https://localhost:" + std::to_string(linkPort != 0 ? linkPort : port) +
           "/distribution-windows/quillmere/" + kName + ".exe";
  }
  fs::path indexPath() const { return downloads / (kName + ".exe.chunks"); }

  // The access log's lines ("METHOD TARGET STATUS BYTES") from line `from` on.
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> out;
    std::istringstream in(nginx->accessLog());
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n >= from) out.push_back(line);
    }
    return out;
  }

  const std::string next = nextBuild();
  testsupport::ReservedPort reserved;
  testsupport::ReleaseFolder release;
  testsupport::ScratchDir scratch;
  int port;
  int linkPort = 0;
  fs::path downloads;
  std::string publishedIndex;
  testsupport::ChildExit published;
  std::unique_ptr<testsupport::Nginx> nginx;
};

// The body bytes that nginx sent for the component's own file in those lines (its index apart).
uint64_t componentBytes(const std::vector<std::string>& lines, size_t* requests = nullptr) {
  const std::string target = " /distribution-windows/quillmere/" + kName + ".exe ";
  uint64_t bytes = 0;
  for (const std::string& line : lines) {
    size_t at = line.find(target);
    if (at == std::string::npos) continue;
    if (requests) ++*requests;
    std::string tail = line.substr(at + target.size());
    bytes += std::stoull(tail.substr(tail.find(' ') + 1));
  }
  return bytes;
}

struct Replaced {
  bool ok = false;
  std::string log;
  std::vector<testsupport::SeenPost> posts;
  // What the job's thread read (files and sockets alike).
  uint64_t bytesRead = 0;
};

// The bytes that the calling thread has read so far, by the kernel's count.
uint64_t threadBytesRead() {
  std::ifstream io("/proc/thread-self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// The component's replacement as its job makes it, in a game folder, from the file at url.
Replaced replaceFrom(const std::string& url, const fs::path& game, bool chunkIndexes = true,
                     const std::optional<quill::ReleaseKey>& key = {},
                     const std::string& signature = "",
                     const std::optional<quill::Sha256Digest>& address = {}) {
  quill::HttpsClient client(testsupport::testClientOptions(5s));
  quill::ReplacementRules rules;
  rules.announcedVersion = kVersion;
  rules.resumeWaits = {50ms, 50ms, 50ms};
  // The digest of a content's address, which the job puts in the rules.
  rules.sha256 = address;
  quill::Sha256 hash;
  uint64_t hashed = 0;
  quill::DigestCheck signedDigest;
  if (key) {
    signedDigest = [&](const quill::Sha256Digest& digest, uint64_t length) {
      return quill::verifyRelease(*key, 42, kName, kVersion, length, digest, signature);
    };
    rules.onPiece = [&](const char* data, size_t size) {
      hash.update(data, size);
      hashed += size;
    };
    rules.onRestart = [&] {
      hash = quill::Sha256();
      hashed = 0;
    };
    rules.accept = [&] {
      auto digest = hash.finish();
      return digest.ok() && signedDigest(digest.value, hashed).ok();
    };
  }
  Replaced r;
  testsupport::LogCapture log;
  {
    testsupport::ProgressRecorder recorder;
    std::thread job([&] {
      const uint64_t before = threadBytesRead();
      r.ok = quill::replaceComponent(client, (game / (kName + ".exe")).string(), url, kName, rules,
                                     signedDigest, chunkIndexes);
      r.bytesRead = threadBytesRead() - before;
    });
    job.join();
    r.posts = recorder.finish();
  }
  r.log = log.lines();
  return r;
}

Replaced replace(const PublishedSite& site, const fs::path& game, bool chunkIndexes = true,
                 const std::optional<quill::ReleaseKey>& key = {},
                 const std::string& signature = "") {
  return replaceFrom(site.url(), game, chunkIndexes, key, signature);
}

Replaced replace(const PublishedSite& site, const testsupport::ScratchDir& game,
                 bool chunkIndexes = true, const std::optional<quill::ReleaseKey>& key = {},
                 const std::string& signature = "") {
  return replace(site, game.path(), chunkIndexes, key, signature);
}

// A kept partial of the new file: its first `held` bytes, as an earlier run would leave them.
void keepPartial(const fs::path& game, const PublishedSite& site, size_t held,
                 const std::string& validator = "\"kept\"") {
  const std::string target = (game / (kName + ".exe")).string();
  quill::PartialIdentity id{kName + ".exe", site.url(), kVersion, validator, site.next.size()};
  auto partial = quill::KeptPartial::begin(target, id);
  ASSERT_TRUE(partial.ok()) << *partial.error;
  ASSERT_TRUE(partial.value.append(site.next.data(), held).ok());
  partial.value.keep();
}

void keepPartial(const testsupport::ScratchDir& game, const PublishedSite& site, size_t held) {
  keepPartial(game.path(), site, held);
}

// The ETag that nginx gives the new build.
std::string servedEtag(const PublishedSite& site) {
  std::string etag;
  quill::HttpsClient client(testsupport::testClientOptions(5s));
  client.get(
      site.url(),
      [&](const quill::HttpsHead& head) {
        etag = head.etag;
        return false;
      },
      [](const char*, size_t) { return false; });
  return etag;
}

std::string withByte(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

TEST(ChunkUpdate, OnlyWhatIsNotHeldIsFetched) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();
  const uint64_t indexSize = site.publishedIndex.size();

  struct Case {
    const char* name;
    std::optional<std::string> installed;  // none: no installed file
    size_t partial;                        // bytes of the new file kept by an earlier run
    bool chunkPath;                        // built from chunks, or downloaded whole
    uint64_t maxFetched;                   // of the component's own file
  };
  const uint64_t whole = site.next.size();
  const Case cases[] = {
      // 8 edits (a chunk or two each), the insertion and the removal (a few chunks around each):
      // a small part of the file.
      {"previous build", previous, 0, true, whole / 4},
      {"no installed file", std::nullopt, 0, false, whole},
      {"an unrelated file", testsupport::randomBytes(kSize, 99), 0, false, whole},
      // The partial holds the first edits and the insertion.
      {"partial and previous build", previous, whole / 2, true, whole / 8},
      {"partial alone", std::nullopt, whole / 2, true, whole / 2 + 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir game;
    if (c.installed) writeFile(game / (kName + ".exe"), *c.installed, 0755);
    if (c.partial > 0) keepPartial(game, site, c.partial);
    const size_t before = site.lines().size();
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    // The partial is gone with the install, and nothing else is left.
    EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
    std::vector<std::string> lines = site.lines(before);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /distribution-windows/quillmere/" + kName + ".exe.chunks 200 " +
                            std::to_string(indexSize));
    size_t requests = 0;
    const uint64_t fetched = componentBytes(lines, &requests);
    EXPECT_LE(fetched, c.maxFetched);
    if (c.chunkPath) {
      EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
      EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
      for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(" 206 "), std::string::npos);
      std::cout << c.name << ": " << fetched << " of " << whole << " bytes fetched in " << requests
                << " requests, index " << indexSize << " bytes\n";
    } else {
      EXPECT_NE(r.log.find("not building " + kName +
                           " from its chunks, downloading it whole: none of the new file's "
                           "chunks is held here"),
                std::string::npos)
          << r.log;
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(fetched, whole);
    }
  }
}

// Whatever an index says wrong, the whole download takes over in the same job and installs the
// right file; the installed build stays whole until then.
TEST(ChunkUpdate, AnIndexThatLiesFallsBackToTheWholeFile) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();
  const std::string good = site.publishedIndex;
  quill::ChunkIndex index = quill::decodeChunkIndex(good).value;

  quill::ChunkIndex wrongHash = index;
  wrongHash.chunks[wrongHash.chunks.size() / 2].hash ^= 1;
  quill::ChunkIndex wrongSha = index;
  wrongSha.sha256[0] ^= 1;
  std::string wrongLength = good;
  wrongLength[16 + 4 + 7] = static_cast<char>(wrongLength[16 + 4 + 7] + 1);
  std::string otherVersion = withByte(good, 16 + 3, 2);

  struct Case {
    const char* name;
    std::string index;
    const char* why;
  };
  const Case cases[] = {
      // Found locally under a hash that the new file's chunk does not have: fetched, and refused
      // as it arrives.
      {"a wrong chunk hash", quill::encodeChunkIndex(wrongHash), "does not match the index"},
      {"a wrong length", wrongLength, "its chunks add up to"},
      {"truncated", good.substr(0, good.size() - 5), "truncated"},
      // Made sparse below: longer than the bound, refused by its Content-Length.
      {"oversized", good, "longer than"},
      {"another format version", otherVersion, "format version 2"},
      {"another file's SHA-256", quill::encodeChunkIndex(wrongSha), "does not have the index's"},
      {"missing", "", "server returned: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index.empty()) {
      fs::remove(site.indexPath());
    } else {
      writeFile(site.indexPath(), c.index, 0644);
      if (std::string(c.name) == "oversized") {
        fs::resize_file(site.indexPath(), quill::kMaxChunkIndexSize + 1);
      }
    }
    testsupport::ScratchDir game;
    writeFile(game / (kName + ".exe"), previous, 0755);
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
    const std::string line = "not building " + kName + " from its chunks, downloading it whole: ";
    const size_t at = r.log.find(line);
    ASSERT_NE(at, std::string::npos) << r.log;
    EXPECT_NE(r.log.find(c.why, at), std::string::npos) << r.log;
    // One line, and no other failure.
    EXPECT_EQ(r.log.find(line, at + 1), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
  }
}

// At a content's address the file's SHA-256 is known first: an index of another file is not
// used, and the whole download that follows must have the address's digest.
TEST(ChunkUpdate, AnIndexOfAnotherFileThanItsAddressIsNotUsed) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  quill::ChunkIndex index = quill::decodeChunkIndex(site.publishedIndex).value;
  const quill::Sha256Digest address = index.sha256;
  index.sha256[0] ^= 1;
  writeFile(site.indexPath(), quill::encodeChunkIndex(index), 0644);
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  Replaced r = replaceFrom(site.url(), game.path(), true, {}, "", address);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("not building " + kName +
                       " from its chunks, downloading it whole: its chunk index is of another "
                       "file than its content's address names"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
}

// Indexes whose head alone shows that they would cost more than an index that the release tools
// write for that length (64-byte chunks cost 680 MB), or that are not the size their head gives:
// refused as soon as the head has come, before the rest is read, and the whole download follows.
TEST(ChunkUpdate, AnIndexWhoseHeadAsksTooMuchIsRefusedBeforeItIsRead) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();
  const std::string good = site.publishedIndex;
  // A head with these parameters, length and count, in the published index's format.
  auto head = [&](quill::ChunkParams params, uint64_t length, uint64_t count) {
    quill::ChunkIndex index;
    index.params = params;
    index.length = length;
    std::string bytes = quill::encodeChunkIndex(index);
    bytes.resize(quill::kChunkIndexHeaderSize - 8);
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes += static_cast<char>((count >> shift) & 0xff);
    return bytes;
  };
  const uint64_t most = (quill::kMaxChunkIndexSize - quill::kChunkIndexHeaderSize) / 12;
  struct Case {
    const char* name;
    std::string head;
    // The served file: the head, then zeros up to this size (a hole: no disk).
    uint64_t size;
    std::string why;
  };
  const Case cases[] = {
      {"64-byte chunks", head({64, 1024, 2048, 0}, most * 64, most), quill::kMaxChunkIndexSize,
       "chunk index: the smallest chunk size 64 is below the 8192 that releases are indexed with"},
      {"more chunks than the length allows", head(quill::kDefaultChunkParams, 1 << 20, most),
       quill::kMaxChunkIndexSize,
       "chunk index: " + std::to_string(most) +
           " chunks cannot make a file of 1048576 bytes with those parameters"},
      {"more chunks than an index may have",
       head(quill::kDefaultChunkParams, uint64_t{100} << 30, most + 1), 1 << 20,
       "chunk index: " + std::to_string(most + 1) +
           " chunks, more than the 64 MiB an index may have"},
      {"longer than its head gives", good, good.size() + (1 << 20),
       "the chunk index is " + std::to_string(good.size() + (1 << 20)) + " bytes long, not the " +
           std::to_string(good.size()) + " that its head gives"},
  };
  const std::string target = " /distribution-windows/quillmere/" + kName + ".exe.chunks ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(site.indexPath(), c.head, 0644);
    fs::resize_file(site.indexPath(), c.size);
    const size_t before = site.lines().size();
    testsupport::ScratchDir game;
    writeFile(game / (kName + ".exe"), previous, 0755);
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    EXPECT_NE(r.log.find("not building " + kName + " from its chunks, downloading it whole: " +
                         "cannot get its chunk index: " + c.why + "\n"),
              std::string::npos)
        << r.log;
    // What nginx sent of the index before the updater closed the connection: the socket buffers'
    // worth at most, never the whole of a large one.
    for (const std::string& line : site.lines(before)) {
      const size_t at = line.find(target);
      if (at == std::string::npos) continue;
      const std::string tail = line.substr(at + target.size());
      const uint64_t sent = std::stoull(tail.substr(tail.find(' ') + 1));
      if (c.size >= quill::kMaxChunkIndexSize) {
        EXPECT_LT(sent, c.size / 2) << line;
      }
    }
  }
  writeFile(site.indexPath(), good, 0644);
}

// A server that ignores ranges: the first part asked for comes as the whole file, which is not
// taken as a part, and the whole download follows.
TEST(ChunkUpdate, AServerThatAnswersRangesWithTheWholeFileIsDownloadedFromWhole) {
  PublishedSite site("max_ranges 0;");
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("downloading it whole: the server answered a request for a part of " +
                       site.url() + " with the whole file"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
}

// Without the member, nothing changes: one plain GET, no index asked for.
TEST(ChunkUpdate, WithoutTheMemberTheFileIsDownloadedWholeAsBefore) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  Replaced r = replace(site, game, /*chunkIndexes=*/false);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_EQ(r.log, "");
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_EQ(site.lines(), std::vector<std::string>{"GET /distribution-windows/quillmere/" + kName +
                                                   ".exe 200 " + std::to_string(site.next.size())});
}

// With a release key, the index's SHA-256 must be the one signed before anything else is fetched:
// an index of another file is not used, the whole file is, and its signature holds.
TEST(ChunkUpdate, ASignedReleaseChecksTheIndexBeforeFetchingAnything) {
  auto key = quill::signing::PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const std::string next = nextBuild();
  quill::Sha256 sha;
  sha.update(next.data(), next.size());
  auto signature = key.value.sign(42, kName, kVersion, next.size(), sha.finish().value);
  ASSERT_TRUE(signature.ok());
  const std::string signatureText = quill::signatureFileText(42, next.size(), signature.value);
  PublishedSite site("", signatureText);
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();

  // The published index: built from chunks, the signature checked.
  {
    testsupport::ScratchDir game;
    writeFile(game / (kName + ".exe"), previous, 0755);
    Replaced r = replace(site, game, true, key.value.publicKey(), signatureText);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == next);
  }
  // A valid index of another file (the previous build): not one byte of the component is asked
  // for a part; the whole file comes with one GET.
  writeFile(site.indexPath(), quill::encodeChunkIndex(indexOf(previous)), 0644);
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previous, 0755);
  const size_t before = site.lines().size();
  Replaced r = replace(site, game, true, key.value.publicKey(), signatureText);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_NE(r.log.find("downloading it whole: its chunk index announces a file that the release "
                       "did not sign"),
            std::string::npos)
      << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == next);
  std::vector<std::string> lines = site.lines(before);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GET /distribution-windows/quillmere/" + kName + ".exe 200 " +
                          std::to_string(next.size()));
}

// The bytes that this process has read so far, files and sockets alike.
uint64_t bytesReadByThisProcess() {
  std::istringstream io(readFile("/proc/self/io"));
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

// What the chunk path reads and plans is bounded by the new file's length, whatever the index or
// the installed file: an index of the right SHA-256 that lists millions of copies of one chunk
// found in a 64 MiB zero file (a file of some 700 GiB by its own account) is refused at once and
// the whole file downloaded; an installed file far larger than the new one is not read to its end.
// Before, the first took hours and gigabytes (the test's time-out catches a hang).
TEST(ChunkUpdate, AnIndexOrInstalledFileOutOfProportionCostsNoMoreThanTheNewFile) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();

  {
    // The chunk that a run of zeros is cut into with the release's parameters.
    quill::ChunkScanner scanner(quill::kDefaultChunkParams);
    std::vector<quill::Chunk> zeroChunks;
    const std::string zeros(4 * quill::kDefaultChunkParams.maxSize, '\0');
    scanner.update(zeros.data(), zeros.size(), zeroChunks);
    ASSERT_FALSE(zeroChunks.empty());
    quill::ChunkIndex hostile;
    hostile.params = quill::kDefaultChunkParams;
    hostile.sha256 = quill::decodeChunkIndex(site.publishedIndex).value.sha256;
    const size_t copies =
        (quill::kMaxChunkIndexSize - quill::kChunkIndexHeaderSize) / quill::kChunkRecordSize;
    hostile.chunks.assign(copies, quill::ChunkEntry{zeroChunks[0].length, zeroChunks[0].hash});
    hostile.length = uint64_t{copies} * zeroChunks[0].length;
    writeFile(site.indexPath(), quill::encodeChunkIndex(hostile), 0644);
    hostile = {};
    testsupport::ScratchDir game;
    writeFile(game / (kName + ".exe"), std::string(64 * 1024 * 1024, '\0'), 0755);
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    EXPECT_NE(r.log.find("downloading it whole: the server's part of " + site.url() +
                         " (Content-Range: bytes 0-0/" + std::to_string(site.next.size()) +
                         ") is not bytes 0 to 0 of "),
              std::string::npos)
        << r.log;
    EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  }

  // The previous build followed by 1 GiB that holds nothing of the new file (a hole: no disk).
  writeFile(site.indexPath(), site.publishedIndex, 0644);
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  fs::resize_file(game / (kName + ".exe"), previousBuild().size() + (uint64_t{1} << 30));
  const uint64_t readBefore = bytesReadByThisProcess();
  Replaced r = replace(site, game);
  const uint64_t read = bytesReadByThisProcess() - readBefore;
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  // The installed file read as far as twice the new one (and the chunks copied read again).
  EXPECT_LT(read, 4 * site.next.size()) << read;
  std::cout << "read " << read << " bytes to build a file of " << site.next.size() << "\n";
}

// A server that keeps a validator for a changed file (a partial of another file under the very
// ETag it now serves): the whole download resumed from that partial does not have the SHA-256 of
// the index that the job read (and that is of a file of the served length), and starts over from
// its first byte; a file that never has it is not installed.
TEST(ChunkUpdate, AWholeDownloadMustHaveTheIndexsSha256) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string etag = servedEtag(site);
  ASSERT_FALSE(etag.empty());
  const std::string target = kName + ".exe";
  auto keepOtherPartial = [&](const testsupport::ScratchDir& game) {
    quill::PartialIdentity id{target, site.url(), kVersion, etag, site.next.size()};
    auto partial = quill::KeptPartial::begin((game / target).string(), id);
    ASSERT_TRUE(partial.ok()) << *partial.error;
    const std::string other = testsupport::randomBytes(3 * quill::kPartialBlock, 99);
    ASSERT_TRUE(partial.value.append(other.data(), other.size()).ok());
    partial.value.keep();
  };
  {
    // No installed file, and a partial of another file: nothing is held, the whole download
    // follows and goes on from the partial.
    testsupport::ScratchDir game;
    keepOtherPartial(game);
    const size_t before = site.lines().size();
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / target) == site.next);
    EXPECT_NE(r.log.find("GET " + site.url() +
                         ": the file does not have the SHA-256 of its index; downloading it "
                         "again from its first byte"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(folderNames(game), std::vector<std::string>{target});
    // The index, the file's first byte (its length confirmed), the rest after the partial, the
    // whole file.
    std::vector<std::string> lines = site.lines(before);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find(" 206 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" 206 "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "GET /distribution-windows/quillmere/" + target + " 200 " +
                            std::to_string(site.next.size()));
  }
  // An index of another file of the same length: the file is downloaded twice, then refused.
  quill::ChunkIndex wrongSha = quill::decodeChunkIndex(site.publishedIndex).value;
  wrongSha.sha256[0] ^= 1;
  writeFile(site.indexPath(), quill::encodeChunkIndex(wrongSha), 0644);
  testsupport::ScratchDir game;
  keepOtherPartial(game);
  Replaced r = replace(site, game);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("failed to download update of application, error: GET " + site.url() +
                       ": the file does not have the SHA-256 of its index"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{});
}

// The size of the new file that process `pid` is writing in folder (the build's own file, or an
// unnamed one), or 0 when it has none open.
uint64_t fileBeingWritten(const std::string& pid, const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code ec;
  for (auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    const bool building =
        target.find("(deleted)") != std::string::npos || target.ends_with(".exe.chunked");
    if (ec || target.rfind(prefix, 0) != 0 || !building) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) return static_cast<uint64_t>(st.st_size);
  }
  return 0;
}

// A part cut while it arrives (nginx's workers killed) is gone on with from the byte after the
// last one received, with If-Range, in the same job: no fallback, nothing fetched twice.
TEST(ChunkUpdate, ACutPartGoesOnWhereItWasCut) {
  PublishedSite site("limit_rate 1m;");
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  chmod(game.path().c_str(), 0755);
  // Three quarters kept: the rest comes slowly enough to be cut, and soon after.
  const uint64_t held = 3 * quill::kPartialBlock;
  keepPartial(game, site, held);
  Replaced r;
  std::thread killer([&] {
    EXPECT_TRUE(testsupport::eventually(
        [&] { return fileBeingWritten("self", game.path()) >= held + 128 * 1024; }, 60s));
    for (pid_t worker : site.nginx->workers()) kill(worker, SIGKILL);
  });
  r = replace(site, game);
  killer.join();
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  // The cut request, its worker killed, is not logged: after the file's first byte (asked for to
  // confirm its length), the rest came in one more part.
  std::vector<std::string> lines = site.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" 206 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" 206 "), std::string::npos) << lines[2];
  EXPECT_LE(componentBytes(lines), site.next.size() - held - 128 * 1024 + 1);
}

// The installed file is read once, its chunks written where the new file wants them as the scan
// finds them; whatever happens to it between two of those reads (the gate holds the job's read
// while the test cuts, changes or refuses the file), the right file is installed, from the bytes
// that the chunk hashes proved and the server's. With the server gone at that moment, the job
// ends there (its SHA-256 thread with it), nothing is installed, and the build's file holds only
// bytes of the new file at their places (or nothing).
TEST(ChunkUpdate, TheInstalledFileIsReadOnceWhateverHappensToItMeanwhile) {
  const std::string previous = previousBuild();
  const uint64_t mib = 1024 * 1024;
  enum class Then { Install, Fail };
  struct Case {
    const char* name;
    // At the job's second read of the installed file (its first block scanned and written).
    std::function<void(const fs::path& installed, PublishedSite& site)> atSecondRead;
    bool refuse;  // the second read fails (EPERM)
    Then then;
  };
  const Case cases[] = {
      {"nothing happens", [](const fs::path&, PublishedSite&) {}, false, Then::Install},
      {"cut short",
       [](const fs::path& installed, PublishedSite&) { fs::resize_file(installed, mib + 4096); },
       false, Then::Install},
      {"overwritten past its first block",
       [&](const fs::path& installed, PublishedSite&) {
         std::fstream out(installed, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(mib));
         const std::string noise = testsupport::randomBytes(previous.size() - mib, 7);
         out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
       },
       false, Then::Install},
      {"a read refused", [](const fs::path&, PublishedSite&) {}, true, Then::Install},
      {"the server gone",
       [](const fs::path&, PublishedSite& site) {
         const std::vector<pid_t> workers = site.nginx->workers();
         site.nginx->signal(SIGKILL);
         for (pid_t worker : workers) kill(worker, SIGKILL);
       },
       false, Then::Fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedSite site;
    ASSERT_TRUE(site.ready()) << site.why();
    testsupport::ScratchDir game;
    const fs::path installed = game / (kName + ".exe");
    writeFile(installed, previous, 0755);
    std::string atStart;
    Replaced r;
    int reads = 0;
    {
      testsupport::ReadGate gate(installed.string(), [&](int n) {
        if (n != 2) return true;
        c.atSecondRead(installed, site);
        return !c.refuse;
      });
      ASSERT_TRUE(gate.ready()) << gate.why();
      r = replace(site, game);
      reads = gate.reads();
      if (c.then == Then::Fail) atStart = readFile(installed);
    }
    // Blocks of 1 MiB and the bytes of the chunk under way: each byte once, and one read at the
    // end that finds nothing.
    EXPECT_LE(reads, static_cast<int>(previous.size() / mib) + 2);
    EXPECT_GE(reads, 2);
    std::cout << c.name << ": " << reads << " reads of the installed file, "
              << componentBytes(site.lines()) << " bytes of the file fetched\n";
    if (c.then == Then::Install) {
      EXPECT_TRUE(r.ok) << r.log;
      EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
      EXPECT_TRUE(readFile(installed) == site.next);
      EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
      continue;
    }
    EXPECT_FALSE(r.ok) << r.log;
    EXPECT_TRUE(atStart == previous);
    const std::string built = readFile(game / (kName + ".exe.chunked"));
    ASSERT_LE(built.size(), site.next.size());
    uint64_t ofTheNewFile = 0;
    for (size_t i = 0; i < built.size(); ++i) {
      if (built[i] == site.next[i]) {
        ++ofTheNewFile;
      } else {
        ASSERT_EQ(built[i], 0) << "byte " << i;
      }
    }
    // The first block's chunks, at least, were kept for the next start.
    EXPECT_GE(ofTheNewFile, mib / 2);
    EXPECT_EQ(folderNames(game),
              (std::vector<std::string>{kName + ".exe", kName + ".exe.chunked"}));
  }
}

// A drive that fills while the file is built (another program takes the room once the build has
// begun): the build ends at the write that fails, and the kept partial and the new file go, so
// that the drive has the room it had, and more.
TEST(ChunkUpdate, ADriveThatFillsWhileTheFileIsBuiltIsLeftAsItWas) {
  PublishedSite site("limit_rate 100k;");
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();
  const uint64_t held = quill::kPartialBlock;
  const uint64_t page = 4096;
  auto pages = [&](uint64_t bytes) { return (bytes + page - 1) / page * page; };
  testsupport::SmallFileSystem drive(
      keepingFree(pages(previous.size()) + held + page + pages(site.next.size()) + 16 * page));
  ASSERT_TRUE(drive.ready()) << drive.why();
  writeFile(drive / (kName + ".exe"), previous, 0755);
  keepPartial(drive.path(), site, held);
  const uint64_t room = drive.freeBytes();
  ASSERT_GE(room, site.next.size());
  std::thread filler([&] {
    EXPECT_TRUE(testsupport::eventually(
        [&] { return fileBeingWritten("self", drive.path()) >= held + 64 * 1024; }, 60s));
    const int fd = ::open((drive / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(page, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  });
  Replaced r = replace(site, drive.path());
  filler.join();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("<T>Failed to write file updater, error: write "), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("No space left on device"), std::string::npos) << r.log;
  EXPECT_TRUE(readFile(drive / (kName + ".exe")) == previous);
  EXPECT_EQ(folderNames(drive.path()), (std::vector<std::string>{kName + ".exe", "filler"}));
  fs::remove(drive / "filler");
  EXPECT_EQ(drive.freeBytes(), room + held + page);
}

// The job's process killed while it builds the file: the installed file is as it was, the kept
// partial still holds its blocks, nothing else is left, and the next run builds the file.
TEST(ChunkUpdate, AJobKilledWhileItBuildsTheFileLeavesEverythingAsItWas) {
  PublishedSite site("limit_rate 1m;");
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  chmod(game.path().c_str(), 0755);
  const std::string unrelated = testsupport::randomBytes(300000, 5);
  writeFile(game / (kName + ".exe"), unrelated, 0755);
  // Three quarters kept: the rest comes slowly enough to be cut, and soon after.
  const uint64_t held = 3 * quill::kPartialBlock;
  keepPartial(game, site, held);
  {
    testsupport::Child job({QUILLMERE_JOBRUNNER_FIXTURE},
                           {game.path().string(),
                            {{"JOBRUNNER_ORIGIN", "https://localhost:" + std::to_string(site.port)},
                             {"JOBRUNNER_CA", testsupport::testPkiFile("ca.pem")},
                             {"JOBRUNNER_COMPONENT", kName},
                             {"JOBRUNNER_VERSION", kVersion},
                             {"JOBRUNNER_CHUNKS", "1"}}});
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          return fileBeingWritten(std::to_string(job.pid()), game.path()) >= held + 128 * 1024;
        },
        60s));
    kill(job.pid(), SIGKILL);
    testsupport::ChildExit exit = job.wait(60s);
    EXPECT_FALSE(exit.exited) << exit.out;
  }
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == unrelated);
  // Still the new file's first blocks (those whose check values held when it was read).
  const std::string partial = readFile(game / (kName + ".exe.partial"));
  EXPECT_EQ(partial.size(), held);
  EXPECT_TRUE(partial == site.next.substr(0, partial.size()));
  // Beside it, the build's own file, with the bytes fetched at their places.
  EXPECT_EQ(folderNames(game),
            (std::vector<std::string>{kName + ".exe", kName + ".exe.chunked",
                                      kName + ".exe.partial", kName + ".exe.partial.meta"}));
  const std::string built = readFile(game / (kName + ".exe.chunked"));
  ASSERT_GE(built.size(), held + 128 * 1024);
  EXPECT_TRUE(built.substr(held, 128 * 1024) == site.next.substr(held, 128 * 1024));
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("left by an earlier build are in place"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
}

// The link lost for good while the file is built (nginx gone): the job fails, the bytes fetched
// stay where they belong in the build's file, and the next job, the server back, fetches only what
// they lack.
TEST(ChunkUpdate, ABuildCutForGoodIsGoneOnWithByTheNextJob) {
  PublishedSite site("limit_rate 1m;");
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  chmod(game.path().c_str(), 0755);
  const uint64_t whole = site.next.size();
  writeFile(game / (kName + ".exe"), site.next.substr(0, whole / 4), 0755);
  const fs::path built = game / (kName + ".exe.chunked");
  // The scan writes the installed quarter's chunks into the build's file first; the link is cut
  // once fetched bytes follow them there.
  const uint64_t scanned = (whole / 4 + 4095) / 4096 * 4096;
  std::thread killer([&] {
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          struct stat st {};
          return ::stat(built.c_str(), &st) == 0 &&
                 static_cast<uint64_t>(st.st_blocks) * 512 >= scanned + quill::kPartialBlock;
        },
        60s));
    const std::vector<pid_t> workers = site.nginx->workers();
    site.nginx->signal(SIGKILL);
    for (pid_t worker : workers) kill(worker, SIGKILL);
  });
  Replaced cut = replace(site, game);
  killer.join();
  EXPECT_FALSE(cut.ok) << cut.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next.substr(0, whole / 4));
  EXPECT_EQ(folderNames(game), (std::vector<std::string>{kName + ".exe", kName + ".exe.chunked"}));
  const std::string planned = "bytes held here, ";
  const size_t at = cut.log.find(planned);
  ASSERT_NE(at, std::string::npos) << cut.log;
  const uint64_t toFetch = std::stoull(cut.log.substr(at + planned.size()));
  // The new file's fetched bytes in the build's file, at their places, in whole pages (past
  // those that the scan found in the installed quarter).
  const std::string kept = readFile(built);
  uint64_t keptBytes = 0;
  for (size_t page = scanned; page + 4096 <= std::min<size_t>(kept.size(), whole); page += 4096) {
    if (kept.compare(page, 4096, site.next, page, 4096) == 0) keptBytes += 4096;
  }
  ASSERT_GE(keptBytes, quill::kPartialBlock / 2);
  ASSERT_LT(keptBytes, toFetch);

  site.nginx.reset();
  site.nginx = std::make_unique<testsupport::Nginx>(
      site.scratch / "nginx-again", site.scratch / "site/quillmere.conf", site.port, 2, "");
  ASSERT_TRUE(site.nginx->ready()) << site.nginx->errorLog();
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("left by an earlier build are in place"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  const uint64_t fetched = componentBytes(site.lines());
  std::cout << "cut for good: " << toFetch << " bytes to fetch, " << keptBytes
            << " kept; the next job fetched " << fetched << "\n";
  EXPECT_LE(fetched, toFetch - keptBytes + 2 * quill::kDefaultChunkParams.maxSize + 1);
}

// What a file planted under the build's name holds is reused only where the index proves it, each
// chunk at its own place: the right file is installed, only what the file lacks is fetched, and a
// link or another file's second name under that name is never followed nor written through (the
// name is replaced; a folder there is left, and the file built under a name of its own).
TEST(ChunkUpdate, AnEarlierBuildsFileIsReusedOnlyWhereItsChunksMatch) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const uint64_t whole = site.next.size();
  const uint64_t mib = 1024 * 1024;
  const uint64_t chunk = quill::kDefaultChunkParams.maxSize;
  testsupport::ScratchDir elsewhere;
  const fs::path linked = elsewhere / "linked";
  writeFile(linked, site.next, 0644);
  std::string middle = site.next;
  const std::string noise = testsupport::randomBytes(mib, 31);
  middle.replace(whole / 3, mib, noise);
  enum class Planted { File, Link, SecondName, Folder };
  struct Case {
    const char* name;
    std::optional<std::string> planted;  // none: what `kind` plants
    std::optional<std::string> installed;
    bool chunkPath;
    uint64_t maxFetched;  // of the component's own file, its first byte among them
    Planted kind = Planted::File;
  };
  const Case cases[] = {
      // Killed at half: the rest, and the chunks that the cut crosses.
      {"the new file's first half", site.next.substr(0, whole / 2), std::nullopt, true,
       whole - whole / 2 + chunk + 1},
      {"a mebibyte of noise in the middle", middle, std::nullopt, true, mib + 2 * chunk + 1},
      // Its tail goes: only the file's first byte is asked for, to confirm its length.
      {"the new file and more", site.next + noise, std::nullopt, true, 1},
      // Another release's chunks at their own places are the new file's, and held.
      {"the previous build, beside it", previousBuild(), previousBuild(), true, whole / 4},
      {"another file", testsupport::randomBytes(kSize, 32), std::nullopt, false, whole},
      {"a link to the new file", std::nullopt, std::nullopt, false, whole, Planted::Link},
      {"a second name of the new file", std::nullopt, std::nullopt, false, whole,
       Planted::SecondName},
      {"a folder, the previous build beside it", std::nullopt, previousBuild(), true, whole / 4,
       Planted::Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir game;
    const fs::path planted = game / (kName + ".exe.chunked");
    if (c.planted) writeFile(planted, *c.planted, 0600);
    if (c.kind == Planted::Link) fs::create_symlink(linked, planted);
    if (c.kind == Planted::SecondName) fs::create_hard_link(linked, planted);
    if (c.kind == Planted::Folder) fs::create_directory(planted);
    if (c.installed) writeFile(game / (kName + ".exe"), *c.installed, 0755);
    const size_t before = site.lines().size();
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    std::vector<std::string> left{kName + ".exe"};
    if (c.kind == Planted::Folder) left.push_back(kName + ".exe.chunked");
    EXPECT_EQ(folderNames(game), left);
    const uint64_t fetched = componentBytes(site.lines(before));
    EXPECT_LE(fetched, c.maxFetched) << r.log;
    EXPECT_EQ(r.log.find("downloading it whole") == std::string::npos, c.chunkPath) << r.log;
    std::cout << c.name << ": " << fetched << " of " << whole << " bytes fetched\n";
  }
  EXPECT_TRUE(readFile(linked) == site.next);
}

// On a real small file system: a new file that would not fit beside the installed one is not built
// (one line, nothing of the component fetched, the drive as it was), unless the whole download,
// going on from the kept partial, fits: it then takes over. An index's length is the server's
// before a job fails for it.
TEST(ChunkUpdate, AFileThatDoesNotFitIsNotBuilt) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string previous = previousBuild();
  {
    testsupport::SmallFileSystem drive(6 * 1024 * 1024);
    ASSERT_TRUE(drive.ready()) << drive.why();
    writeFile(drive / (kName + ".exe"), previous, 0755);
    const uint64_t room = drive.freeBytes();
    const size_t before = site.lines().size();
    Replaced r = replace(site, drive.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log.rfind("<T>not enough space for " + kName +
                              ": needs 4.0 MiB, 2.0 MiB free, of which 307.2 KiB stays free\n",
                          0),
              0u)
        << r.log;
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
    // Nothing of the component but the first byte, which confirms the index's length.
    EXPECT_LE(componentBytes(site.lines(before)), 1u);
    EXPECT_TRUE(readFile(drive / (kName + ".exe")) == previous);
    EXPECT_EQ(drive.freeBytes(), room);
  }
  {
    // An index of a far larger file than the server's: its length fails nothing, and the whole
    // download, of the server's own length, fits.
    testsupport::SmallFileSystem drive(
        keepingFree(previous.size() + site.next.size() + 1024 * 1024));
    ASSERT_TRUE(drive.ready()) << drive.why();
    writeFile(drive / (kName + ".exe"), previous, 0755);
    writeFile(site.indexPath(),
              quill::encodeChunkIndex(indexOf(site.next + std::string(16 * 1024 * 1024, '\0'))),
              0644);
    Replaced r = replace(site, drive.path());
    writeFile(site.indexPath(), site.publishedIndex, 0644);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_NE(r.log.find("not building " + kName +
                         " from its chunks, downloading it whole: " + "the server's part of"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("not enough space"), std::string::npos) << r.log;
    EXPECT_TRUE(readFile(drive / (kName + ".exe")) == site.next);
  }
  // The previous build, three blocks of the new file kept, and 1.5 MiB free: the whole download
  // starts over in the partial's room (a validator the server no longer gives), or goes on from the
  // partial as the chunk path read it, its bytes counted in the index's SHA-256 that the server
  // confirmed (the server's own validator), and fetches only the rest.
  const uint64_t held = 3 * quill::kPartialBlock;
  for (const std::string& validator : {std::string("\"kept\""), servedEtag(site)}) {
    SCOPED_TRACE(validator);
    testsupport::SmallFileSystem drive(
        keepingFree(previous.size() + held + 1536 * 1024 + 2 * 4096));
    ASSERT_TRUE(drive.ready()) << drive.why();
    writeFile(drive / (kName + ".exe"), previous, 0755);
    keepPartial(drive.path(), site, held, validator);
    const size_t before = site.lines().size();
    Replaced r = replace(site, drive.path());
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_NE(r.log.find("not building " + kName +
                         " from its chunks, downloading it whole: "
                         "not enough space for " +
                         kName + ": needs 4.0 MiB, "),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("from its first byte"), std::string::npos) << r.log;
    EXPECT_TRUE(readFile(drive / (kName + ".exe")) == site.next);
    if (validator != "\"kept\"") {
      EXPECT_LE(componentBytes(site.lines(before)), site.next.size() - held + 1);
    }
  }
}

// While the installed file is scanned for the new file's chunks, the bars show the bytes of it
// read against its length, before anything else. An unrelated installed file is scanned to its end
// and then downloaded whole, on a record of the download's own, so the scan's record is left as
// the scan left it (the loop, like the recorder here, takes a record once and reads it afresh at
// each frame).
TEST(ChunkUpdate, TheBarsShowTheScanOfTheInstalledFile) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  const std::string unrelated = testsupport::randomBytes(kSize, 99);
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), unrelated, 0755);
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_NE(r.log.find("none of the new file's chunks is held here"), std::string::npos) << r.log;
  ASSERT_GE(r.posts.size(), 2u);
  const auto& scan = *r.posts.front().record;
  EXPECT_FALSE(scan.ended);
  EXPECT_EQ(scan.total_size, static_cast<double>(unrelated.size()));
  EXPECT_EQ(scan.received_size, static_cast<double>(unrelated.size()));
  EXPECT_LE(r.posts.front().received, static_cast<double>(unrelated.size()));
  // Then the download's own record.
  EXPECT_NE(r.posts.back().record, r.posts.front().record);
  EXPECT_EQ(r.posts.back().record->total_size, static_cast<double>(site.next.size()));
}

// A kept partial is read and checked once when the chunk path falls back: the whole download goes
// on with it as the chunk path found it. Here the server answers every range with the whole file:
// the partial is read once to be checked and once to be copied, and the whole file comes once.
TEST(ChunkUpdate, AKeptPartialIsReadOnceWhenThePathFallsBack) {
  PublishedSite site("max_ranges 0;");
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::ScratchDir game;
  const uint64_t held = 3 * quill::kPartialBlock;
  keepPartial(game, site, held);
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("downloading it whole: the server answered a request for a part"),
            std::string::npos)
      << r.log;
  // The kernel counts the files read (not the sockets): the partial, checked, then its chunks
  // copied. Reading it a third time would add 3 MiB.
  EXPECT_GT(r.bytesRead, held);
  EXPECT_LT(r.bytesRead, 2 * held + held / 2);
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
}

}  // namespace

// Round trips on every segment and a capped rate change how long a build from chunks takes, never
// what it builds: the same file, and the same bytes fetched as on loopback, over one connection
// (HTTP/2: the parts fetched at once are streams of it).
TEST(ChunkUpdate, OverALinkWithRoundTripsTheSameFileIsBuilt) {
  PublishedSite site("", "", /*http2=*/true);
  ASSERT_TRUE(site.ready()) << site.why();
  testsupport::LinkEmulator link(site.port, {.oneWayDelayMs = 20, .rateMbit = 100});
  ASSERT_TRUE(link.ready()) << link.why();
  site.linkPort = link.port();
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  const size_t before = site.lines().size();
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
  size_t requests = 0;
  const uint64_t fetched = componentBytes(site.lines(before), &requests);
  EXPECT_LE(fetched, site.next.size() / 4);
  // The index and every range over one kept connection: a handshake costs two round trips.
  EXPECT_EQ(link.accepts(), 1u);
  std::cout << "over a 40 ms link: " << requests << " requests of the file, " << link.accepts()
            << " connections, " << link.downBytes() << " bytes to the player\n";
}

namespace {

// The most requests of the component's file that nginx served at once, from a log whose lines are
// "<end, seconds since the epoch> <request time> <request line>": each ran from its end less its
// time to its end.
size_t mostAtOnce(const std::string& log) {
  std::vector<std::pair<double, int>> events;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("/" + kName + ".exe ") == std::string::npos) continue;
    std::istringstream fields(line);
    double end = 0, took = 0;
    fields >> end >> took;
    events.push_back({end - took, +1});
    events.push_back({end, -1});
  }
  // An end and a start at the same millisecond: the end first.
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  for (const auto& e : events) most = std::max(most, now += e.second);
  return static_cast<size_t>(most);
}

}  // namespace

// Over a link with round trips, the parts of the file are fetched several at once: as streams of
// the one connection when nginx offers HTTP/2, over a few kept connections when it speaks HTTP/1.1
// alone. nginx sends each part at a limited rate, so that parts asked for at once are seen at once
// in its log.
TEST(ChunkUpdate, OverALinkSeveralPartsAreInFlightOverFewConnections) {
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    testsupport::ScratchDir logs;
    chmod(logs.path().c_str(), 0777);
    const std::string timing = (logs / "timing.log").string();
    PublishedSite site(
        "limit_rate 256k; log_format timing '$msec $request_time $request'; "
        "access_log " +
            timing + " timing;",
        "", http2);
    ASSERT_TRUE(site.ready()) << site.why();
    testsupport::LinkEmulator link(site.port, {.oneWayDelayMs = 20, .rateMbit = 100});
    ASSERT_TRUE(link.ready()) << link.why();
    site.linkPort = link.port();
    testsupport::ScratchDir game;
    writeFile(game / (kName + ".exe"), previousBuild(), 0755);
    Replaced r = replace(site, game);
    EXPECT_TRUE(r.ok) << r.log;
    EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
    EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
    EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
    size_t requests = 0;
    componentBytes(site.lines(), &requests);
    // The file's first byte, then the parts: ten runs around the edits, the insertion and the
    // removal.
    EXPECT_GE(requests, 6u);
    const size_t atOnce = mostAtOnce(readFile(timing));
    EXPECT_GE(atOnce, 4u) << readFile(timing);
    const std::string protocols = site.nginx->accessLog(true);
    if (http2) {
      EXPECT_LE(link.accepts(), 2u);
      EXPECT_EQ(protocols.find("HTTP/1.1"), std::string::npos) << protocols;
    } else {
      EXPECT_LE(link.accepts(), 1 + quill::kMaxConnectionsPerOrigin);
      EXPECT_GT(link.accepts(), 1u);
      EXPECT_EQ(protocols.find("HTTP/2.0"), std::string::npos) << protocols;
    }
    std::cout << (http2 ? "HTTP/2: " : "HTTP/1.1: ") << requests << " requests, " << atOnce
              << " at once, " << link.accepts() << " connections\n";
  }
}

namespace {

// The new build served by a server of the test's own, as nginx would serve it (the index whole,
// parts of the file as 206 with their Content-Range, the whole file without Range), one request per
// connection, with what `alter` makes of the answer to the n-th request for a part (counted from
// 0, the request for the first byte included) in place of the honest one.
class PartServer {
 public:
  using Alter = std::function<std::optional<std::vector<testsupport::Step>>(
      size_t n, uint64_t from, const std::string& head206, const std::string& body)>;

  PartServer(std::string file, std::string index, Alter alter)
      : file_(std::move(file)),
        index_(std::move(index)),
        alter_(std::move(alter)),
        server_([this](const std::string& head) { return answer(head); }) {}

  std::string url() const {
    return server_.url("/distribution-windows/quillmere/" + kName + ".exe");
  }
  // The Range of each request for a part, in the order received.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  std::vector<testsupport::Step> answer(const std::string& head) {
    using testsupport::Step;
    const std::vector<std::string> common = {"ETag: \"v1\"", "Connection: close"};
    auto whole = [&](const std::string& body) {
      std::vector<std::string> h = common;
      h.push_back("Content-Length: " + std::to_string(body.size()));
      return std::vector<Step>{Step::send(testsupport::responseHead("HTTP/1.1 200 OK", h) + body)};
    };
    if (head.find(".exe.chunks ") != std::string::npos) return whole(index_);
    std::optional<std::string> range = testsupport::requestHeader(head, "Range");
    if (!range) return whole(file_);
    // "bytes=<from>-<to>"
    const std::string spec = range->substr(6);
    const uint64_t from = std::stoull(spec.substr(0, spec.find('-')));
    const std::string last = spec.substr(spec.find('-') + 1);
    const uint64_t to =
        last.empty() ? file_.size() - 1 : std::min<uint64_t>(std::stoull(last), file_.size() - 1);
    const std::string body = file_.substr(from, to - from + 1);
    std::vector<std::string> h = common;
    h.push_back("Content-Length: " + std::to_string(body.size()));
    h.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                std::to_string(file_.size()));
    const std::string head206 = testsupport::responseHead("HTTP/1.1 206 Partial Content", h);
    size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ranges_.size();
      ranges_.push_back(*range);
    }
    if (std::optional<std::vector<Step>> altered = alter_(n, from, head206, body)) return *altered;
    return {Step::send(head206 + body), Step::closeNotify()};
  }

  const std::string file_;
  const std::string index_;
  Alter alter_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
  testsupport::ScriptedTlsServer server_;
};

}  // namespace

// A part cut in the middle (the connection ends without a TLS close) is asked for again from the
// byte after the last one received, while the other parts go on: none of them is asked for twice,
// and the file is right.
TEST(ChunkUpdate, APartCutInTheMiddleGoesOnWhileTheOthersGoOn) {
  const std::string next = nextBuild();
  uint64_t cutFrom = 0;
  uint64_t cutLength = 0;
  PartServer server(
      next, quill::encodeChunkIndex(indexOf(next)),
      [&](size_t n, uint64_t from, const std::string& head206,
          const std::string& body) -> std::optional<std::vector<testsupport::Step>> {
        // The first request is for the file's first byte; the second part is cut.
        if (n != 2) return std::nullopt;
        cutFrom = from;
        cutLength = body.size() / 2;
        return std::vector{testsupport::Step::send(head206 + body.substr(0, cutLength))};
      });
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  Replaced r = replaceFrom(server.url(), game.path());
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == next);
  EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  const std::vector<std::string> ranges = server.ranges();
  ASSERT_GE(ranges.size(), 4u);
  ASSERT_GT(cutLength, 0u);
  // "bytes=<from>-<to>"
  auto startOf = [](const std::string& range) { return std::stoull(range.substr(6)); };
  auto endOf = [](const std::string& range) { return range.substr(range.find('-')); };
  // Past the request for the file's first byte.
  EXPECT_EQ(ranges[0], "bytes=0-0");
  std::vector<uint64_t> starts;
  for (const std::string& range : ranges) starts.push_back(startOf(range));
  starts[0] = UINT64_MAX;
  std::vector<uint64_t> sorted = starts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << testing::PrintToString(ranges);
  // The rest of the cut part, last, to the same end.
  const std::string& again = ranges.back();
  EXPECT_GT(startOf(again), cutFrom);
  EXPECT_LE(startOf(again), cutFrom + cutLength);
  const auto cut = std::find(starts.begin(), starts.end(), cutFrom);
  ASSERT_NE(cut, starts.end());
  EXPECT_EQ(endOf(again), endOf(ranges[static_cast<size_t>(cut - starts.begin())]));
}

// A part that lies (a byte of one chunk changed in one of the streams) is refused as the chunk's
// last byte arrives: every part stops, the new file is dropped, and the whole download installs
// the right file.
TEST(ChunkUpdate, APartThatLiesFallsBackToTheWholeDownload) {
  const std::string next = nextBuild();
  PartServer server(next, quill::encodeChunkIndex(indexOf(next)),
                    [&](size_t n, uint64_t, const std::string& head206,
                        std::string body) -> std::optional<std::vector<testsupport::Step>> {
                      if (n != 2) return std::nullopt;
                      body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x20);
                      return std::vector{testsupport::Step::send(head206 + body),
                                         testsupport::Step::closeNotify()};
                    });
  testsupport::ScratchDir game;
  const std::string previous = previousBuild();
  writeFile(game / (kName + ".exe"), previous, 0755);
  Replaced r = replaceFrom(server.url(), game.path());
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == next);
  const std::string line = "not building " + kName + " from its chunks, downloading it whole: ";
  const size_t at = r.log.find(line);
  ASSERT_NE(at, std::string::npos) << r.log;
  EXPECT_NE(r.log.find("does not match the index", at), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find(line, at + 1), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
}

// The request for the file's first byte (the server's length and validator, a round trip) goes
// while the installed file is scanned, not after it: the scan's later reads wait for it to reach
// the server (each at most 5 s, against a hang).
TEST(ChunkUpdate, TheFirstByteIsAskedForWhileTheInstalledFileIsScanned) {
  const std::string next = nextBuild();
  PartServer server(next, quill::encodeChunkIndex(indexOf(next)),
                    [](size_t, uint64_t, const std::string&, const std::string&)
                        -> std::optional<std::vector<testsupport::Step>> { return std::nullopt; });
  testsupport::ScratchDir game;
  const fs::path installed = game / (kName + ".exe");
  writeFile(installed, previousBuild(), 0755);
  std::atomic<int> askedAtRead = 0;
  Replaced r;
  {
    testsupport::ReadGate gate(installed.string(), [&](int n) {
      if (askedAtRead != 0 || n < 2) return true;
      for (const auto until = std::chrono::steady_clock::now() + 5s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (!server.ranges().empty()) {
          askedAtRead = n;
          break;
        }
      }
      return true;
    });
    ASSERT_TRUE(gate.ready()) << gate.why();
    r = replaceFrom(server.url(), game.path());
  }
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(installed) == next);
  EXPECT_NE(r.log.find("building " + kName + " from its chunks"), std::string::npos) << r.log;
  const std::vector<std::string> ranges = server.ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges[0], "bytes=0-0");
  // The file is 4 MiB, read a mebibyte at a time: the request came before its last block.
  EXPECT_GE(askedAtRead, 2);
  EXPECT_LE(askedAtRead, 4);
}

// A server whose ranges turn slow once the build has chosen its parts (each answer waits 200 ms, as
// behind a cache that revalidates each one): the job times the requests it makes and, once the
// parts left would take longer than the rest of the file in one request, asks for that instead,
// keeping what it has: the file is right, and far fewer requests are made than the plan's parts.
TEST(ChunkUpdate, RangesThatTurnSlowAreFetchedInOneRequestOnceThatIsFaster) {
  std::string next = previousBuild();
  constexpr size_t kEdits = 40;
  for (size_t i = 0; i < kEdits; ++i) {
    const size_t at = 20000 + i * (kSize / kEdits);
    for (size_t j = 0; j < 64; ++j) next[at + j] = static_cast<char>(next[at + j] ^ 0x5a);
  }
  PartServer server(next, quill::encodeChunkIndex(indexOf(next)),
                    [&](size_t n, uint64_t, const std::string& head206,
                        const std::string& body) -> std::optional<std::vector<testsupport::Step>> {
                      // The request for the first byte is answered at once.
                      if (n == 0) return std::nullopt;
                      return std::vector{testsupport::Step::pause(200ms),
                                         testsupport::Step::send(head206 + body),
                                         testsupport::Step::closeNotify()};
                    });
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), previousBuild(), 0755);
  Replaced r = replaceFrom(server.url(), game.path());
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == next);
  EXPECT_NE(r.log.find("building " + kName + " from its chunks: "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("fetching the rest of " + kName + " in one request, the faster now"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("downloading it whole"), std::string::npos) << r.log;
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  // The first byte, a round or two of parts, and the rest in one.
  EXPECT_LT(server.ranges().size(), kEdits / 2) << testing::PrintToString(server.ranges());
}

// A plan that cannot win takes the whole download, with one line that says why: over a link at
// 100 ms, an installed file that holds only scattered slices of the new file, none longer than the
// gap that a round trip there is worth, has its held chunks fetched with the runs around them, and
// nothing held is left to gain.
TEST(ChunkUpdate, APlanThatCannotWinTakesTheWholeDownload) {
  PublishedSite site;
  ASSERT_TRUE(site.ready()) << site.why();
  std::string installed;
  for (size_t k = 0; k < 12; ++k) installed += site.next.substr(100000 + k * 350000, 60000);
  testsupport::LinkEmulator link(site.port, {.oneWayDelayMs = 50, .rateMbit = 100});
  ASSERT_TRUE(link.ready()) << link.why();
  site.linkPort = link.port();
  testsupport::ScratchDir game;
  writeFile(game / (kName + ".exe"), installed, 0755);
  Replaced r = replace(site, game);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_TRUE(readFile(game / (kName + ".exe")) == site.next);
  EXPECT_EQ(folderNames(game), std::vector<std::string>{kName + ".exe"});
  EXPECT_EQ(r.log.rfind("<T>not building " + kName +
                            " from its chunks, downloading it whole: the whole file is the "
                            "faster: 0 of its " +
                            std::to_string(site.next.size()) + " bytes held here",
                        0),
            0u)
      << r.log;
  EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
  // The index, the first byte (the round trip), the whole file.
  const std::vector<std::string> lines = site.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "GET /distribution-windows/quillmere/" + kName + ".exe 200 " +
                          std::to_string(site.next.size()));
}
