// SHA-256 and ECDSA P-256 verification with the system's CNG (bcrypt.dll), so that no library
// ships for them.

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "formats/signature.h"

namespace quill {

namespace {

// Hashes and verifies signatures through CNG handles. A hash's State holds an algorithm provider
// and the hash object made from it; the constructor either builds both or leaves state_ null with
// error_ set, and update() and finish() go by that null. verifyP256 opens a provider of its own,
// wraps the bare point in CNG's key blob and passes r and s unchanged, since CNG takes the two
// numbers side by side rather than in DER. Failure codes become text in statusText, except the
// mismatch status, which gives kSignatureMismatch.
constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// NTSTATUS is signed and its error codes have the top bit set, so a failure such as 0xC000A000 is
// negative.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

std::string statusText(const char* what, NTSTATUS status) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: NTSTATUS 0x%08lx", what, static_cast<unsigned long>(status));
  return buf;
}

// A CNG algorithm provider, closed with its owner.
class Provider {
 public:
  Provider() = default;
  // A copy would close the same handle a second time.
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  NTSTATUS open(const wchar_t* algorithm) {
    return BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

}  // namespace

struct Sha256::State {
  Provider provider;
  BCRYPT_HASH_HANDLE hash = nullptr;

  // This body runs before the members are destroyed, so the hash goes before the provider it was
  // made from is closed.
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() {
  auto* state = new State;
  NTSTATUS status = state->provider.open(BCRYPT_SHA256_ALGORITHM);
  if (succeeded(status)) {
    // Without a buffer of ours CNG keeps the hash object itself (Windows 7 and later).
    status = BCryptCreateHash(state->provider.get(), &state->hash, nullptr, 0, nullptr, 0, 0);
  }
  if (!succeeded(status)) {
    // Deleting the half-built state closes whatever was opened; status is a local and still holds
    // the cause.
    delete state;
    error_ = statusText("SHA-256: cannot start", status);
    return;
  }
  state_ = state;
}

void Sha256::release() {
  delete state_;
  state_ = nullptr;
}

void Sha256::update(const void* data, size_t size) {
  auto* bytes = static_cast<const UCHAR*>(data);
  // Sends at most 1 GiB per call: 2.5 GiB goes as 1, 1 and 0.5 GiB. The state_ test also drops
  // every piece that follows a failure, so error_ keeps the first cause.
  while (state_ != nullptr && size > 0) {
    // CNG takes a ULONG length.
    auto piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    // CNG does not write to the input, whatever its parameter's type says.
    NTSTATUS status = BCryptHashData(state_->hash, const_cast<UCHAR*>(bytes), piece, 0);
    if (!succeeded(status)) {
      error_ = statusText("SHA-256: cannot hash", status);
      release();
      return;
    }
    bytes += piece;
    size -= piece;
  }
}

Result<Sha256Digest> Sha256::finish() {
  using R = Result<Sha256Digest>;
  if (state_ == nullptr) return R::failure(error_.value_or("SHA-256: already finished"));
  Sha256Digest digest{};
  NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0);
  release();
  error_ = "SHA-256: already finished";
  if (!succeeded(status)) return R::failure(statusText("SHA-256: cannot finish", status));
  return R::success(digest);
}

namespace detail {

Result<Unit> verifyP256(const P256Point& point, const Sha256Digest& messageHash,
                        const P256Signature& signature) {
  using R = Result<Unit>;
  Provider provider;
  NTSTATUS status = provider.open(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!succeeded(status)) return R::failure(statusText("cannot check the signature", status));

  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y (the point without its 0x04).
  std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 64> blob{};
  // 32 is the size of one coordinate in bytes. The header takes 8 bytes, so the whole blob is 8 +
  // 64 = 72.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::copy(point.begin() + 1, point.end(), blob.begin() + sizeof header);
  BCRYPT_KEY_HANDLE key = nullptr;
  status = BCryptImportKeyPair(provider.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                               blob.size(), 0);
  if (!succeeded(status)) {
    return R::failure(statusText("the release key is not a valid P-256 public key", status));
  }
  // CNG's parameters are non-const pointers, so it gets local copies of the hash and the
  // signature.
  Sha256Digest hash = messageHash;
  P256Signature rs = signature;
  status = BCryptVerifySignature(key, nullptr, hash.data(), hash.size(), rs.data(), rs.size(), 0);
  // Destroyed before the status is examined, so that each of the returns below leaves no key
  // behind.
  BCryptDestroyKey(key);
  if (succeeded(status)) return R::success({});
  if (status == kStatusInvalidSignature) return R::failure(kSignatureMismatch);
  return R::failure(statusText("cannot check the signature", status));
}

}  // namespace detail

}  // namespace quill
