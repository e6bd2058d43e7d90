// Release signatures with CNG (bcrypt.dll): SHA-256 against published answers whatever the pieces,
// the signatures that quillmere-sign made on the build machine accepted, and every other one
// refused with its own text, as on Linux.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "components.h"
#include "signature.h"
#include "version_client.h"

namespace {

using namespace quill;

const std::string kFixtures = WINTEST_SIGN_FIXTURES;
const char* const kMismatch =
    "the signature does not match: the file, the component, its version text or the signing key "
    "differ from what was signed";

std::string readFile(const std::string& path) {
  std::string content;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "(missing " + path + ")";
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  return content;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& text) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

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
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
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
  std::string pointHex = readFile(kFixtures + "/key.hex");
  CHECK_EQ(pointHex.size(), size_t{130});
  P256Point point = fromHex<65>(pointHex);
  Result<ReleaseKey> key = releaseKeyFromPoint(point.data(), point.size());
  CHECK_MSG(key.ok(), key.error.value_or(""));
  Result<RespQuillmereVersions> versions =
      parseVersions(readFile(kFixtures + "/release/versions.json"));
  CHECK_MSG(versions.ok(), versions.error.value_or(""));
  CHECK_EQ(versions.value.Application, std::string("2.0\n\0\tbeta", 10));

  // Each component as the updater will check it: hashed in pieces as the body streams in.
  for (const ComponentInfo& c : kComponents) {
    std::string base = kFixtures + "/release/" + c.name + ".exe";
    std::string version = versions.value.*c.field;
    Sha256Digest digest = sha256(readFile(base), 16384);
    Result<Unit> good = verifyRelease(key.value, c.name, version, digest, readFile(base + ".sig"));
    CHECK_MSG(good.ok(), std::string(c.name) + ": " + good.error.value_or(""));
    std::string other = kFixtures + "/other-release/" + c.name + ".exe.sig";
    CHECK_EQ(verifyRelease(key.value, c.name, version, digest, readFile(other))
                 .error.value_or("(accepted)"),
             std::string(kMismatch));
  }

  const std::string name = "application";
  const std::string version = versions.value.Application;
  const std::string file = readFile(kFixtures + "/release/application.exe");
  const std::string sig = readFile(kFixtures + "/release/application.exe.sig");
  const std::string line = sig.substr(0, 88);
  std::string flipped = file;
  flipped[3] ^= 0x01;
  P256Signature rs = parseSignatureText(sig).value;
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
  const std::vector<Case> cases = {
      {"the file as made", name, version, file, sig, nullptr},
      {"CR LF", name, version, file, line + "\r\n", nullptr},
      {"no line break", name, version, file, line, nullptr},
      {"the other s", name, version, file, signatureText(otherS(rs)), nullptr},
      {"one flipped byte", name, version, flipped, sig, kMismatch},
      {"another version text", name, version + " ", file, sig, kMismatch},
      {"another component", "binaudio", version, file, sig, kMismatch},
      {"another component's signature", name, version, file,
       readFile(kFixtures + "/release/binaudio.exe.sig"), kMismatch},
      {"empty", name, version, file, "", "the signature file is empty"},
      {"garbage", name, version, file, "<html>",
       "the signature is not base64: byte 0x3c at offset 0"},
      {"two lines", name, version, file, line + "\n" + line,
       "the signature file holds more than one line"},
      {"no padding", name, version, file, line.substr(0, 86),
       "the signature is not valid base64: 86 characters, not a multiple of 4"},
      {"stray bits", name, version, file, strayBits,
       "the signature is not valid base64: stray bits after its last byte"},
      {"wrong length", name, version, file, std::string(84, 'A'),
       "the signature is 63 bytes long, not 64 (r and s of P-256)"},
      {"r zero", name, version, file, signatureText(fromHex<64>(std::string(64, '0') + one)),
       "the signature's r is zero"},
      {"s the order", name, version, file, signatureText(fromHex<64>(one + order)),
       "the signature's s is not below the order of P-256"},
  };
  for (const Case& c : cases) {
    Result<Unit> r = verifyRelease(key.value, c.name, c.version, sha256(c.file), c.signature);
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
  Result<Unit> r = verifyRelease(bent, name, version, sha256(file), sig);
  std::string error = r.error.value_or("(accepted)");
  CHECK_MSG(
      error.rfind("the release key is not a valid P-256 public key", 0) == 0 || error == kMismatch,
      error);
}

}  // namespace

int main() {
  sha256KnownAnswers();
  signaturesFromTheSigningCommand();
  return wintest::finish("signature_win_test");
}
