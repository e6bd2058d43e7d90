#pragma once
// The origin's certificate chain and its private key, loaded and checked the same way for
// quillmere-dist and for the nginx site that publish writes.

#include <openssl/ssl.h>

#include <string>

#include "base/result.h"

namespace quilldist {

// Loads the PEM chain (server certificate first) and its key into a TLS context, and checks that
// they match.
quill::Result<quill::Unit> useCertificate(SSL_CTX& ctx, const std::string& cert,
                                          const std::string& key);

// The same check on its own, for a configuration that nginx will load.
quill::Result<quill::Unit> checkCertificate(const std::string& cert, const std::string& key);

}  // namespace quilldist
