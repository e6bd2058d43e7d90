// Release signatures with CNG (bcrypt.dll): SHA-256 against published answers whatever the pieces,
// the signatures that quillmere-sign made on the build machine accepted, and every other one
// refused with its own text, as on Linux; release numbers: a signature of another release refused,
// and the release state kept in the game folder with Windows' own files (an older release refused,
// a folder or a cut file in its place).

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/hex.h"
#include "../support/known_answers.h"
#include "../support/scratch-win32.h"
#include "check.h"
#include "formats/components.h"
#include "formats/signature.h"
#include "update/release_state.h"
#include "update/version_client.h"

namespace {

using namespace quill;

const std::string kFixtures = WINTEST_SIGN_FIXTURES;
const char* const kMismatch =
    "the signature does not match: the file, the component, its version text, the release number "
    "or the signing key differ from what was signed";

using testsupport::fromHex;
using testsupport::hex;

// In pieces of `piece` bytes (0: whole).
Sha256Digest sha256(const std::string& data, size_t piece = 0) {
  Sha256 hash;
  for (size_t at = 0; at < data.size();) {
    size_t n = piece == 0 ? data.size() : std::min(piece, data.size() - at);
    hash.update(data.data() + at, n);
    at += n;
  }
  Result<Sha256Digest> digest = hash.finish();
  CHECK_MSG(digest.ok(), digest.error.value_or(""));
  return digest.value;
}

void sha256KnownAnswers() {
  const std::vector<testsupport::Sha256Answer> cases = testsupport::sha256Answers();
  for (const testsupport::Sha256Answer& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{63}, size_t{65}, size_t{32768}}) {
      Sha256Digest d = sha256(c.input, piece);
      CHECK_EQ(hex(d.data(), d.size()), std::string(c.digest));
    }
  }
  Sha256 spent;
  spent.update("abc", 3);
  CHECK(spent.finish().ok());
  CHECK_EQ(spent.finish().error.value_or(""), std::string("SHA-256: already finished"));
}

