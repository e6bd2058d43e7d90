/*
 * Makes, stores, loads and uses the P-256 key pair that signs releases, through OpenSSL's EVP
 * interface. makeKeyPair generates a key, turns both halves into PEM text and puts each in a new
 * file; PrivateKey::load and loadPublicKey go the other way, reading a file of bounded size and
 * accepting only an EC key on P-256. sign has releaseMessage build the text to sign and passes it
 * to signMessage, which turns OpenSSL's DER signature into 64 fixed bytes, r then s. Failures
 * travel back as Result values, and private key text read or written here is wiped once it has
 * been used.
 */
#include "keys.h"
#include "formats/openssl-posix.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_io.h"

namespace quill::signing {

namespace {

using quilldist::errnoText;
using quilldist::Fd;
using quilldist::joinPath;
using quilldist::syncFolder;

// A file of exactly 65536 bytes is still read, one of 65537 is refused. The bound also keeps the
// casts of the text's size to int in range.
constexpr size_t kMaxPemFileSize = 64 * 1024;

// Puts OpenSSL's own reason in brackets after `what`, or returns `what` alone when there is none.
std::string openSslError(const std::string& what) {
  const std::string cause = quill::openSslErrorText();
  return cause.empty() ? what : what + " (" + cause + ")";
}

// Opens a key file for reading. A key may be a symbolic link (keys live where the game maker
// keeps them, a release file never does); it must lead to a regular file, opened without
// blocking, so that a FIFO in its place is refused at once.
Result<int> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Result<int>::failure(path + ": " + errnoText(errno));
  struct stat st {};
  // The type is checked on the open descriptor and not on the path, so the file checked is the one
  // that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result<int>::failure(path + ": not a regular file");
  }
  // The caller owns the descriptor from here on; readKeyFile hands it to an Fd.
  return Result<int>::success(fd);
}

