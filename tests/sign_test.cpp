// quillmere-sign as the game maker runs it (keygen, sign, verify on real folders, as child
// processes), and the build setting QUILLMERE_RELEASE_PUBLIC_KEY refusing every key the updater
// could not use, checked by running cmake.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "formats/chunk_index.h"
#include "sign_core.h"

namespace {

namespace fs = std::filesystem;
using quill::Result;
using testsupport::modeOf;
using testsupport::readFile;
using testsupport::run;
using testsupport::ScratchDir;
using testsupport::writeFile;

const std::string kSign = QUILLMERE_SIGN_EXE;
const std::string kCmake = QUILLMERE_CMAKE;
const std::string kOpenssl = QUILLMERE_OPENSSL;
const std::string kSource = QUILLMERE_SOURCE_DIR;
const char* const kMismatch =
    "the signature does not match: the file, the component, its version text, the release number "
    "or the signing key differ from what was signed";
const std::vector<std::string> kNames = {"updater",     "application",   "binaudio",
                                         "binasset_4k", "binasset_high", "binasset_low"};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A release folder: six small components and versions.json, the application's version text
// holding a line break and a NUL as the updater would read them.
void makeRelease(const fs::path& folder) {
  fs::create_directories(folder);
  for (const std::string& n : kNames) {
    writeFile((folder / (n + ".exe")).string(), "MZ " + n + std::string(70000, 'x'));
  }
  writeFile((folder / "versions.json").string(),
            R"({"U":"1.0.0","A":"2.0\n\u0000beta","Ba":"3 \u00e9","Ba4":"4","BaH":"5","BaL":"6"})");
}

testsupport::ChildExit sign(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSign};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

const std::vector<std::string> kAllOk = {"ok updater \"1.0.0\"",
                                         "ok application \"2.0\\n\\u0000beta\"",
                                         "ok binaudio \"3 é\"",
                                         "ok binasset_4k \"4\"",
                                         "ok binasset_high \"5\"",
                                         "ok binasset_low \"6\"",
                                         "release 42"};

class SignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ChildExit made = sign({"keygen", "--out", keys().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    makeRelease(release());
  }
  fs::path keys() const { return dir_ / "keys"; }
  fs::path release() const { return dir_ / "release"; }
  fs::path privateKey() const { return keys() / "private.pem"; }
  fs::path publicKey() const { return keys() / "public.pem"; }
  testsupport::ChildExit signRelease(const std::string& number = "42") {
    return sign({"sign", "--key", privateKey().string(), "--release", release().string(),
                 "--number", number});
  }
  testsupport::ChildExit verifyRelease(const fs::path& key) {
    return sign({"verify", "--key", key.string(), "--release", release().string()});
  }

  ScratchDir dir_;
};

TEST_F(SignTool, KeygenSignVerifyRoundTrip) {
  EXPECT_EQ(modeOf(privateKey()), 0600u);
  EXPECT_EQ(modeOf(publicKey()), 0644u);
  EXPECT_EQ(modeOf(keys()), 0700u);
  EXPECT_NE(readFile(privateKey()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(readFile(publicKey()).find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  EXPECT_EQ(entries(keys()), (std::set<std::string>{"private.pem", "public.pem"}));

  testsupport::ChildExit signed_ = signRelease();
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  std::vector<std::string> out = lines(signed_.out);
  ASSERT_EQ(out.size(), 7u) << signed_.out;
  EXPECT_EQ(out[1].rfind("signed application \"2.0\\n\\u0000beta\" sha256 ", 0), 0u) << out[1];
  EXPECT_EQ(out[6], "release 42");
  std::set<std::string> expected = {"versions.json"};
  for (const std::string& n : kNames) {
    expected.insert(n + ".exe");
    expected.insert(n + ".exe.sig");
    std::string sig = readFile(release() / (n + ".exe.sig"));
    const std::string head = "42 " + std::to_string(fs::file_size(release() / (n + ".exe"))) + " ";
    EXPECT_EQ(sig.size(), head.size() + 89) << n;
    EXPECT_EQ(sig.rfind(head, 0), 0u) << n;
    EXPECT_EQ(sig.back(), '\n');
    EXPECT_EQ(modeOf(release() / (n + ".exe.sig")), 0644u);
  }
  EXPECT_EQ(entries(release()), expected);  // nothing else, no temporaries

  testsupport::ChildExit verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(lines(verified.out), kAllOk);

  // The updater's own check agrees with the command.
  Result<quill::ReleaseKey> key = quill::signing::loadPublicKey(publicKey().string());
  ASSERT_TRUE(key.ok()) << *key.error;
  Result<quill::Sha256Digest> digest =
      quill::signing::hashFile((release() / "application.exe").string());
  EXPECT_TRUE(quill::verifyRelease(key.value, 42, "application", std::string("2.0\n\0beta", 9),
                                   fs::file_size(release() / "application.exe"), digest.value,
                                   readFile(release() / "application.exe.sig"))
                  .ok());
}

// Each fault is named on its component's line; the other five still say ok.
TEST_F(SignTool, VerifyNamesEachFaultOnItsLine) {
  ASSERT_EQ(signRelease().status, 0);
  const fs::path saved = dir_ / "saved";
  fs::copy(release(), saved);
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t line;
    std::string expected;
  };
  const std::string sigOf = (release() / "binaudio.exe.sig").string();
  const uint64_t updaterSize = fs::file_size(release() / "updater.exe");
  const uint64_t applicationSize = fs::file_size(release() / "application.exe");
  const uint64_t binaudioSize = fs::file_size(release() / "binaudio.exe");
  auto indexOf = [&](const std::string& exe) { return (release() / (exe + ".chunks")).string(); };
  auto chunkIndexOf = [](const fs::path& file,
                         const quill::ChunkParams& params = quill::kDefaultChunkParams) {
    const std::string bytes = readFile(file);
    quill::ChunkIndexBuilder builder(params);
    builder.update(bytes.data(), bytes.size());
    quill::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return quill::encodeChunkIndex(builder.finish(sha.finish().value));
  };
  const std::vector<Case> cases = {
      {"one flipped byte",
       [&] {
         std::string f = readFile(release() / "binasset_high.exe");
         f[30000] ^= 0x20;
         writeFile((release() / "binasset_high.exe").string(), f);
       },
       4, std::string("FAILED binasset_high \"5\": ") + kMismatch},
      {"one byte more",
       [&] {
         writeFile((release() / "updater.exe").string(), readFile(release() / "updater.exe") + "!");
       },
       0,
       "FAILED updater \"1.0.0\": signed for a file of " + std::to_string(updaterSize) +
           " bytes, not of " + std::to_string(updaterSize + 1)},
      {"another version announced",
       [&] {
         writeFile(
             (release() / "versions.json").string(),
             R"({"U":"1.0.0","A":"2.0\n\u0000beta","Ba":"3 \u00e9 ","Ba4":"4","BaH":"5","BaL":"6"})");
       },
       2, std::string("FAILED binaudio \"3 é \": ") + kMismatch},
      {"another component's signature",
       [&] {
         fs::copy_file(release() / "application.exe.sig", sigOf,
                       fs::copy_options::overwrite_existing);
       },
       2,
       "FAILED binaudio \"3 é\": signed for a file of " + std::to_string(applicationSize) +
           " bytes, not of " + std::to_string(binaudioSize)},
      {"no signature", [&] { fs::remove(sigOf); }, 2,
       "FAILED binaudio \"3 é\": " + sigOf + ": No such file or directory"},
      {"garbage", [&] { writeFile(sigOf, "404 page not found\n"); }, 2,
       "FAILED binaudio \"3 é\": the signature file's file length is not a whole number from 1 "
       "to 9223372036854775807 in plain digits"},
      {"empty", [&] { writeFile(sigOf, ""); }, 2,
       "FAILED binaudio \"3 é\": the signature file is empty"},
      {"huge", [&] { writeFile(sigOf, std::string(5000, 'A')); }, 2,
       "FAILED binaudio \"3 é\": " + sigOf + ": larger than 1024 bytes"},
      // A chunk index must be of the signed file; one of its own file passes.
      {"a chunk index of another file",
       [&] {
         writeFile(indexOf("binasset_high.exe"), chunkIndexOf(release() / "binasset_high.exe"));
         writeFile(indexOf("binaudio.exe"), chunkIndexOf(release() / "application.exe"));
       },
       2,
       "FAILED binaudio \"3 é\": " + indexOf("binaudio.exe") +
           ": the index of another file than binaudio.exe (its length or SHA-256 differs); make it "
           "again with quillmere-dist index"},
      // Every chunk of it too: the updater takes the index's chunks for the file's.
      {"a flipped byte in a chunk's hash",
       [&] {
         // The smallest chunks an updater reads, for a file of 70 KB.
         std::string index = chunkIndexOf(release() / "binasset_4k.exe", {8192, 16384, 65536, 0});
         ASSERT_GE(index.size(), quill::kChunkIndexHeaderSize + 2 * quill::kChunkRecordSize);
         index[quill::kChunkIndexHeaderSize + 1 * quill::kChunkRecordSize + 6] ^= 0x01;
         writeFile(indexOf("binasset_4k.exe"), index);
       },
       3,
       "FAILED binasset_4k \"4\": " + indexOf("binasset_4k.exe") +
           ": chunk 1 of the index is not binasset_4k.exe's (its length or hash differs); make it "
           "again with quillmere-dist index"},
      {"a chunk index that is none", [&] { writeFile(indexOf("binaudio.exe"), "<html>"); }, 2,
       "FAILED binaudio \"3 é\": " + indexOf("binaudio.exe") +
           ": chunk index: not an index (it does not begin with \"quillmere-chunks\" and its "
           "version)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(release());
    fs::copy(saved, release());
    c.change();
    testsupport::ChildExit verified = verifyRelease(publicKey());
    EXPECT_EQ(verified.status, 1) << c.what;
    std::vector<std::string> expected = kAllOk;
    expected[c.line] = c.expected;
    EXPECT_EQ(lines(verified.out), expected) << c.what;
  }

  // Another key: all six fail.
  fs::remove_all(release());
  fs::copy(saved, release());
  ASSERT_EQ(sign({"keygen", "--out", (dir_ / "other").string()}).status, 0);
  testsupport::ChildExit other = verifyRelease(dir_ / "other" / "public.pem");
  EXPECT_EQ(other.status, 1);
  // No number is printed: none is vouched for by a signature.
  std::vector<std::string> out = lines(other.out);
  ASSERT_EQ(out.size(), 6u);
  for (const std::string& line : out) EXPECT_NE(line.find(kMismatch), std::string::npos) << line;
}

TEST_F(SignTool, KeygenNeverReplacesAKey) {
  const std::string privateBefore = readFile(privateKey());
  const std::string publicBefore = readFile(publicKey());
  testsupport::ChildExit again = sign({"keygen", "--out", keys().string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "quillmere-sign: " + privateKey().string() + ": exists already; not replacing a key\n");
  EXPECT_EQ(readFile(privateKey()), privateBefore);
  EXPECT_EQ(readFile(publicKey()), publicBefore);

  // Either half present is enough to refuse, and nothing is made beside it.
  for (const char* present : {"public.pem", "private.pem"}) {
    fs::path folder = dir_ / (std::string("half-") + present);
    fs::create_directories(folder);
    writeFile((folder / present).string(), "keep me");
    testsupport::ChildExit half = sign({"keygen", "--out", folder.string()});
    EXPECT_EQ(half.status, 1) << present;
    EXPECT_EQ(entries(folder), std::set<std::string>{present});
    EXPECT_EQ(readFile(folder / present), "keep me");
  }
}

// The private key is 0600 from its creation, whatever the umask lets through.
TEST_F(SignTool, KeygenModesWhateverTheUmask) {
  fs::path folder = dir_ / "open";
  testsupport::ChildExit made =
      run({"/bin/sh", "-c", "umask 000; exec \"$0\" keygen --out \"$1\"", kSign, folder.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(modeOf(folder / "private.pem"), 0600u);
  EXPECT_EQ(modeOf(folder / "public.pem"), 0644u);
  EXPECT_EQ(modeOf(folder), 0700u);
}

// sign writes all six signatures or none.
TEST_F(SignTool, SignWritesNothingUnlessAllSix) {
  ASSERT_EQ(signRelease().status, 0);
  std::vector<std::string> before;
  for (const std::string& n : kNames) before.push_back(readFile(release() / (n + ".exe.sig")));
  const std::set<std::string> listing = entries(release());

  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
    std::string error;
  };
  const std::string low = (release() / "binasset_low.exe").string();
  const std::string versions = (release() / "versions.json").string();
  const std::string versionsText = readFile(versions);
  const std::string lowContent = readFile(low);
  const std::vector<Case> cases = {
      {"a component missing", [&] { fs::rename(low, low + ".away"); },
       [&] { fs::rename(low + ".away", low); }, low + ": No such file or directory"},
      {"a component as a symbolic link",
       [&] {
         fs::rename(low, low + ".away");
         fs::create_symlink(low + ".away", low);
       },
       [&] {
         fs::remove(low);
         fs::rename(low + ".away", low);
       },
       low + ": a symbolic link, not served"},
      {"a version missing",
       [&] { writeFile(versions, R"({"U":"1","A":"2","Ba":"3","Ba4":"4","BaH":"5"})"); },
       [&] { writeFile(versions, versionsText); }, versions + ": missing key \"BaL\""},
      {"a folder in a signature's place",
       [&] {
         fs::rename(low + ".sig", low + ".sig.away");
         fs::create_directory(low + ".sig");
       },
       [&] {
         fs::remove(low + ".sig");
         fs::rename(low + ".sig.away", low + ".sig");
       },
       low + ".sig: not a regular file"},
      {"versions.json not JSON", [&] { writeFile(versions, "{\"U\":"); },
       [&] { writeFile(versions, versionsText); }, ""},
  };
  for (const Case& c : cases) {
    // A new release is on its way: the files change, then signing fails.
    writeFile(low + ".next", lowContent + "new");
    c.change();
    testsupport::ChildExit signed_ = signRelease();
    c.undo();
    fs::remove(low + ".next");
    EXPECT_EQ(signed_.status, 1) << c.what;
    EXPECT_EQ(signed_.out, "") << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(signed_.err, "quillmere-sign: " + c.error + "; no signature written\n") << c.what;
    } else {
      EXPECT_EQ(signed_.err.rfind("quillmere-sign: " + versions + ": ", 0), 0u) << signed_.err;
    }
    for (size_t i = 0; i < kNames.size(); ++i) {
      EXPECT_EQ(readFile(release() / (kNames[i] + ".exe.sig")), before[i]) << c.what;
    }
    EXPECT_EQ(entries(release()), listing) << c.what;
  }
}

// A rename that fails (EIO) on the calls `fails` says, as a failing disk would; the others rename.
quill::signing::Rename failingRename(std::function<bool(int)> fails) {
  auto calls = std::make_shared<int>(0);
  return [calls, fails](const char* from, const char* to) {
    if (fails(++*calls)) {
      errno = EIO;
      return -1;
    }
    return ::rename(from, to);
  };
}

// All six signatures or none: a rename that fails half-way puts back the ones already replaced,
// and when even that fails, the error says which hold what.
TEST_F(SignTool, AFailedRenamePutsTheOldSignaturesBack) {
  ASSERT_EQ(signRelease().status, 0);
  std::vector<std::string> before;
  for (const std::string& n : kNames) before.push_back(readFile(release() / (n + ".exe.sig")));
  const std::set<std::string> listing = entries(release());
  Result<quill::signing::PrivateKey> key = quill::signing::PrivateKey::load(privateKey().string());
  ASSERT_TRUE(key.ok()) << *key.error;
  const std::string failed = (release() / "binasset_4k.exe.sig").string() + ": Input/output error";

  // The fourth rename fails; putting the three others back works.
  auto once = quill::signing::signReleaseFolder(key.value, release().string(), 42,
                                                failingRename([](int call) { return call == 4; }));
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(*once.error,
            failed + "; the 3 signatures already replaced were put back: no signature changed");
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(readFile(release() / (kNames[i] + ".exe.sig")), before[i]) << kNames[i];
  }
  EXPECT_EQ(entries(release()), listing);

  // Every rename from the fourth on fails, the putting back too.
  auto broken = quill::signing::signReleaseFolder(
      key.value, release().string(), 42, failingRename([](int call) { return call >= 4; }));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(*broken.error, failed +
                               "; putting the old signatures back failed too: updater.exe.sig, "
                               "application.exe.sig and binaudio.exe.sig hold their new "
                               "signature, the other 3 their old one; sign again");
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(readFile(release() / (kNames[i] + ".exe.sig")) == before[i], i >= 3) << kNames[i];
  }
  EXPECT_EQ(entries(release()), listing);
  // Each holds a good signature, old or new.
  testsupport::ChildExit verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 0) << verified.out;
}

// A run killed mid-way leaves hidden temporaries beside the signatures: the next run removes
// them, and nothing else.
TEST_F(SignTool, SignRemovesWhatAKilledRunLeft) {
  ASSERT_EQ(signRelease().status, 0);
  const std::set<std::string> listing = entries(release());
  const std::vector<std::string> stale = {".updater.exe.sig.aB3dE6", ".binaudio.exe.sig.new-x1Y2z3",
                                          ".binasset_low.exe.sig.old-Q9w8E7"};
  const std::vector<std::string> kept = {".updater.exe.signed-by", "notes.updater.exe.sig.1",
                                         ".other.exe.sig.aB3dE6"};
  for (const std::string& n : stale) writeFile((release() / n).string(), "left\n");
  for (const std::string& n : kept) writeFile((release() / n).string(), "mine\n");
  testsupport::ChildExit again = signRelease();
  ASSERT_EQ(again.status, 0) << again.err;
  std::set<std::string> expected = listing;
  expected.insert(kept.begin(), kept.end());
  EXPECT_EQ(entries(release()), expected);
}

// Keys may be symbolic links (only release files may not); a key in a FIFO's place is refused at
// once rather than waited on.
TEST_F(SignTool, KeysMayBeSymbolicLinks) {
  fs::create_symlink(privateKey(), dir_ / "signing.pem");
  fs::create_symlink(publicKey(), dir_ / "checking.pem");
  testsupport::ChildExit signed_ = sign({"sign", "--key", (dir_ / "signing.pem").string(),
                                         "--release", release().string(), "--number", "42"});
  EXPECT_EQ(signed_.status, 0) << signed_.err;
  testsupport::ChildExit verified = verifyRelease(dir_ / "checking.pem");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(lines(verified.out), kAllOk);

  ASSERT_EQ(mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
  testsupport::ChildExit fifo =
      run({kSign, "verify", "--key", (dir_ / "fifo.pem").string(), "--release", release().string()},
          {}, std::chrono::seconds(10));
  EXPECT_FALSE(fifo.timedOut);
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "quillmere-sign: " + (dir_ / "fifo.pem").string() + ": not a regular file\n");
}

// verify prints the number the signatures carry (how a maker finds the last one used) and fails
// the components of a release whose signatures carry different numbers, or none.
TEST_F(SignTool, VerifyShowsAndChecksTheReleaseNumber) {
  ASSERT_EQ(signRelease("41").status, 0);
  const fs::path older = dir_ / "older";
  fs::copy(release(), older);
  ASSERT_EQ(signRelease("43").status, 0);
  testsupport::ChildExit verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(lines(verified.out).back(), "release 43");

  // binaudio's signature of release 41 beside the others of 43: a mixed release.
  fs::copy_file(older / "binaudio.exe.sig", release() / "binaudio.exe.sig",
                fs::copy_options::overwrite_existing);
  verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 1);
  std::vector<std::string> expected = kAllOk;
  expected[2] =
      "FAILED binaudio \"3 é\": signed for release 41, while another component is signed for "
      "release 43; sign the whole release again with one number";
  expected[6] = "release 43";
  EXPECT_EQ(lines(verified.out), expected);

  // The number edited in the clear: the signature no longer holds.
  std::string sig = readFile(older / "binaudio.exe.sig");
  writeFile((release() / "binaudio.exe.sig").string(), "43" + sig.substr(2));
  verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 1);
  expected[2] = std::string("FAILED binaudio \"3 é\": ") + kMismatch;
  EXPECT_EQ(lines(verified.out), expected);

