// Release signatures checked from several threads at once, as update jobs and the tool may: the
// hashing and verification keep no state between calls.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "formats/signature.h"
#include "sign_core.h"

namespace {

using namespace quill;

TEST(ConcurrentSignatures, EachThreadGetsItsOwnAnswer) {
  Result<signing::PrivateKey> key = signing::PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const ReleaseKey pub = key.value.publicKey();
  struct Job {
    std::string name, file, signature;
  };
  std::vector<Job> jobs;
  for (const char* name : {"updater", "application", "binaudio", "binasset_4k"}) {
    // Each file is 200000 copies of the name's first letter, so binaudio and binasset_4k have the
    // same content and digest. Between these two, only the signed name can tell the signatures
    // apart.
    Job job{name, std::string(200000, name[0]), ""};
    Sha256 hash;
    hash.update(job.file.data(), job.file.size());
    const uint64_t length = job.file.size();
    job.signature = signatureFileText(
        7, length, key.value.sign(7, name, "1.0", length, hash.finish().value).value);
    jobs.push_back(job);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs.size(); ++t) {
    // The threads only read jobs, which is complete before the first one starts, and count
    // failures in an atomic.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const Job& own = jobs[t];
        const Job& other = jobs[(t + 1) % jobs.size()];
        Sha256 hash;
        for (size_t at = 0; at < own.file.size(); at += 32768) {
          // Hashing in pieces must give the digest that was signed in one go: six pieces of 32768
          // bytes, then the last 3392.
          hash.update(own.file.data() + at, std::min<size_t>(32768, own.file.size() - at));
        }
        Sha256Digest digest = hash.finish().value;
        const uint64_t length = own.file.size();
        if (!verifyRelease(pub, 7, own.name, "1.0", length, digest, own.signature).ok()) ++wrong;
        // The neighbour's signature is well formed and made with the same key, yet must be refused
        // here.
        if (verifyRelease(pub, 7, own.name, "1.0", length, digest, other.signature).ok()) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
