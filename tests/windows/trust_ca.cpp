// Adds a PEM certificate to the machine's Root store, so that the Windows HTTPS client trusts the
// test CA inside the Wine prefix. Usage: wintest_trust_ca <ca.pem>

#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wintest_trust_ca <ca.pem>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  // A failed open shows in `in`, but an empty file marks only `pem` as failed, so the text is
  // tested as well.
  if (!in || text.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  DWORD size = 0;
  // With a null buffer this call only measures the decoded size. Text without PEM header lines is
  // refused here, before anything is allocated.
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "not a PEM certificate: %s\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  // The _W provider takes the store name as a wide string, hence L"Root".
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the Root store: error %lu\n", GetLastError());
    return 1;
  }
  // Replacing an existing entry lets a second run with the same certificate succeed.
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Read before CertCloseStore, which may overwrite the thread's last error.
  DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "cannot add the certificate: error %lu\n", error);
    return 1;
  }
  std::printf("test CA trusted\n");
  return 0;
}
