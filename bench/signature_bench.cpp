// What checking a release signature costs (Google Benchmark): SHA-256 over the body in the HTTPS
// client's 32 KiB pieces, as the update job will hash a component while it streams in, and the
// ECDSA check of the signature, which is paid once per component whatever its size. The 1 GiB
// case hashes one 32 KiB buffer 32768 times, so that it measures hashing and not memory.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formats/signature.h"
#include "net/https_client.h"
#include "sign_core.h"

namespace {

using namespace quill;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::vector<char> piece() {
  std::vector<char> buf(kHttpsPieceSize);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  return buf;
}

// Hashing throughput in pieces of Arg bytes.
void Sha256Pieces(benchmark::State& state) {
  std::vector<char> buf(static_cast<size_t>(state.range(0)), 'x');
  Sha256 hash;
  for (auto _ : state) hash.update(buf.data(), buf.size());
  benchmark::DoNotOptimize(hash.finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Sha256Pieces)->Arg(16384)->Arg(32768);

struct Signed {
  ReleaseKey key;
  Sha256Digest digest{};
  std::string text;
};

Signed signOneGiB(const std::vector<char>& buf) {
  Sha256 hash;
  for (uint64_t done = 0; done < kGiB; done += buf.size()) hash.update(buf.data(), buf.size());
  Signed s;
  s.digest = hash.finish().value;
  Result<signing::PrivateKey> key = signing::PrivateKey::generate();
  s.key = key.value.publicKey();
  s.text =
      signatureFileText(1, kGiB, key.value.sign(1, "binasset_4k", "2.0.0", kGiB, s.digest).value);
  return s;
}

// The whole check of a 1 GiB component: every piece hashed, then the signature verified.
void VerifyOneGiBComponent(benchmark::State& state) {
  const std::vector<char> buf = piece();
  const Signed s = signOneGiB(buf);
  for (auto _ : state) {
    Sha256 hash;
    for (uint64_t done = 0; done < kGiB; done += buf.size()) hash.update(buf.data(), buf.size());
    Result<Sha256Digest> digest = hash.finish();
    Result<Unit> ok = verifyRelease(s.key, 1, "binasset_4k", "2.0.0", kGiB, digest.value, s.text);
    if (!ok.ok()) state.SkipWithError(ok.error->c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(VerifyOneGiBComponent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The signature check alone: parsing, the message and its hash, ECDSA.
void VerifySignatureOnly(benchmark::State& state) {
  Result<signing::PrivateKey> key = signing::PrivateKey::generate();
  Sha256Digest digest{};
  std::string text =
      signatureFileText(1, 1, key.value.sign(1, "binasset_4k", "2.0.0", 1, digest).value);
  ReleaseKey pub = key.value.publicKey();
  for (auto _ : state) {
    Result<Unit> ok = verifyRelease(pub, 1, "binasset_4k", "2.0.0", 1, digest, text);
    if (!ok.ok()) state.SkipWithError(ok.error->c_str());
  }
}
BENCHMARK(VerifySignatureOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