  // A signature of the second message version, without a length (its text is that of one).
  const std::string base64 = sig.substr(sig.rfind(' ') + 1);
  writeFile((release() / "binaudio.exe.sig").string(), "43 " + base64);
  verified = verifyRelease(publicKey());
  expected[2] =
      "FAILED binaudio \"3 é\": a signature of the second message version "
      "(quillmere-release-v2), which does not bind the file's length: sign the release again with "
      "quillmere-sign sign";
  EXPECT_EQ(lines(verified.out), expected);

  // A signature of the first message version, without a number.
  writeFile((release() / "binaudio.exe.sig").string(), base64);
  verified = verifyRelease(publicKey());
  expected[2] =
      "FAILED binaudio \"3 é\": a signature of the first message version "
      "(quillmere-release-v1), which carries no release number: sign the release again with "
      "quillmere-sign sign --number N";
  EXPECT_EQ(lines(verified.out), expected);
}

TEST_F(SignTool, SigningAgainReplacesTheSignatures) {
  ASSERT_EQ(signRelease().status, 0);
  writeFile((release() / "binasset_4k.exe").string(), "MZ a new 4k asset");
  writeFile(
      (release() / "versions.json").string(),
      R"({"U":"1.0.0","A":"2.0\n\u0000beta","Ba":"3 \u00e9","Ba4":"4.1","BaH":"5","BaL":"6"})");
  EXPECT_EQ(verifyRelease(publicKey()).status, 1);
  ASSERT_EQ(signRelease().status, 0);
  testsupport::ChildExit verified = verifyRelease(publicKey());
  EXPECT_EQ(verified.status, 0) << verified.out;
  std::vector<std::string> expected = kAllOk;
  expected[3] = "ok binasset_4k \"4.1\"";
  EXPECT_EQ(lines(verified.out), expected);
  EXPECT_EQ(entries(release()).size(), 13u);
}

