/*
 * Builds the bytes that a release signature covers, converts signatures and signature files to and
 * from text, and checks a signature file against the values its caller expects. verifyRelease ties
 * these together: it parses the file, compares the number and length it states, rebuilds the
 * message from the caller's values, hashes it and passes the hash to detail::verifyP256. Parsing
 * is strict, so r and s are already in range when they reach the system library. The Sha256
 * members here only manage ownership and rely on release() accepting an object that holds no
 * state.
 */
#include "formats/signature.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace quill {

// The system's part (the hashing state and release()) is in signature-posix.cpp and
// signature-win32.cpp; owning it is the same on both.
Sha256::~Sha256() {
  release();
}

// The source is left with a null state_, so its destructor frees nothing.
Sha256::Sha256(Sha256&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), error_(std::move(other.error_)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would release the very state it is about to take.
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

namespace detail {
const char* const kSignatureMismatch =
    "the signature does not match: the file, the component, its version text, the release number "
    "or the signing key differ from what was signed";
}

namespace {

// Opens every message built here, so a signature made over a message with another tag does not
// match.
constexpr std::string_view kMessageTag = "quillmere-release-v3";
// The tags of the earlier message versions: named when a file of one is refused.
constexpr std::string_view kFirstMessageTag = "quillmere-release-v1";
constexpr std::string_view kSecondMessageTag = "quillmere-release-v2";

// A file length in plain decimal digits (no sign, no leading zero), from 1 to kMaxSignedLength;
// 0 for anything else.
uint64_t parseSignedLength(std::string_view digits) {
  // Refuses "0" and "007" alike, which leaves each length a single spelling.
  if (digits.empty() || digits[0] == '0') return 0;
  const std::optional<uint64_t> n = parseDigits(digits);
  return n && *n <= kMaxSignedLength ? *n : 0;
}

// A character's position is its 6-bit value: signatureText indexes the table and base64Value
// searches it.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The order n of the P-256 group, big-endian.
constexpr std::array<uint8_t, 32> kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

int base64Value(unsigned char c) {
  const char* at = std::strchr(kBase64Alphabet, c);
  // strchr also finds the terminating NUL, which would give the value 64, so a zero byte is
  // excluded explicitly. '=' gives -1 and is left to the caller.
  return c != '\0' && at != nullptr ? static_cast<int>(at - kBase64Alphabet) : -1;
}

// Writes four bytes, big-endian: 300 becomes 00 00 01 2c. Higher bits are dropped, so the caller
// must first make sure that n fits in 32 bits.
void appendLength(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

// Empty when the 32-byte big-endian number lies in 1 .. n-1, else what is wrong with it.
std::string rangeProblem(const uint8_t* number, const char* which) {
  if (std::all_of(number, number + 32, [](uint8_t b) { return b == 0; })) {
    return std::string("the signature's ") + which + " is zero";
  }
  // For big-endian numbers of equal length, byte order is numeric order. The order itself is
  // refused; the number one below it, ending in 0x50, passes.
  if (!std::lexicographical_compare(number, number + 32, kP256Order.begin(), kP256Order.end())) {
    return std::string("the signature's ") + which + " is not below the order of P-256";
  }
  return {};
}

}  // namespace

Result<ReleaseKey> releaseKeyFromPoint(const uint8_t* data, size_t size) {
  // The size is tested first, so data[0] is not read from empty input and the copy below fills the
  // point exactly.
  if (size != P256Point{}.size() || data[0] != 0x04) {
    return Result<ReleaseKey>::failure(
        "the release key is not an uncompressed P-256 point (65 bytes starting with 0x04)");
  }
  ReleaseKey key;
  std::copy(data, data + size, key.point.begin());
  return Result<ReleaseKey>::success(key);
}

Result<std::string> releaseMessage(uint64_t release, std::string_view name,
                                   std::string_view version, uint64_t fileLength,
                                   const Sha256Digest& fileDigest) {
  // appendLength has room for 32 bits only; a longer field would be written with a false length.
  constexpr size_t kMaxField = std::numeric_limits<uint32_t>::max();
  if (name.size() > kMaxField || version.size() > kMaxField) {
    return Result<std::string>::failure("a component name or version text longer than 4 GiB");
  }
  // These are the limits that parseSignatureFile applies too, so no message is built for a number
  // or length that a signature file could not state.
  if (release == 0 || release > kMaxReleaseNumber) {
    return Result<std::string>::failure("release number " + std::to_string(release) +
                                        " is not from 1 to " + std::to_string(kMaxReleaseNumber));
  }
  if (fileLength == 0 || fileLength > kMaxSignedLength) {
    return Result<std::string>::failure("file length " + std::to_string(fileLength) +
                                        " is not from 1 to " + std::to_string(kMaxSignedLength));
  }
  std::string message;
  // The 24 is 8 bytes for the release number, 4 for each of the two text lengths and 8 for the
  // file length.
  message.reserve(kMessageTag.size() + 24 + name.size() + version.size() + fileDigest.size());
  message += kMessageTag;
  for (int shift = 56; shift >= 0; shift -= 8)
    message += static_cast<char>((release >> shift) & 0xff);
  // The length before each text fixes where it ends. Without it, name "ab" with version "c" and
  // name "a" with version "bc" would give the same bytes and share a signature.
  appendLength(message, name.size());
  message += name;
  appendLength(message, version.size());
  message += version;
  for (int shift = 56; shift >= 0; shift -= 8)
    message += static_cast<char>((fileLength >> shift) & 0xff);
  message.append(reinterpret_cast<const char*>(fileDigest.data()), fileDigest.size());
  return Result<std::string>::success(std::move(message));
}

std::string signatureText(const P256Signature& signature) {
  std::string out;
  size_t i = 0;
  // Reads past the end as zero, so the last, incomplete group needs no case of its own.
  auto at = [&](size_t k) { return k < signature.size() ? uint32_t{signature[k]} : 0u; };
  for (; i < signature.size(); i += 3) {
    uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    size_t present = std::min<size_t>(3, signature.size() - i);
    for (size_t k = 0; k < 4; ++k) {
      // A group with n bytes present gives n + 1 characters, then '='. The 64 bytes make 21 full
      // groups and one of a single byte, which ends in "==": 22 * 4 = 88 characters.
      out += k <= present ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

Result<P256Signature> parseSignatureText(std::string_view text) {
  using R = Result<P256Signature>;
  if (text.empty()) return R::failure("the signature is empty");
  // Once this loop has passed, base64Value cannot return -1 in the decoding below. '=' is let
  // through here and its position is checked separately.
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != '=' && base64Value(c) < 0) {
      char problem[96];
      std::snprintf(problem, sizeof problem,
                    "the signature is not base64: byte 0x%02x at offset %zu", c, i);
      return R::failure(problem);
    }
  }
  if (text.size() % 4 != 0) {
    return R::failure("the signature is not valid base64: " + std::to_string(text.size()) +
                      " characters, not a multiple of 4");
  }
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // At most two '=' count as padding, so "====" is refused here because two remain in front.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
    return R::failure("the signature is not valid base64: padding before the end");
  }
  size_t decodedSize = text.size() / 4 * 3 - padding;
  // Only 88 characters ending in "==" pass: 88 / 4 * 3 - 2 = 64. With one '=' the same length
  // gives 65, with none 66.
  if (decodedSize != P256Signature{}.size()) {
    return R::failure("the signature is " + std::to_string(decodedSize) +
                      " bytes long, not 64 (r and s of P-256)");
  }
  P256Signature signature{};
  size_t out = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = text[i + k] == '=' ? 0 : base64Value(static_cast<unsigned char>(text[i + k]));
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // The bound on out matters in the last group, which holds one real byte: it is stored at shift
    // 16 and the two padding bytes are not written past the array.
    for (int shift = 16; shift >= 0 && out < signature.size(); shift -= 8) {
      signature[out++] = static_cast<uint8_t>(group >> shift);
    }
    // Bits past the last byte must be zero, so that one signature has one text.
    if (i + 4 == text.size() && padding == 2 && (group & 0xffff) != 0) {
      // For example, a final "AQ==" gives the group 0x010000 and is accepted, while "AR==" gives
      // 0x011000: the same byte 0x01, but with a bit left over.
      return R::failure("the signature is not valid base64: stray bits after its last byte");
    }
  }
  if (std::string p = rangeProblem(signature.data(), "r"); !p.empty()) return R::failure(p);
  if (std::string p = rangeProblem(signature.data() + 32, "s"); !p.empty()) return R::failure(p);
  return R::success(signature);
}

std::string signatureFileText(uint64_t release, uint64_t fileLength,
                              const P256Signature& signature) {
  // The numbers are not checked here; a release or length of 0 gives a text that
  // parseSignatureFile refuses.
  return std::to_string(release) + ' ' + std::to_string(fileLength) + ' ' +
         signatureText(signature) + '\n';
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  using R = Result<SignatureFile>;
  // One line ending at most is removed, and none is required. "\r\n" is tried first because it
  // also ends in "\n", and removing only that would leave a '\r' for the check below to refuse.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with("\n")) {
    text.remove_suffix(1);
  }
  if (text.empty()) return R::failure("the signature file is empty");
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return R::failure("the signature file holds more than one line");
  }
  const size_t space = text.find(' ');
  // Text without a space is refused in any case; the test for 88 decodable characters only chooses
  // the more helpful message.
  if (space == std::string_view::npos) {
    // What the first message version wrote: the signature alone, without a number.
    if (text.size() == 88 && parseSignatureText(text).ok()) {
      return R::failure(std::string("a signature of the first message version (") +
                        std::string(kFirstMessageTag) +
                        "), which carries no release number: sign the release again with "
                        "quillmere-sign sign --number N");
    }
    return R::failure("the signature file does not begin with a release number and a space");
  }
  SignatureFile file;
  file.release = parseReleaseNumber(text.substr(0, space));
  if (file.release == 0) {
    return R::failure("the signature file's release number is not a whole number from 1 to " +
                      std::to_string(kMaxReleaseNumber) + " in plain digits");
  }
  const std::string_view rest = text.substr(space + 1);
  const size_t second = rest.find(' ');
  if (second == std::string_view::npos) {
    // What the second message version wrote: the number and the signature, without the length.
    if (rest.size() == 88 && parseSignatureText(rest).ok()) {
      return R::failure(std::string("a signature of the second message version (") +
                        std::string(kSecondMessageTag) +
                        "), which does not bind the file's length: sign the release again with "
                        "quillmere-sign sign");
    }
    return R::failure("the signature file does not give the file's length after its number");
  }
  // Two spaces in a row leave an empty length here, which parses as 0 and is refused.
  file.length = parseSignedLength(rest.substr(0, second));
  if (file.length == 0) {
    return R::failure("the signature file's file length is not a whole number from 1 to " +
                      std::to_string(kMaxSignedLength) + " in plain digits");
  }
  // Everything after the second space must be the signature, so a further space or a trailing
  // blank fails as a byte that is not base64.
  Result<P256Signature> signature = parseSignatureText(rest.substr(second + 1));
  if (!signature.ok()) return R::failure(*signature.error);
  file.signature = signature.value;
  return R::success(file);
}

