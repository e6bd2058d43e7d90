/*
 * Loads a certificate chain and key into an OpenSSL context and turns each failure into a readable
 * result. checkCertificate runs useCertificate on a temporary context, so both apply the same
 * tests.
 */
#include "certificate.h"

#include <openssl/err.h>

#include <memory>

namespace quilldist {

namespace {

std::string opensslError() {
  std::string text;
  // Each call removes the oldest queued error, so the loop leaves the queue empty.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

quill::Result<quill::Unit> useCertificate(SSL_CTX& ctx, const std::string& cert,
                                          const std::string& key) {
  using R = quill::Result<quill::Unit>;
  // OpenSSL's error queue belongs to the thread and outlives calls; stale entries would otherwise
  // appear in the messages below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
    return R::failure("certificate " + cert + ": " + opensslError());
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return R::failure("key " + key + ": " + opensslError());
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) {
    // The fixed message replaces OpenSSL's own errors, which must not linger for later calls.
    ERR_clear_error();
    return R::failure("key " + key + " does not match certificate " + cert);
  }
  return R::success({});
}

quill::Result<quill::Unit> checkCertificate(const std::string& cert, const std::string& key) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return quill::Result<quill::Unit>::failure("TLS: " + opensslError());
  return useCertificate(*ctx, cert, key);
}

}  // namespace quilldist