TEST_F(SignTool, RefusesKeysItCannotUse) {
  ASSERT_EQ(run({kOpenssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384",
                 "-out", (dir_ / "p384.pem").string()})
                .status,
            0);
  ASSERT_EQ(run({kOpenssl, "pkey", "-in", (dir_ / "p384.pem").string(), "-pubout", "-out",
                 (dir_ / "p384.pub").string()})
                .status,
            0);
  ASSERT_EQ(run({kOpenssl, "pkey", "-in", privateKey().string(), "-aes256", "-passout", "pass:x",
                 "-out", (dir_ / "locked.pem").string()})
                .status,
            0);
  struct Case {
    const char* command;
    fs::path key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sign", publicKey(), "holds a public key; signing takes the private key (private.pem)"},
      {"sign", release() / "versions.json", "not a PEM private key"},
      {"sign", dir_ / "p384.pem",
       "not an EC P-256 (prime256v1) key, which releases are signed with"},
      {"sign", dir_ / "none.pem", "No such file or directory"},
      {"sign", dir_ / "locked.pem",
       "an encrypted private key, and no right pass phrase was given on the terminal"},
      {"verify", privateKey(), "holds a private key; give the public key (public.pem)"},
      {"verify", dir_ / "p384.pub",
       "not an EC P-256 (prime256v1) key, which releases are signed with"},
      {"verify", release() / "versions.json", "not a PEM public key"},
  };
  for (const Case& c : cases) {
    // Without a terminal, so that an encrypted key cannot ask for its pass phrase.
    std::vector<std::string> argv = {
        "/usr/bin/setsid", "-w",           kSign,       c.command,
        "--key",           c.key.string(), "--release", release().string()};
    if (c.command == std::string("sign")) argv.insert(argv.end(), {"--number", "1"});
    testsupport::ChildExit r = run(argv);
    EXPECT_EQ(r.status, 1) << c.command << " " << c.key;
    EXPECT_NE(r.err.find("quillmere-sign: " + c.key.string() + ": " + c.error), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(release() / "updater.exe.sig"));
  }
}

