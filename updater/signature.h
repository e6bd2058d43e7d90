#pragma once
// Signed releases: the game maker signs every component offline with an EC P-256 key whose public
// half is built into the updater (QUILLMERE_RELEASE_PUBLIC_KEY), and the updater installs a
// downloaded file only when its signature holds. SHA-256 and ECDSA come from the system: OpenSSL's
// libcrypto on Linux (signature-posix.cpp), CNG's bcrypt.dll on Windows (signature-win32.cpp).
//
// What is signed (the release message), all lengths big-endian:
//   the 20 ASCII bytes "quillmere-release-v1"
//   4-byte length of the component's name, then the name ("updater", "binasset_4k", ...)
//   4-byte length of the version text the server announces for it, then that text, byte for byte
//   the 32-byte SHA-256 of the file's bytes
// The signature is ECDSA P-256 with SHA-256 over that message, r then s as two 32-byte big-endian
// numbers, in standard base64 with padding: 88 characters on one line. The file that carries it
// may end in one line break ("\n" or "\r\n"); nothing else is accepted around it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace quill {

using Sha256Digest = std::array<uint8_t, 32>;
// The uncompressed point of a P-256 public key: 0x04, then X and Y, 32 bytes each.
using P256Point = std::array<uint8_t, 65>;
// r then s, 32 bytes each, big-endian.
using P256Signature = std::array<uint8_t, 64>;

// The largest signature file worth reading: a valid one is 88 to 90 bytes, so anything past this
// is refused without being held.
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

// The key built into this program, or none when it was built without QUILLMERE_RELEASE_PUBLIC_KEY
// (then nothing asks for or checks a signature).
std::optional<ReleaseKey> builtInReleaseKey();

// A key from its uncompressed point; fails unless the bytes are one (whether the point lies on the
// curve is the system library's check, made at verification).
Result<ReleaseKey> releaseKeyFromPoint(const uint8_t* data, size_t size);

// The message that a release signature covers (see above).
Result<std::string> releaseMessage(std::string_view name, std::string_view version,
                                   const Sha256Digest& fileDigest);

// The text of a signature file's line (88 characters, no line break).
std::string signatureText(const P256Signature& signature);
// Reads a signature file's content: one line of base64 giving r and s, both in 1 .. n-1. The
// error says what is wrong with it.
Result<P256Signature> parseSignatureText(std::string_view text);

// Checks that signatureText (a signature file's content) is the key's signature of the release
// message for this name, version text and file digest. The error is one line saying why not.
Result<Unit> verifyRelease(const ReleaseKey& key, std::string_view name, std::string_view version,
                           const Sha256Digest& fileDigest, std::string_view signatureText);

namespace detail {
// The system's part: ECDSA P-256 verification of a SHA-256 message hash. The signature's numbers
// are already known to lie in 1 .. n-1. A mismatch gives kSignatureMismatch.
Result<Unit> verifyP256(const P256Point& point, const Sha256Digest& messageHash,
                        const P256Signature& signature);
extern const char* const kSignatureMismatch;
}  // namespace detail

}  // namespace quill