// A whole small key file; more than limit bytes is an error.
Result<std::string> readKeyFile(const std::string& path, size_t limit) {
  using R = Result<std::string>;
  Result<int> opened = openForReading(path);
  if (!opened.ok()) return R::failure(*opened.error);
  Fd fd(opened.value);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::failure(path + ": " + errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after every piece, so a huge file stops the loop early: the text never grows more
    // than one buffer (4096 bytes) past the limit.
    if (text.size() > limit) {
      return R::failure(path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  return R::success(std::move(text));
}

bool isP256(const EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  // The order matters: a key of another type, such as RSA, stops at the first test and is never
  // asked for a group. OpenSSL's name for P-256 is prime256v1.
  return EVP_PKEY_is_a(key, "EC") == 1 &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

// Builds the uncompressed form of the public point, 65 bytes: 0x04, then X in bytes 1 to 32 and Y
// in bytes 33 to 64. Callers pass P-256 keys, whose coordinates fit in 32 bytes.
ReleaseKey pointOf(const EVP_PKEY* key) {
  ReleaseKey out;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  // Given a null pointer, EVP_PKEY_get_bn_param allocates the number, so both must be freed here.
  quill::OpenSslPtr<BIGNUM> xOwner(x), yOwner(y);
  out.point[0] = 0x04;
  if (x != nullptr && y != nullptr) {
    // Padded on the left with zeros: an X that needs only 31 bytes gets one zero byte in front and
    // still ends at byte 32.
    BN_bn2binpad(x, out.point.data() + 1, 32);
    BN_bn2binpad(y, out.point.data() + 33, 32);
  }
  return out;
}

Result<std::string> pemOf(const EVP_PKEY* key, bool privatePart) {
  // Secure memory: the private key's text does not linger in freed heap.
  quill::OpenSslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
  // With a null cipher the private key is written as unencrypted PEM, so no pass phrase is asked
  // for.
  bool written = bio && (privatePart ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                                nullptr, nullptr)
                                     : PEM_write_bio_PUBKEY(bio.get(), key)) == 1;
  if (!written) return Result<std::string>::failure(openSslError("cannot write the key"));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed. The
  // copy is an ordinary string, which makeKeyPair wipes after writing it.
  return Result<std::string>::success(std::string(data, static_cast<size_t>(size)));
}

// Matches the end of the header line, so "BEGIN PRIVATE KEY", "BEGIN EC PRIVATE KEY" and "BEGIN
// ENCRYPTED PRIVATE KEY" are all found.
bool looksPrivate(const std::string& pem) {
  return pem.find("PRIVATE KEY-----") != std::string::npos;
}

// Writes content to a new file at path with mode, never replacing one: the file is filled and
// flushed unnamed (or, where the file system cannot, under a temporary name with mode 0600 from
// its creation), then linked under the final name, which fails if that name exists. A process
// killed meanwhile leaves nothing behind where unnamed files exist.
Result<Unit> writeNewFile(const std::string& folder, const std::string& path,
                          const std::string& content, mode_t mode) {
  using R = Result<Unit>;
  // Stays empty while the file is unnamed; the linking and the clean-up below both go by this.
  std::string temporary;
  int raw = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // These errors mean that the kernel or file system has no unnamed files. Others, such as a
  // missing permission, are reported and not worked around.
  if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temporary = joinPath(folder, ".quillmere-sign-XXXXXX");
    // mkostemp replaces the X's in the string itself, so `temporary` then holds the real name.
    raw = ::mkostemp(temporary.data(), O_CLOEXEC);
  }
  if (raw < 0) return R::failure(folder + ": " + errnoText(errno));
  Fd fd(raw);
  std::string problem;
  size_t done = 0;
  // A write may take only part of the content, so the loop goes on from `done` until all is
  // written or an error is noted.
  while (problem.empty() && done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = errnoText(errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // fchmod is not subject to the umask, so the mode is exactly the one asked for. Mode and content
  // are both settled before the link, so the final name never shows a half-written file.
  if (problem.empty() && ::fchmod(fd.get(), mode) != 0) problem = errnoText(errno);
  if (problem.empty() && ::fsync(fd.get()) != 0) problem = errnoText(errno);
  if (problem.empty()) {
    // An unnamed file has no path to link from, so its entry under /proc/self/fd is used;
    // AT_SYMLINK_FOLLOW makes linkat link the file behind that entry and not the entry itself.
    int linked = temporary.empty()
                     ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(),
                                AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                     : ::link(temporary.c_str(), path.c_str());
    if (linked != 0)
      problem = errno == EEXIST ? "exists already; not replacing it" : errnoText(errno);
    // close can still report a failed write. The final name exists by then, so it is removed
    // again, after errno has been saved from being overwritten by unlink.
    if (linked == 0 && fd.close() != 0) {
      problem = errnoText(errno);
      ::unlink(path.c_str());
    }
  }
  // After a successful link this drops the second name of the same file; after a failure it
  // removes the file itself.
  if (!temporary.empty()) ::unlink(temporary.c_str());
  if (!problem.empty()) return R::failure(path + ": " + problem);
  return R::success({});
}

}  // namespace

Result<PrivateKey> PrivateKey::generate() {
  PrivateKey key;
  key.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key.key_) return Result<PrivateKey>::failure(openSslError("cannot make a P-256 key"));
  return Result<PrivateKey>::success(std::move(key));
}

Result<PrivateKey> PrivateKey::load(const std::string& path) {
  using R = Result<PrivateKey>;
  Result<std::string> pem = readKeyFile(path, kMaxPemFileSize);
  if (!pem.ok()) return R::failure(*pem.error);
  // Only a file with a public key and no private one is refused here, to give a clearer message
  // than the PEM reader would; a file holding both goes on.
  if (pem.value.find("PUBLIC KEY-----") != std::string::npos && !looksPrivate(pem.value)) {
    return R::failure(path + ": holds a public key; signing takes the private key (" +
                      kPrivateKeyFile + ")");
  }
  quill::OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.value.data(), static_cast<int>(pem.value.size())));
  PrivateKey key;
  // With no callback given, OpenSSL asks for the pass phrase of an encrypted key on the terminal.
  if (bio) key.key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Must be looked up before the text is wiped on the next line. The word occurs both in the
  // PKCS#8 header and in the Proc-Type line of older PEM keys.
  bool encrypted = pem.value.find("ENCRYPTED") != std::string::npos;
  // Wiped before any of the returns below, whether or not the key was read. The BIO reads straight
  // from this buffer, so it must not be used after this.
  OPENSSL_cleanse(pem.value.data(), pem.value.size());
  if (!key.key_ && encrypted) {
    return R::failure(openSslError(path + ": an encrypted private key, and no right pass phrase "
                                          "was given on the terminal"));
  }
  if (!key.key_) return R::failure(openSslError(path + ": not a PEM private key"));
  if (!isP256(key.key_.get())) {
    return R::failure(path + ": not an EC P-256 (prime256v1) key, which releases are signed with");
  }
  return R::success(std::move(key));
}

ReleaseKey PrivateKey::publicKey() const {
  return pointOf(key_.get());
}

Result<P256Signature> PrivateKey::sign(uint64_t release, std::string_view name,
                                       std::string_view version, uint64_t fileLength,
                                       const Sha256Digest& fileDigest) const {
  // An error from releaseMessage is returned unchanged, before the key is used.
  Result<std::string> message = releaseMessage(release, name, version, fileLength, fileDigest);
  if (!message.ok()) return Result<P256Signature>::failure(*message.error);
  return signMessage(message.value);
}