// A private key that others can read still signs, with a warning: the key may already be out.
// Signed quietly, so that the warning is all it says.
TEST_F(SignTool, WarnsOfAPrivateKeyOthersCanRead) {
  auto signQuietly = [&] {
    return sign({"sign", "--key", privateKey().string(), "--release", release().string(),
                 "--number", "42", "--quiet"});
  };
  fs::permissions(privateKey(), fs::perms(0640));
  testsupport::ChildExit r = signQuietly();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "quillmere-sign: warning: " + privateKey().string() +
                       " can be read by others than its owner (mode 640)\n");
  fs::permissions(privateKey(), fs::perms(0600));
  EXPECT_EQ(signQuietly().err, "");
}

TEST(SignCommand, WrongUsageIsStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command"},
      {{"keys"}, "unknown command \"keys\""},
      {{"keygen"}, "missing --out"},
      {{"keygen", "--out"}, "--out needs a value"},
      {{"keygen", "--out", "a", "--out", "b"}, "--out given twice"},
      {{"sign", "--key", "k"}, "missing --release"},
      {{"sign", "--key", "k", "--release", "r"}, "missing --number"},
      {{"sign", "--key", "k", "--release", "r", "--number", "0"},
       "--number \"0\" is not a whole number from 1 to 9007199254740991 in plain digits"},
      {{"sign", "--key", "k", "--release", "r", "--number", "042"},
       "--number \"042\" is not a whole number from 1 to 9007199254740991 in plain digits"},
      {{"sign", "--key", "k", "--release", "r", "--number", "9007199254740992"},
       "--number \"9007199254740992\" is not a whole number from 1 to 9007199254740991 in plain "
       "digits"},
      {{"sign", "--key", "k", "--release", "r", "--number", "-1"},
       "--number \"-1\" is not a whole number from 1 to 9007199254740991 in plain digits"},
      {{"verify", "--release", "r", "--key", "k", "--force", "1"}, "unknown option \"--force\""},
  };
  for (const auto& [args, problem] : cases) {
    testsupport::ChildExit r = sign(args);
    EXPECT_EQ(r.status, 2) << problem;
    EXPECT_EQ(r.err.rfind("quillmere-sign: " + problem + "\nusage:", 0), 0u) << r.err;
  }
  EXPECT_EQ(sign({"--help"}).status, 0);
}