Result<Unit> verifyRelease(const ReleaseKey& key, uint64_t release, std::string_view name,
                           std::string_view version, uint64_t fileLength,
                           const Sha256Digest& fileDigest, std::string_view text) {
  using R = Result<Unit>;
  Result<SignatureFile> file = parseSignatureFile(text);
  if (!file.ok()) return R::failure(*file.error);
  if (file.value.release != release) {
    return R::failure("signed for release " + std::to_string(file.value.release) +
                      ", not for release " + std::to_string(release));
  }
  if (file.value.length != fileLength) {
    return R::failure("signed for a file of " + std::to_string(file.value.length) +
                      " bytes, not of " + std::to_string(fileLength));
  }
  // The name, version and digest are not stated in the signature file, so a difference in one of
  // them shows only as a signature mismatch.
  Result<std::string> message = releaseMessage(release, name, version, fileLength, fileDigest);
  if (!message.ok()) return R::failure(*message.error);
  Sha256 hash;
  hash.update(message.value.data(), message.value.size());
  // update() returns nothing, so a hashing failure surfaces here. This is the digest of the
  // message, which itself contains the file's digest; that is how the signature covers the file's
  // content.
  Result<Sha256Digest> messageHash = hash.finish();
  if (!messageHash.ok()) return R::failure(*messageHash.error);
  return detail::verifyP256(key.point, messageHash.value, file.value.signature);
}

}  // namespace quill