// Takes the message itself, not its digest: OpenSSL hashes it with SHA-256 as part of signing.
Result<P256Signature> PrivateKey::signMessage(std::string_view message) const {
  using R = Result<P256Signature>;
  quill::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = 0;
  // The EVP_DigestSign call with a null output signs nothing; it only sets `size` to the largest
  // length the signature can have.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
    return R::failure(openSslError("cannot sign"));
  }
  std::vector<unsigned char> der(size);
  // `size` now becomes the true length. DER drops leading zeros, so a P-256 signature takes at
  // most 72 bytes and often fewer; the parser below must be given `size`, not der.size().
  if (EVP_DigestSign(ctx.get(), der.data(), &size, data, message.size()) != 1) {
    return R::failure(openSslError("cannot sign"));
  }
  // d2i_ECDSA_SIG moves the pointer it is given, hence a separate one.
  const unsigned char* p = der.data();
  quill::OpenSslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return R::failure(openSslError("cannot read the signature OpenSSL made"));
  P256Signature out{};
  // r and s still belong to `sig` and must not be freed here.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  // Each number is padded to 32 bytes, so s starts at byte 32 even when r is shorter. For an r of
  // 31 bytes, out[0] is zero.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return R::failure("cannot read the signature OpenSSL made");
  }
  return R::success(out);
}

Result<std::string> PrivateKey::privatePem() const {
  return pemOf(key_.get(), true);
}

Result<std::string> PrivateKey::publicPem() const {
  return pemOf(key_.get(), false);
}

Result<ReleaseKey> loadPublicKey(const std::string& path) {
  using R = Result<ReleaseKey>;
  Result<std::string> pem = readKeyFile(path, kMaxPemFileSize);
  if (!pem.ok()) return R::failure(*pem.error);
  // Stricter than PrivateKey::load: a private key is refused even if the file holds a public one
  // too, and its text is wiped first.
  if (looksPrivate(pem.value)) {
    OPENSSL_cleanse(pem.value.data(), pem.value.size());
    return R::failure(path + ": holds a private key; give the public key (" + kPublicKeyFile + ")");
  }
  quill::OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.value.data(), static_cast<int>(pem.value.size())));
  quill::OpenSslPtr<EVP_PKEY> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                      : nullptr);
  if (!key) return R::failure(openSslError(path + ": not a PEM public key"));
  if (!isP256(key.get())) {
    return R::failure(path + ": not an EC P-256 (prime256v1) key, which releases are signed with");
  }
  return R::success(pointOf(key.get()));
}

Result<std::vector<std::string>> makeKeyPair(const std::string& folder) {
  using R = Result<std::vector<std::string>>;
  // An existing folder is accepted and keeps its mode; 0700 applies only to one made here. EEXIST
  // may also mean a plain file, which the stat below refuses.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return R::failure(folder + ": " + errnoText(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return R::failure(folder + ": not a folder");
  }
  std::string privatePath = joinPath(folder, kPrivateKeyFile);
  std::string publicPath = joinPath(folder, kPublicKeyFile);
  for (const std::string& path : {privatePath, publicPath}) {
    // lstat does not follow links, so even a dangling symbolic link counts as taken. Both names
    // are checked before a key is made; a file that appears later is still refused by the link in
    // writeNewFile.
    if (::lstat(path.c_str(), &st) == 0) {
      return R::failure(path + ": exists already; not replacing a key");
    }
  }

  Result<PrivateKey> key = PrivateKey::generate();
  if (!key.ok()) return R::failure(*key.error);
  Result<std::string> privateText = key.value.privatePem();
  Result<std::string> publicText = key.value.publicPem();
  if (!privateText.ok()) return R::failure(*privateText.error);
  if (!publicText.ok()) return R::failure(*publicText.error);

  Result<Unit> written = writeNewFile(folder, privatePath, privateText.value, 0600);
  // Wiped before the result is looked at, so the text is cleared on failure too.
  OPENSSL_cleanse(privateText.value.data(), privateText.value.size());
  if (!written.ok()) return R::failure(*written.error);
  written = writeNewFile(folder, publicPath, publicText.value, 0644);
  if (!written.ok()) {
    // A private key without its public half would be a key pair half made.
    ::unlink(privatePath.c_str());
    return R::failure(*written.error);
  }
  // Flushing a file does not cover its name, which is stored in the folder. If this step fails,
  // both key files stay although an error is returned.
  Result<Unit> synced = syncFolder(folder);
  if (!synced.ok()) return R::failure(*synced.error);
  return R::success({privatePath, publicPath});
}

}  // namespace quill::signing
