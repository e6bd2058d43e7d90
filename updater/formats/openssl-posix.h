#pragma once
// libcrypto's objects with one owner each, and its error queue read into a text: shared by the
// updater's signature checks and the game maker's signing tool (POSIX only).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace quill {

template <class T>
struct OpenSslFree;
template <>
struct OpenSslFree<BIO> {
  void operator()(BIO* p) const { BIO_free(p); }
};
template <>
struct OpenSslFree<BIGNUM> {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <>
struct OpenSslFree<ECDSA_SIG> {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <>
struct OpenSslFree<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <>
struct OpenSslFree<EVP_PKEY> {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <>
struct OpenSslFree<EVP_PKEY_CTX> {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T>>;

// The oldest error OpenSSL queued on this thread ("" when none); the queue is left empty, so that
// an old error is never taken for the cause of a later failure.
inline std::string openSslErrorText() {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace quill
