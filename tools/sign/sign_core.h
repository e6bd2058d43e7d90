#pragma once
// What quillmere-sign does, as functions: making the release key pair, signing a release folder
// and checking one. Signing uses OpenSSL directly; checking goes through the updater's own
// verifyRelease and parseVersions, so that what passes here passes in the updater.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "signature.h"

namespace quill::signing {

// The names of the key pair's files in the folder keygen writes.
inline constexpr const char* kPrivateKeyFile = "private.pem";
inline constexpr const char* kPublicKeyFile = "public.pem";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// An EC P-256 private key.
class PrivateKey {
 public:
  // A new key from the system's random source.
  static Result<PrivateKey> generate();
  // A PEM private key file (PKCS#8 or the traditional EC form; an encrypted one asks for its
  // pass phrase on the terminal). Refuses any other kind of key or curve.
  static Result<PrivateKey> load(const std::string& path);

  ReleaseKey publicKey() const;
  // The signature of the release message for this name, version text and file digest.
  Result<P256Signature> sign(std::string_view name, std::string_view version,
                             const Sha256Digest& fileDigest) const;

  // The PEM texts keygen writes.
  Result<std::string> privatePem() const;
  Result<std::string> publicPem() const;

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

// A PEM public key file holding an EC P-256 key.
Result<ReleaseKey> loadPublicKey(const std::string& path);

// Writes private.pem (mode 0600 from its creation on) and public.pem (0644) of a new key pair
// into folder, made (0700) if missing. Refuses to replace either file; on failure nothing new is
// left. Returns the two paths.
Result<std::vector<std::string>> makeKeyPair(const std::string& folder);

// The SHA-256 of a regular file's bytes, read in pieces. Symbolic links are refused, as the
// distribution server does not serve them.
Result<Sha256Digest> hashFile(const std::string& path);

// One component of a release folder, as sign and verify report it.
struct ComponentLine {
  std::string name;
  std::string version;  // as the updater will see it
  bool ok = false;
  std::string detail;  // the digest when signed, why not otherwise
};

// Reads folder/versions.json with the updater's own parser, and for each of the six components
// hashes <name>.exe and signs it with its version text. Only once all six are signed are the six
// <name>.exe.sig written, each under a temporary name, flushed, then renamed into place. Fails
// before writing anything when a file or version is missing.
Result<std::vector<ComponentLine>> signReleaseFolder(const PrivateKey& key,
                                                     const std::string& folder);

// Checks the six <name>.exe.sig of folder against the key, the version texts of versions.json and
// the files' bytes. Fails only when versions.json cannot be read; each component's outcome is in
// its line.
Result<std::vector<ComponentLine>> verifyReleaseFolder(const ReleaseKey& key,
                                                       const std::string& folder);

// A version text in one line, as a JSON string: line breaks and other control characters escaped.
std::string quoted(std::string_view text);

}  // namespace quill::signing
