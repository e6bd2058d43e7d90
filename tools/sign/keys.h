#pragma once
// The release key pair of quillmere-sign: an EC P-256 private key that signs, kept offline, and
// its public half, which the updater is built with.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "formats/openssl-posix.h"
#include "formats/signature.h"

namespace quill::signing {

// The names of the key pair's files in the folder keygen writes.
inline constexpr const char* kPrivateKeyFile = "private.pem";
inline constexpr const char* kPublicKeyFile = "public.pem";

// An EC P-256 private key.
class PrivateKey {
 public:
  // A new key from the system's random source.
  static Result<PrivateKey> generate();
  // A PEM private key file (PKCS#8 or the traditional EC form; an encrypted one asks for its
  // pass phrase on the terminal). Refuses any other kind of key or curve.
  static Result<PrivateKey> load(const std::string& path);

  ReleaseKey publicKey() const;
  // The signature of the release message for this release number, name, version text, file
  // length and file digest.
  Result<P256Signature> sign(uint64_t release, std::string_view name, std::string_view version,
                             uint64_t fileLength, const Sha256Digest& fileDigest) const;
  // The signature of any message (ECDSA P-256 over its SHA-256).
  Result<P256Signature> signMessage(std::string_view message) const;

  // The PEM texts keygen writes.
  Result<std::string> privatePem() const;
  Result<std::string> publicPem() const;

 private:
  OpenSslPtr<EVP_PKEY> key_;
};

// A PEM public key file holding an EC P-256 key.
Result<ReleaseKey> loadPublicKey(const std::string& path);

// Writes private.pem (mode 0600 from its creation on) and public.pem (0644) of a new key pair
// into folder, made (0700) if missing. Refuses to replace either file; on failure nothing new is
// left. Returns the two paths.
Result<std::vector<std::string>> makeKeyPair(const std::string& folder);

}  // namespace quill::signing
