#pragma once
// Signed releases: the game maker signs every component offline with an EC P-256 key whose public
// half is built into the updater (QUILLMERE_RELEASE_PUBLIC_KEY), and the updater installs a
// downloaded file only when its signature holds. SHA-256 and ECDSA come from the system: OpenSSL's
// libcrypto on Linux (signature-posix.cpp), CNG's bcrypt.dll on Windows (signature-win32.cpp).
//
// What is signed (the release message), the signature and the signature file, and why the earlier
// message versions are refused: docs/formats.md ("The signed message and the .sig file").

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace quill {

using Sha256Digest = std::array<uint8_t, 32>;
// The uncompressed point of a P-256 public key: 0x04, then X and Y, 32 bytes each.
using P256Point = std::array<uint8_t, 65>;
// r then s, 32 bytes each, big-endian.
using P256Signature = std::array<uint8_t, 64>;

// The largest signature file worth reading: a valid one is at most 129 bytes, so anything past
// this is refused without being held.
inline constexpr size_t kMaxSignatureFileSize = 1024;

// A streaming SHA-256: update() with the bytes in any number of pieces, then finish() once. A
// failure of the system's library (which can only be a failure to allocate) is kept and reported
// by finish(), so that the bytes can be fed without a check per piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything given to update(). The object is spent afterwards.
  Result<Sha256Digest> finish();

 private:
  struct State;
  void release();

  State* state_ = nullptr;
  std::optional<std::string> error_;
};

// The public key that release signatures are checked against.
struct ReleaseKey {
  P256Point point{};
};

// A key from its uncompressed point; fails unless the bytes are one (whether the point lies on the
// curve is the system library's check, made at verification).
Result<ReleaseKey> releaseKeyFromPoint(const uint8_t* data, size_t size);

// A release number: a whole number from 1 to 2^53 - 1, the largest that every JSON reader keeps
// exactly (the version answer carries it too). 0 stands for no release.
inline constexpr uint64_t kMaxReleaseNumber = (uint64_t{1} << 53) - 1;

// The number written in plain decimal digits (no sign, no leading zero, nothing else) when it is
// a release number, else 0.
inline uint64_t parseReleaseNumber(std::string_view digits) {
  // 16 digits hold every release number; more is none.
  if (digits.empty() || digits.size() > 16 || digits[0] == '0') return 0;
  const std::optional<uint64_t> n = parseDigits(digits);
  return n && *n <= kMaxReleaseNumber ? *n : 0;
}

// The largest file length that a signature file may carry: 2^63 - 1.
inline constexpr uint64_t kMaxSignedLength = (uint64_t{1} << 63) - 1;

// The message that a release signature covers (docs/formats.md).
Result<std::string> releaseMessage(uint64_t release, std::string_view name,
                                   std::string_view version, uint64_t fileLength,
                                   const Sha256Digest& fileDigest);

// The base64 text of a signature (88 characters).
std::string signatureText(const P256Signature& signature);
// Reads the base64 text of a signature, giving r and s, both in 1 .. n-1. The error says what is
// wrong with it.
Result<P256Signature> parseSignatureText(std::string_view text);

// A signature file's content: the release number it was signed with, the length of the file it
// signs, and the signature.
struct SignatureFile {
  uint64_t release = 0;
  uint64_t length = 0;
  P256Signature signature{};
};
// The file's text: "<release> <length> <base64>\n".
std::string signatureFileText(uint64_t release, uint64_t fileLength,
                              const P256Signature& signature);
// Reads a signature file (docs/formats.md); the error says what is wrong with it.
Result<SignatureFile> parseSignatureFile(std::string_view text);

// Checks that fileText (a signature file's content) is the key's signature of the release message
// for this release number, name, version text, file length and file digest. A file signed for
// another number or another length is refused by what it says, before its signature is checked.
// The error is one line saying why not.
Result<Unit> verifyRelease(const ReleaseKey& key, uint64_t release, std::string_view name,
                           std::string_view version, uint64_t fileLength,
                           const Sha256Digest& fileDigest, std::string_view fileText);

namespace detail {
// The system's part: ECDSA P-256 verification of a SHA-256 message hash. The signature's numbers
// are already known to lie in 1 .. n-1. A mismatch gives kSignatureMismatch.
Result<Unit> verifyP256(const P256Point& point, const Sha256Digest& messageHash,
                        const P256Signature& signature);
extern const char* const kSignatureMismatch;
}  // namespace detail

}  // namespace quill