// n - s: the other valid s of an ECDSA signature.
P256Signature otherS(const P256Signature& rs) {
  const auto order =
      fromHex<32>("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  P256Signature out = rs;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = order[i] - rs[32 + i] - borrow;
    borrow = d < 0;
    out[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

void signaturesFromTheSigningCommand() {
  std::string pointHex = testsupport::readFile(kFixtures + "/key.hex");
  CHECK_EQ(pointHex.size(), size_t{130});
  P256Point point = fromHex<65>(pointHex);
  Result<ReleaseKey> key = releaseKeyFromPoint(point.data(), point.size());
  CHECK_MSG(key.ok(), key.error.value_or(""));
  Result<RespQuillmereVersions> versions =
      parseVersions(testsupport::readFile(kFixtures + "/release/versions.json"));
  CHECK_MSG(versions.ok(), versions.error.value_or(""));
  CHECK_EQ(versions.value.Application, std::string("2.0\n\0\tbeta", 10));

  // Each component as the updater will check it: hashed in pieces as the body streams in.
  for (const ComponentInfo& c : kComponents) {
    std::string base = kFixtures + "/release/" + c.name + ".exe";
    std::string version = versions.value.*c.field;
    const std::string bytes = testsupport::readFile(base);
    const uint64_t length = bytes.size();
    Sha256Digest digest = sha256(bytes, 16384);
    Result<Unit> good = verifyRelease(key.value, 42, c.name, version, length, digest,
                                      testsupport::readFile(base + ".sig"));
    CHECK_MSG(good.ok(), std::string(c.name) + ": " + good.error.value_or(""));
    std::string other = kFixtures + "/other-release/" + c.name + ".exe.sig";
    CHECK_EQ(
        verifyRelease(key.value, 42, c.name, version, length, digest, testsupport::readFile(other))
            .error.value_or("(accepted)"),
        std::string(kMismatch));
    // The same files signed as release 41: refused for release 42 by their number, and, the
    // number edited, by the signature.
    std::string older = testsupport::readFile(kFixtures + "/older-release/" + c.name + ".exe.sig");
    CHECK_EQ(verifyRelease(key.value, 42, c.name, version, length, digest, older)
                 .error.value_or("(accepted)"),
             std::string("signed for release 41, not for release 42"));
    CHECK_EQ(verifyRelease(key.value, 42, c.name, version, length, digest, "42" + older.substr(2))
                 .error.value_or("(accepted)"),
             std::string(kMismatch));
    CHECK_MSG(verifyRelease(key.value, 41, c.name, version, length, digest, older).ok(), c.name);
    // A file of another length than the one signed is refused by what the signature file says.
    CHECK_EQ(verifyRelease(key.value, 42, c.name, version, length + 1, digest,
                           testsupport::readFile(base + ".sig"))
                 .error.value_or("(accepted)"),
             "signed for a file of " + std::to_string(length) + " bytes, not of " +
                 std::to_string(length + 1));
  }

  const std::string name = "application";
  const std::string version = versions.value.Application;
  const std::string file = testsupport::readFile(kFixtures + "/release/application.exe");
  const std::string sig = testsupport::readFile(kFixtures + "/release/application.exe.sig");
  const std::string head = "42 " + std::to_string(file.size()) + " ";
  CHECK_EQ(sig.substr(0, head.size()), head);
  const std::string line = sig.substr(head.size(), 88);
  auto f42 = [&](const std::string& base64) { return head + base64; };
  std::string flipped = file;
  flipped[3] ^= 0x01;
  P256Signature rs = parseSignatureText(line).value;
  std::string strayBits = line;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  strayBits[85] = alphabet[(alphabet.find(line[85]) & 0x30) | 0x01];
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string one = std::string(62, '0') + "01";

  struct Case {
    const char* what;
    std::string name, version, file, signature;
    const char* error;  // nullptr: accepted
  };
  const std::string binaudiosLength =
      "signed for a file of " +
      std::to_string(testsupport::readFile(kFixtures + "/release/binaudio.exe").size()) +
      " bytes, not of " + std::to_string(file.size());
  const std::vector<Case> cases = {
      {"the file as made", name, version, file, sig, nullptr},
      {"CR LF", name, version, file, f42(line) + "\r\n", nullptr},
      {"no line break", name, version, file, f42(line), nullptr},
      {"the other s", name, version, file, f42(signatureText(otherS(rs))), nullptr},
      {"without its number, as the first message version wrote", name, version, file, line,
       "a signature of the first message version (quillmere-release-v1), which carries no release "
       "number: sign the release again with quillmere-sign sign --number N"},
      {"without its length, as the second message version wrote", name, version, file, "42 " + line,
       "a signature of the second message version (quillmere-release-v2), which does not bind "
       "the file's length: sign the release again with quillmere-sign sign"},
      {"one flipped byte", name, version, flipped, sig, kMismatch},
      {"another version text", name, version + " ", file, sig, kMismatch},
      {"another component", "binaudio", version, file, sig, kMismatch},
      // Of another length: refused by what it says.
      {"another component's signature", name, version, file,
       testsupport::readFile(kFixtures + "/release/binaudio.exe.sig"), binaudiosLength.c_str()},
      {"empty", name, version, file, "", "the signature file is empty"},
      {"garbage", name, version, file, "42 <html>",
       "the signature file does not give the file's length after its number"},
      {"two lines", name, version, file, f42(line) + "\n" + f42(line),
       "the signature file holds more than one line"},
      {"no padding", name, version, file, f42(line.substr(0, 86)),
       "the signature is not valid base64: 86 characters, not a multiple of 4"},
      {"stray bits", name, version, file, f42(strayBits),
       "the signature is not valid base64: stray bits after its last byte"},
      {"wrong length", name, version, file, f42(std::string(84, 'A')),
       "the signature is 63 bytes long, not 64 (r and s of P-256)"},
      {"r zero", name, version, file, f42(signatureText(fromHex<64>(std::string(64, '0') + one))),
       "the signature's r is zero"},
      {"s the order", name, version, file, f42(signatureText(fromHex<64>(one + order))),
       "the signature's s is not below the order of P-256"},
  };
  for (const Case& c : cases) {
    Result<Unit> r =
        verifyRelease(key.value, 42, c.name, c.version, c.file.size(), sha256(c.file), c.signature);
    if (c.error == nullptr) {
      CHECK_MSG(r.ok(), std::string(c.what) + ": " + r.error.value_or(""));
    } else {
      CHECK_MSG(r.error.value_or("(accepted)") == c.error,
                std::string(c.what) + ": " + r.error.value_or("(accepted)"));
    }
  }

  // A point off the curve is no key. Windows refuses it at import; Wine's CNG imports it, and
  // then no signature matches it.
  ReleaseKey bent = key.value;
  bent.point[64] ^= 0x01;
  Result<Unit> r = verifyRelease(bent, 42, name, version, file.size(), sha256(file), sig);
  std::string error = r.error.value_or("(accepted)");
  CHECK_MSG(
      error.rfind("the release key is not a valid P-256 public key", 0) == 0 || error == kMismatch,
      error);
}

// The release state in a game folder, with Windows' files: written in one step over an earlier one,
// read back; an older release refused by the exact line; a cut file never taken for a number; a
// folder in its place counted as none, and never replaced.
void releaseStateWithWindowsFiles() {
  namespace fs = std::filesystem;
  const fs::path folder = "release_state_scratch";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directory(folder);
  const std::string path = (folder / kReleaseStateFile).string();

  ReleaseStateRead read = readReleaseState(path);
  CHECK_MSG(read.kind == ReleaseStateRead::Kind::Missing, read.problem);
  CHECK_EQ(read.state.release, uint64_t{0});
  ReleaseState state;
  state.release = 41;
  CHECK_MSG(writeReleaseState(path, state).ok(), "first write");
  Sha256Digest digest = sha256("MZ binasset_4k of release 42");
  state = afterInstalling(state, 42, "binasset_4k", "4.42", digest);
  Result<Unit> written = writeReleaseState(path, state);
  CHECK_MSG(written.ok(), written.error.value_or(""));
  read = readReleaseState(path);
  CHECK_MSG(read.kind == ReleaseStateRead::Kind::Found, read.problem);
  CHECK_EQ(read.state.release, uint64_t{42});
  CHECK_EQ(testsupport::readFile(path), formatReleaseState(state));

  CHECK_EQ(releaseRefusal(read, 41, "binasset_4k", "4.41").value_or("(allowed)"),
           std::string("binasset_4k: release 41 is older than release 42 already installed; not "
                       "updating"));
  CHECK_EQ(releaseRefusal(read, 42, "binasset_4k", "4.42b").value_or("(allowed)"),
           std::string("binasset_4k: release 42 was installed with another version of "
                       "binasset_4k; a release number names one release; not updating"));
  CHECK_EQ(releaseBytesRefusal(read, 42, "binasset_4k", sha256("other bytes")).has_value(), true);
  CHECK_EQ(releaseRefusal(read, 42, "binaudio", "3").value_or("(allowed)"),
           std::string("(allowed)"));
  CHECK_EQ(releaseRefusal(read, 43, "binasset_4k", "4.43").value_or("(allowed)"),
           std::string("(allowed)"));
  CHECK_EQ(releaseRefusal(read, 0, "binasset_4k", "4.43").value_or("(allowed)"),
           std::string("binasset_4k: the server announces no release number; not updating"));

  // Cut short: it does not parse, and refuses every signed file.
  const std::string text = testsupport::readFile(path);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size() - 5, f);
    std::fclose(f);
  }
  read = readReleaseState(path);
  CHECK_MSG(read.kind == ReleaseStateRead::Kind::Unparsable, read.problem);
  CHECK_MSG(releaseRefusal(read, 43, "binasset_4k", "4.43").has_value(), "a cut state refuses");

  // A folder in its place: counted as none, and the number cannot be stored over it.
  fs::remove(path);
  fs::create_directory(path);
  read = readReleaseState(path);
  CHECK_MSG(read.kind == ReleaseStateRead::Kind::Unreadable, read.problem);
  CHECK_MSG(!writeReleaseState(path, state).ok(), "written over a folder");
  CHECK_MSG(fs::is_directory(path), "the folder stays");
  // Nothing else left in the folder (no temporary).
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  CHECK_EQ(entries, size_t{1});
  fs::remove_all(folder, ec);
}

}  // namespace

int main() {
  sha256KnownAnswers();
  signaturesFromTheSigningCommand();
  releaseStateWithWindowsFiles();
  return wintest::finish("signature_win_test");
}