// Keys made by Debian's openssl command, as a game maker would.
class ConfigureKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), kOpenssl);
      testsupport::ChildExit r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             at("p256.key")});
    openssl({"pkey", "-in", at("p256.key"), "-pubout", "-out", at("p256.pub")});
    openssl({"ec", "-in", at("p256.key"), "-pubout", "-conv_form", "compressed", "-out",
             at("compressed.pub")});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
             at("p384.key")});
    openssl({"pkey", "-in", at("p384.key"), "-pubout", "-out", at("p384.pub")});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
             at("rsa.key")});
    openssl({"pkey", "-in", at("rsa.key"), "-pubout", "-out", at("rsa.pub")});
    openssl({"genpkey", "-algorithm", "ED25519", "-out", at("ed.key")});
    openssl({"pkey", "-in", at("ed.key"), "-pubout", "-out", at("ed.pub")});
    writeFile(at("cert-like.pem"),
              "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Runs the configure step's key check alone.
  testsupport::ChildExit check(const std::string& key) {
    return run({kCmake, "-DQUILLMERE_RELEASE_PUBLIC_KEY=" + key, "-DOUT=" + at("point.hex"), "-P",
                kSource + "/cmake/release-key.cmake"});
  }
  std::string pointHex(const std::string& publicPem) {
    Result<quill::ReleaseKey> key = quill::signing::loadPublicKey(publicPem);
    EXPECT_TRUE(key.ok()) << key.error.value_or("");
    std::string hex;
    for (uint8_t b : key.value.point) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex;
  }

  ScratchDir dir_;
};

