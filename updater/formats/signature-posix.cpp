// SHA-256 and ECDSA P-256 verification with OpenSSL 3's libcrypto.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <utility>

#include "formats/openssl-posix.h"
#include "formats/signature.h"

namespace quill {

namespace {

// Computes SHA-256 digests and checks ECDSA P-256 signatures through libcrypto's EVP calls. A
// hash's context lives behind state_, which is null once construction or an update has failed or
// finish() has run; update() then does nothing and finish() reports error_. verifyP256 keeps no
// state: it builds a key from the raw point, re-encodes r and s as DER and gives them to OpenSSL
// with the finished message hash. Library failures pass through openSslError, which appends
// OpenSSL's own text when there is one.
std::string openSslError(const std::string& what) {
  const std::string cause = openSslErrorText();
  return cause.empty() ? what : what + ": " + cause;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed
    // start.
    EVP_MD_CTX_free(ctx);
    error_ = openSslError("SHA-256: cannot start");
    return;
  }
  state_ = new State{ctx};
}

void Sha256::release() {
  // finish() or a failed update() releases first and the destructor calls again; the null test and
  // the reset below make the second call do nothing.
  if (state_ == nullptr) return;
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
  state_ = nullptr;
}

void Sha256::update(const void* data, size_t size) {
  if (state_ == nullptr || size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    error_ = openSslError("SHA-256: cannot hash");
    release();
  }
}

Result<Sha256Digest> Sha256::finish() {
  using R = Result<Sha256Digest>;
  if (state_ == nullptr) return R::failure(error_.value_or("SHA-256: already finished"));
  Sha256Digest digest{};
  unsigned int size = 0;
  bool done = EVP_DigestFinal_ex(state_->ctx, digest.data(), &size) == 1 && size == digest.size();
  std::string problem = done ? std::string() : openSslError("SHA-256: cannot finish");
  release();
  error_ = "SHA-256: already finished";
  return done ? R::success(digest) : R::failure(problem);
}

namespace detail {

Result<Unit> verifyP256(const P256Point& point, const Sha256Digest& messageHash,
                        const P256Signature& signature) {
  using R = Result<Unit>;
  // Drops what earlier calls left on this thread's error queue, so that a failure below is not
  // explained by an unrelated cause.
  ERR_clear_error();
  // The key from its point; OpenSSL refuses a point that is not on the curve.
  OpenSslPtr<EVP_PKEY_CTX> fromData(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The OSSL_PARAM constructors take non-const pointers and keep them without copying, so the
  // group name and the point are writable locals that outlive the fromdata call.
  char group[] = "prime256v1";
  P256Point pointCopy = point;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           pointCopy.data(), pointCopy.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* rawKey = nullptr;
  if (!fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return R::failure(openSslError("the release key is not a valid P-256 public key"));
  }
  OpenSslPtr<EVP_PKEY> key(rawKey);

  // OpenSSL takes the signature DER-encoded.
  OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on this path both are still ours
    // to free; BN_free accepts null.
    BN_free(r);
    BN_free(s);
    return R::failure(openSslError("cannot check the signature"));
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, which is why its owner frees it with
  // OPENSSL_free.
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return R::failure(openSslError("cannot check the signature"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return R::failure(openSslError("cannot check the signature"));
  }
  int verified = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derSize), messageHash.data(),
                                 messageHash.size());
  if (verified == 1) return R::success({});
  if (verified == 0) {
    ERR_clear_error();
    return R::failure(kSignatureMismatch);
  }
  return R::failure(openSslError("cannot check the signature"));
}

}  // namespace detail

}  // namespace quill
