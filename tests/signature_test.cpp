// Release signatures: SHA-256 against published answers whatever the pieces it is fed in, the
// signed message byte for byte, the signature file's format, and verification refusing everything
// but the key's own signature of this file under this name and version text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "formats/signature.h"
#include "hex.h"
#include "known_answers.h"
#include "sign_core.h"
#include "update/release_state.h"

namespace {

using namespace quill;

using testsupport::fromHex;
using testsupport::hex;

// Tests release signing from the bottom up: the hash, the message built from the fields and a
// digest, the base64 text of r and s, and last a whole signature file checked against a key. The
// Verification tests sign with freshly generated keys through signText(), put number and length in
// front with f42(), and hand the text to verifyRelease() as release 42. sha256() hashes the file
// on both the signing and the verifying side, while message tests use countingDigest(), whose
// bytes are known in advance. The case table compares error texts whole, so rewording an error
// means changing it here too.
Sha256Digest sha256(const std::string& data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  Result<Sha256Digest> digest = hash.finish();
  EXPECT_TRUE(digest.ok()) << digest.error.value_or("");
  return digest.value;
}

// Published answers (FIPS 180-2 examples and the empty message), each fed whole, byte by byte,
// and in pieces that straddle the 64-byte block in different ways.
TEST(Sha256, PublishedAnswersWhateverThePieces) {
  const std::vector<testsupport::Sha256Answer> cases = testsupport::sha256Answers();
  // Each pattern lists piece sizes used in rotation, and the empty one means the whole input at
  // once. With {65, 127, 3} an input of 200 bytes goes in as 65, 127, 3 and 5: one byte past a
  // block, then exactly to the boundary at 192, then two partial blocks.
  const std::vector<std::vector<size_t>> piecePatterns = {{},      {1},          {63},
                                                          {64, 1}, {65, 127, 3}, {32768}};
  for (const testsupport::Sha256Answer& c : cases) {
    for (const auto& pattern : piecePatterns) {
      Sha256 hash;
      size_t at = 0;
      // An empty input skips this loop, so its digest comes from a Sha256 that never saw update().
      for (size_t k = 0; at < c.input.size(); ++k) {
        // The empty pattern must be tested first, since k % 0 is undefined.
        size_t piece = pattern.empty() ? c.input.size() : pattern[k % pattern.size()];
        // Cuts the last piece to what is left, so update() never reads past the input and at lands
        // exactly on its size.
        piece = std::min(piece, c.input.size() - at);
        hash.update(c.input.data() + at, piece);
        hash.update(c.input.data() + at, 0);  // an empty piece changes nothing
        at += piece;
      }
      Result<Sha256Digest> digest = hash.finish();
      ASSERT_TRUE(digest.ok()) << *digest.error;
      EXPECT_EQ(hex(digest.value), c.digest)
          << c.input.size() << " bytes in pieces of " << (pattern.empty() ? 0 : pattern[0]);
    }
  }
}

// A digest is taken once: a second finish() must not hand out the digest of an emptied state.
TEST(Sha256, SpentAfterFinish) {
  Sha256 hash;
  hash.update("abc", 3);
  ASSERT_TRUE(hash.finish().ok());
  // Feeding the same bytes again must not revive the object. If it started over, finish() would
  // return a correct digest of abc and hide the misuse.
  hash.update("abc", 3);
  Result<Sha256Digest> again = hash.finish();
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error.value_or(""), "SHA-256: already finished");