// CMake wraps its messages; compare with the words alone.
std::string words(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

TEST_F(ConfigureKey, OnlyAnEcP256PublicKeyPasses) {
  struct Case {
    std::string file;
    std::string message;  // empty: accepted
  };
  const std::string must =
      "the release key must be an EC key on the P-256 curve (prime256v1, secp256r1)";
  const std::vector<Case> cases = {
      {"p256.pub", ""},
      {"compressed.pub", ""},
      {"p384.pub", "is an EC key on another curve; " + must},
      {"rsa.pub", "is an RSA key; " + must},
      {"ed.pub", "is another kind of key; " + must},
      {"p256.key",
       "holds a private key. Give the public key (public.pem); the private key stays "
       "offline and never goes near a build"},
      {"cert-like.pem",
       "cannot be read as a PEM public key (openssl: Could not read key of Public Key"},
      {"missing.pub", "no such file"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(at("point.hex"));
    std::string file = c.file.empty() ? std::string() : at(c.file);
    testsupport::ChildExit r = check(file);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << c.file << r.err;
      EXPECT_EQ(readFile(at("point.hex")), c.file.empty() ? "" : pointHex(at("p256.pub")))
          << c.file;
    } else {
      EXPECT_NE(r.status, 0) << c.file;
      std::string expected = "QUILLMERE_RELEASE_PUBLIC_KEY (" + file + "): " + c.message;
      EXPECT_NE(words(r.err).find(words(expected)), std::string::npos) << c.file << "\n" << r.err;
      EXPECT_FALSE(std::filesystem::exists(at("point.hex"))) << c.file;
    }
  }
  EXPECT_NE(check(dir_.path().string()).status, 0);
}

// The whole configure step: a wrong key stops it; a right one lands in the generated header.
TEST_F(ConfigureKey, TheConfigureStepBuildsTheKeyIn) {
  auto configure = [&](const std::string& key, const std::string& build) {
    return run({kCmake, "-S", kSource, "-B", at(build), "-G", "Ninja", "-DQUILLMERE_TESTS=OFF",
                "-DQUILLMERE_RELEASE_PUBLIC_KEY=" + key},
               {}, std::chrono::minutes(5));
  };
  testsupport::ChildExit refused = configure(at("rsa.pub"), "refused");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(words(refused.err)
                .find(words("QUILLMERE_RELEASE_PUBLIC_KEY (" + at("rsa.pub") + "): is an RSA key")),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(at("refused") + "/build.ninja"));

  testsupport::ChildExit done = configure(at("p256.pub"), "built");
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  std::string header = readFile(at("built") + "/generated/config.h");
  std::string hex = pointHex(at("p256.pub"));
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) bytes += (i ? ", 0x" : "0x") + hex.substr(i, 2);
  EXPECT_NE(header.find("kReleaseKeyBuiltIn = true;"), std::string::npos) << header;
  EXPECT_NE(header.find("kReleaseKeyPoint[65] = {" + bytes + "};"), std::string::npos) << header;
}

}  // namespace