  // The spent state goes along with a move, so moving is no way to a second digest.
  Sha256 moved = std::move(hash);
  EXPECT_FALSE(moved.finish().ok());
  // The opposite case: bytes fed before a move still count in the object that takes them over.
  Sha256 fresh;
  fresh.update("abc", 3);
  Sha256 taken = std::move(fresh);
  EXPECT_EQ(hex(taken.finish().value),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Gives the bytes 00 to 1f, all different, so a reversed, shifted or shortened digest shows in the
// message's hex.
Sha256Digest countingDigest() {
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

TEST(ReleaseMessage, TagNumberLengthPrefixedFieldsAndDigest) {
  // The file length is made of eight different bytes, so a wrong byte order cannot pass. 42
  // becomes 2a in the last of its eight bytes, and the seven letters of updater give the prefix
  // 00000007.
  Result<std::string> m =
      releaseMessage(42, "updater", "1.0.0", 0x0102030405060708, countingDigest());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(hex(m.value), hex(std::string("quillmere-release-v3")) + "000000000000002a" +
                              "00000007" + hex(std::string("updater")) + "00000005" +
                              hex(std::string("1.0.0")) + "0102030405060708" +
                              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // The version text is taken byte for byte: line breaks, NULs, bytes that are not UTF-8, and
  // the empty text.
  const std::string odd("2.0\r\n\0\xff\xfe beta", 13);
  // The checks below go by offset. The tag fills 20 bytes, the number ends at 28, the name's
  // length at 32 and the 11-byte name at 43. The version's length (13, 0x0d) ends at 47, its text
  // at 60, the file length at 68 and the digest at 100.
  m = releaseMessage(kMaxReleaseNumber, "binasset_4k", odd, 1, countingDigest());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(hex(m.value.substr(20, 8)), "001fffffffffffff");
  EXPECT_EQ(m.value.substr(28, 4), std::string("\0\0\0\x0b", 4));
  EXPECT_EQ(m.value.substr(32 + 11, 4), std::string("\0\0\0\x0d", 4));
  EXPECT_EQ(m.value.substr(32 + 11 + 4, 13), odd);
  EXPECT_EQ(hex(m.value.substr(32 + 11 + 4 + 13, 8)), "0000000000000001");
  EXPECT_EQ(m.value.size(), 20 + 8 + 4 + 11 + 4 + 13 + 8 + 32u);
  // An empty version still takes its four length bytes, at offset 40 behind the 8-byte name. The
  // largest permitted file length is used here, so that bound is inclusive.
  m = releaseMessage(1, "binaudio", "", kMaxSignedLength, countingDigest());
  EXPECT_EQ(hex(m.value.substr(28 + 4 + 8, 4)), "00000000");
  // No message for a number that is none.
  EXPECT_FALSE(releaseMessage(0, "binaudio", "1", 1, countingDigest()).ok());
  // The message for kMaxReleaseNumber itself was made above, so this pins the limit exactly.
  EXPECT_FALSE(releaseMessage(kMaxReleaseNumber + 1, "binaudio", "1", 1, countingDigest()).ok());
  // Nor for a length that no component has.
  EXPECT_FALSE(releaseMessage(1, "binaudio", "1", 0, countingDigest()).ok());
  EXPECT_FALSE(releaseMessage(1, "binaudio", "1", kMaxSignedLength + 1, countingDigest()).ok());
}

// An expected 0 means refused, which is unambiguous because 0 is no release number.
// 9007199254740991 is 2^53 - 1 and still passes; one more does not. Refusing leading zeros, signs
// and spaces leaves each number a single spelling.
TEST(ReleaseNumber, PlainDigitsFromOneTo2To53Minus1) {
  const std::pair<const char*, uint64_t> cases[] = {{"1", 1},
                                                    {"42", 42},
                                                    {"9007199254740991", kMaxReleaseNumber},
                                                    {"9007199254740992", 0},
                                                    {"99999999999999999", 0},
                                                    {"0", 0},
                                                    {"042", 0},
                                                    {"", 0},
                                                    {"+1", 0},
                                                    {"-1", 0},
                                                    {"1.0", 0},
                                                    {"1e3", 0},
                                                    {" 1", 0},
                                                    {"4 2", 0}};
  for (const auto& [text, number] : cases) EXPECT_EQ(parseReleaseNumber(text), number) << text;
}

// Where plain concatenation would give the same bytes, the messages differ.
TEST(ReleaseMessage, NoTwoFieldSplitsShareAMessage) {
  // The first three pairs all join to binasset_4k1. Their length prefixes keep them apart: 11 and
  // 1, 9 and 3, 12 and 0.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"binasset_4k", "1"},
      {"binasset_", "4k1"},
      {"binasset_4k1", ""},
      {"ab", std::string("\0\0\0\x01x", 5)},
      {"ab\0\0\0\x01", "x"}};
  std::vector<std::string> messages;
  for (const auto& [name, version] : fields) {
    Result<std::string> m = releaseMessage(1, name, version, 1, countingDigest());
    ASSERT_TRUE(m.ok());
    // Compares with every earlier message before this one is added. Number, length and digest stay
    // the same, so a difference can only come from the two fields.
    for (const std::string& other : messages) EXPECT_NE(m.value, other) << name;
    messages.push_back(m.value);
  }
}

// The order n of P-256 and small numbers around it, as signature halves.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The largest value r or s may have, as both must lie from 1 to n - 1.
const std::string kOrderMinus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
// Padded to 64 hex digits, because fromHex<64>() needs r and s together to make exactly 64 bytes.
const std::string kOne = std::string(62, '0') + "01";
const std::string kZero = std::string(64, '0');

// The first two pairs put each half at its lowest and highest value. In the third, s begins with a
// zero digit, which must survive because the halves have a fixed width and no separator.
TEST(SignatureText, RoundTripsAtTheEdgesOfTheRange) {
  for (const auto& [r, s] : std::vector<std::pair<std::string, std::string>>{
           {kOne, kOrderMinus1},
           {kOrderMinus1, kOne},
           {std::string(64, '7'), "0" + std::string(63, 'f')}}) {
    P256Signature sig = fromHex<64>(r + s);
    std::string text = signatureText(sig);
    // 64 bytes are 21 groups of three and one byte over: 84 characters, two more for the last
    // byte, and two of padding.
    EXPECT_EQ(text.size(), 88u);
    EXPECT_EQ(text.substr(86), "==");
    Result<P256Signature> back = parseSignatureText(text);
    ASSERT_TRUE(back.ok()) << *back.error;
    EXPECT_EQ(hex(back.value), r + s);
  }
}

// googletest builds a new fixture for each test, so the keys differ from test to test and from run
// to run. Nothing may depend on the particular bytes of a key or signature.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<signing::PrivateKey> a = signing::PrivateKey::generate();
    Result<signing::PrivateKey> b = signing::PrivateKey::generate();
    // A fatal failure in SetUp() keeps the test body from running, so the tests can use both keys
    // without checking them.
    ASSERT_TRUE(a.ok() && b.ok());
    key_ = std::move(a.value);
    otherKey_ = std::move(b.value);
  }

  // The base64 text of the signature (without the number and length a signature file begins
  // with), of the file's length unless another is given.
  std::string signText(const signing::PrivateKey& key, const std::string& name,
                       const std::string& version, const std::string& file, uint64_t release = 42,
                       std::optional<uint64_t> length = std::nullopt) {
    // The digest is taken of the given file even when another length is passed. That yields a
    // genuine signature over a wrong length, which the length cases need.
    Result<P256Signature> sig =
        key.sign(release, name, version, length.value_or(file.size()), sha256(file));
    EXPECT_TRUE(sig.ok()) << sig.error.value_or("");
    return signatureText(sig.value);
  }

  // Signs the accepted cases; its public half is the key that verification is given.
  signing::PrivateKey key_;
  // Makes sound signatures that must still be refused, because they belong to a different public
  // key.
  signing::PrivateKey otherKey_;
};

const std::string kName = "binaudio";
// The explicit length is needed: built from the literal alone, the string would stop at the NUL
// after four bytes instead of six.
const std::string kVersion("2.0\n\0\xff", 6);
// 2 + 100000 + 3 = 100005 bytes. An expected error in the case table spells this size out, so the
// two change together.
const std::string kFile = std::string("MZ") + std::string(100000, '\x90') + "end";
// One text serves for many causes, since a signature check answers only yes or no and cannot tell
// which signed part differs.
const char* const kMismatch =
    "the signature does not match: the file, the component, its version text, the release number "
    "or the signing key differ from what was signed";
// The length of kFile as a signature file gives it.
const std::string kLength = std::to_string(kFile.size());
// A signature file of release 42 and kFile's length.
std::string f42(const std::string& base64) {
  // Number and length agree with what verifyRelease() is told, so a refusal of such a text comes
  // from the base64 part or the signature check.
  return "42 " + kLength + " " + base64;
}

TEST_F(Verification, TheKeysSignatureOfThisFileNameAndVersionOnly) {
  const std::string good = signText(key_, kName, kVersion, kFile);
  std::string flipped = kFile;
  // Offset 50000 lies in the filler and the length stays the same, so only the digest can reveal
  // the change.
  flipped[50000] ^= 0x01;
  P256Signature rs = parseSignatureText(good).value;
  // s and n - s are both valid ECDSA signatures; OpenSSL and CNG both take either.
  P256Signature otherS = rs;
  int borrow = 0;
  // Holds the order twice, so the index of a byte of s also finds the matching byte of n.
  P256Signature order = fromHex<64>(kOrder + kOrder);
  // Computes n - s from the lowest byte upwards and leaves r alone. If s ends in 0x60, then 0x51 -
  // 0x60 is -15, stored as 241 with a borrow of 1 for the next byte. As s is below n, no borrow is
  // left at the end.
  for (int i = 63; i >= 32; --i) {
    int d = order[i] - rs[i] - borrow;
    borrow = d < 0;
    otherS[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  std::string strayBits = good;
  // A text whose last data character keeps its two meaningful bits but sets low ones.
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t v = alphabet.find(good[85]);
    // Of the character's six bits only the top two belong to the 64th byte. Q (16) becomes R (17),
    // and a lenient decoder would read the same 64 bytes from both texts, giving one signature two
    // spellings.
    strayBits[85] = alphabet[(v & 0x30) | 0x01];
  }

  // name, version and file are what the verifier is told; signature is the full text of the
  // signature file, with number and length where the case has them.
  struct Case {
    const char* what;
    std::string name, version, file, signature;
    const char* error;  // nullptr: accepted
  };
  // What the first message version signed: no number.
  std::string firstVersion;
  {
    std::string message = "quillmere-release-v1";
    // The prefixes 8 and 6 are the sizes of kName and kVersion, written by hand, and must follow
    // if those change.
    message += std::string("\0\0\0\x08", 4) + kName + std::string("\0\0\0\x06", 4) + kVersion;
    Sha256Digest digest = sha256(kFile);
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    // signMessage() signs these bytes as they are, so the signature is genuine and only the kind
    // of message is at fault.
    firstVersion = signatureText(key_.signMessage(message).value);
  }
  // What the second message version signed: a number, no length.
  std::string secondVersion;
  {
    // The eight bytes after the tag are release 42, 0x2a.
    std::string message = "quillmere-release-v2" + std::string("\0\0\0\0\0\0\0\x2a", 8);
    message += std::string("\0\0\0\x08", 4) + kName + std::string("\0\0\0\x06", 4) + kVersion;
    Sha256Digest digest = sha256(kFile);
    message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    secondVersion = signatureText(key_.signMessage(message).value);
  }
  // Two spaces after the number also lead here, as the second one ends an empty length field.
  const char* const lengthFormat =
      "the signature file's file length is not a whole number from 1 to 9223372036854775807 in "
      "plain digits";
  // Also expected for an HTML page saved in place of a signature: what stands before its first
  // space is no number.
  const char* const numberFormat =
      "the signature file's release number is not a whole number from 1 to 9007199254740991 in "
      "plain digits";
  // The cases without a number or length cut the base64 to 80 characters, because a full
  // 88-character text in that place is reported as an older message version. 84 characters without
  // padding decode to 63 bytes, 84 and AAA= to 65, and 96 to 72. With r and s both n - 1 the range
  // checks pass, so that case reaches the signature check itself.
  const std::vector<Case> cases = {
      {"good", kName, kVersion, kFile, f42(good), nullptr},
      {"good, line feed", kName, kVersion, kFile, f42(good) + "\n", nullptr},
      {"good, CR LF", kName, kVersion, kFile, f42(good) + "\r\n", nullptr},
      {"good, the other s", kName, kVersion, kFile, f42(signatureText(otherS)), nullptr},
      {"one flipped byte in the file", kName, kVersion, flipped, f42(good), kMismatch},
      {"signed by another key", kName, kVersion, kFile,
       f42(signText(otherKey_, kName, kVersion, kFile)), kMismatch},
      {"signed for another version text", kName, kVersion, kFile,
       f42(signText(key_, kName, "2.0", kFile)), kMismatch},
      {"version with a trailing line break", kName, kVersion + "\n", kFile, f42(good), kMismatch},
      {"signed for another component", kName, kVersion, kFile,
       f42(signText(key_, "binasset_4k", kVersion, kFile)), kMismatch},
      {"signed for release 41", kName, kVersion, kFile,
       "41 " + kLength + " " + signText(key_, kName, kVersion, kFile, 41),
       "signed for release 41, not for release 42"},
      {"release 41's signature, its number edited to 42", kName, kVersion, kFile,
       f42(signText(key_, kName, kVersion, kFile, 41)), kMismatch},
      {"the first message version", kName, kVersion, kFile, firstVersion + "\n",
       "a signature of the first message version (quillmere-release-v1), which carries no "
       "release number: sign the release again with quillmere-sign sign --number N"},
      {"the first message version, a number put before it", kName, kVersion, kFile,
       f42(firstVersion), kMismatch},
      {"the second message version", kName, kVersion, kFile, "42 " + secondVersion + "\n",
       "a signature of the second message version (quillmere-release-v2), which does not bind "
       "the file's length: sign the release again with quillmere-sign sign"},
      {"the second message version, a length put before it", kName, kVersion, kFile,
       f42(secondVersion), kMismatch},
      {"signed for a longer file", kName, kVersion, kFile,
       "42 " + std::to_string(kFile.size() + 1) + " " +
           signText(key_, kName, kVersion, kFile, 42, kFile.size() + 1),
       "signed for a file of 100006 bytes, not of 100005"},
      {"a longer file's signature, its length edited", kName, kVersion, kFile,
       f42(signText(key_, kName, kVersion, kFile, 42, kFile.size() + 1)), kMismatch},
      {"no length", kName, kVersion, kFile, "42 " + good.substr(0, 80),
       "the signature file does not give the file's length after its number"},
      {"length 0", kName, kVersion, kFile, "42 0 " + good, lengthFormat},
      {"length with a leading zero", kName, kVersion, kFile, "42 0" + kLength + " " + good,
       lengthFormat},
      {"length beyond 2^63 - 1", kName, kVersion, kFile, "42 9223372036854775808 " + good,
       lengthFormat},
      {"no number", kName, kVersion, kFile, good.substr(0, 80),
       "the signature file does not begin with a release number and a space"},
      {"number 0", kName, kVersion, kFile, "0 " + kLength + " " + good, numberFormat},
      {"number with a leading zero", kName, kVersion, kFile, "042 " + kLength + " " + good,
       numberFormat},
      {"number beyond 2^53 - 1", kName, kVersion, kFile, "9007199254740992 " + kLength + " " + good,
       numberFormat},
      {"two spaces", kName, kVersion, kFile, "42  " + kLength + " " + good, lengthFormat},
      {"two spaces before the signature", kName, kVersion, kFile, "42 " + kLength + "  " + good,
       "the signature is not base64: byte 0x20 at offset 0"},
      {"empty", kName, kVersion, kFile, "", "the signature file is empty"},
      {"a line break only", kName, kVersion, kFile, "\n", "the signature file is empty"},
      {"garbage", kName, kVersion, kFile, "<html>Not Found</html>", numberFormat},
      {"a space after it", kName, kVersion, kFile, f42(good) + " ",
       "the signature is not base64: byte 0x20 at offset 88"},
      {"two line breaks", kName, kVersion, kFile, f42(good) + "\n\n",
       "the signature file holds more than one line"},
      {"two lines", kName, kVersion, kFile, f42(good) + "\n" + f42(good),
       "the signature file holds more than one line"},
      {"bare CR", kName, kVersion, kFile, f42(good) + "\r",
       "the signature file holds more than one line"},
      {"padding left out", kName, kVersion, kFile, f42(good.substr(0, 86)),
       "the signature is not valid base64: 86 characters, not a multiple of 4"},
      {"padding inside", kName, kVersion, kFile, f42("====" + good),
       "the signature is not valid base64: padding before the end"},
      {"stray bits", kName, kVersion, kFile, f42(strayBits),
       "the signature is not valid base64: stray bits after its last byte"},
      {"63 bytes", kName, kVersion, kFile, f42(std::string(84, 'A')),
       "the signature is 63 bytes long, not 64 (r and s of P-256)"},
      {"65 bytes", kName, kVersion, kFile, f42(std::string(84, 'A') + "AAA="),
       "the signature is 65 bytes long, not 64 (r and s of P-256)"},
      {"a DER signature", kName, kVersion, kFile, f42(std::string(96, 'M')),
       "the signature is 72 bytes long, not 64 (r and s of P-256)"},
      {"r zero", kName, kVersion, kFile, f42(signatureText(fromHex<64>(kZero + kOne))),
       "the signature's r is zero"},
      {"s zero", kName, kVersion, kFile, f42(signatureText(fromHex<64>(kOne + kZero))),
       "the signature's s is zero"},
      {"r the order", kName, kVersion, kFile, f42(signatureText(fromHex<64>(kOrder + kOne))),
       "the signature's r is not below the order of P-256"},
      {"s above the order", kName, kVersion, kFile,
       f42(signatureText(fromHex<64>(kOne + std::string(64, 'f')))),
       "the signature's s is not below the order of P-256"},
      {"r and s one below the order", kName, kVersion, kFile,
       f42(signatureText(fromHex<64>(kOrderMinus1 + kOrderMinus1))), kMismatch},
  };
  ReleaseKey key = key_.publicKey();
  for (const Case& c : cases) {
    Result<Unit> r =
        verifyRelease(key, 42, c.name, c.version, c.file.size(), sha256(c.file), c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error.value_or("");
    } else {
      // A signature wrongly accepted shows as (accepted) in the failure, with no read of an absent
      // error.
      EXPECT_EQ(r.error.value_or("(accepted)"), c.error) << c.what;
    }
  }
}

TEST_F(Verification, AKeyThatIsNoPointOfTheCurveIsRefused) {
  const std::string good = f42(signText(key_, kName, kVersion, kFile));
  ReleaseKey key = key_.publicKey();
  // Changes the last byte of Y. The curve has at most two Y values for an X, so the point leaves
  // it while the size and the leading 0x04 stay right.
  key.point[64] ^= 0x01;
  Result<Unit> r = verifyRelease(key, 42, kName, kVersion, kFile.size(), sha256(kFile), good);
  ASSERT_FALSE(r.ok());
  // rfind() from position 0 can match only at the start, so the error may go on with further
  // detail.
  EXPECT_EQ(r.error->rfind("the release key is not a valid P-256 public key", 0), 0u) << *r.error;

  EXPECT_FALSE(releaseKeyFromPoint(key.point.data(), 64).ok());
  // 0x02 marks a compressed point. All 65 bytes are still passed, so the refusal is due to this
  // byte and not to the size.
  key.point[0] = 0x02;
  Result<ReleaseKey> compressed = releaseKeyFromPoint(key.point.data(), key.point.size());
  EXPECT_EQ(compressed.error.value_or(""),
            "the release key is not an uncompressed P-256 point (65 bytes starting with 0x04)");
  // Starts again from the real key, since key.point now has two altered bytes. That good verifies
  // here shows the first refusal was due to the key.
  P256Point point = key_.publicKey().point;
  Result<ReleaseKey> fine = releaseKeyFromPoint(point.data(), point.size());
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(
      verifyRelease(fine.value, 42, kName, kVersion, kFile.size(), sha256(kFile), good).ok());
}

// The built-in key is what the build setting gave, or none at all.
TEST(BuiltInKey, FollowsTheBuildSetting) {
  // Works in both kinds of build: without a key only its absence is checked, with one the point
  // must equal the setting.
  std::optional<ReleaseKey> key = builtInReleaseKey();
  EXPECT_EQ(key.has_value(), config::kReleaseKeyBuiltIn);
  if (key) {
    EXPECT_EQ(key->point[0], 0x04);
    EXPECT_EQ(hex(key->point), hex(reinterpret_cast<const uint8_t*>(config::kReleaseKeyPoint), 65));
  }
}

}  // namespace
