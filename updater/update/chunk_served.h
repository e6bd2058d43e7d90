#pragma once
// The server's side of a build from chunks (chunk_update.h, steps 1 and 3): the chunk index, the
// request for the file's first byte, and whether what the server answers is of the file that the
// index describes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/result.h"
#include "formats/chunk_index.h"
#include "formats/signature.h"
#include "net/https_client.h"
#include "update/chunk_schedule.h"
#include "update/replacement.h"

namespace quill {

// The chunk index at url: its head is checked as soon as it has come, and an index whose head
// refuses it (chunkIndexSizeFromHead), or whose declared length is not the one its head gives,
// ends the transfer there, so that a hostile index costs no more to refuse than its head.
Result<std::string> fetchChunkIndex(HttpsClient& client, const std::string& url);

// The request for a file's first byte, made on a thread of its own while the installed file is
// scanned: the server's length and validator, and a request's round trip, are known by the time
// the parts are planned, at no time of their own. Without a thread (the system refuses one), the
// request is made when its answer is wanted. The answer's head is taken as it comes; judging it is
// the build's.
class FirstByteRequest {
 public:
  struct Answer {
    HttpsOutcome outcome;
    std::optional<HttpsHead> head;
    uint64_t got = 0;
    double seconds = 0;
  };
  FirstByteRequest(HttpsClient& client, const std::string& url) : client_(client), url_(url) {}
  FirstByteRequest(const FirstByteRequest&) = delete;
  FirstByteRequest& operator=(const FirstByteRequest&) = delete;
  ~FirstByteRequest() { wait(); }

  void start() {
    if (started_) return;
    started_ = true;
    try {
      thread_ = std::thread([this] { ask(); });
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  const Answer& answer() {
    wait();
    if (!asked_) ask();
    return answer_;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  void ask() noexcept;

  HttpsClient& client_;
  const std::string& url_;
  std::thread thread_;
  bool started_ = false;
  bool asked_ = false;
  Answer answer_;
};

// The file that the server serves at a build's address: of the index's length, and one version
// of it for all of its parts.
class ServedFile {
 public:
  // Why the server's file is not taken as the index's, and whether that says nothing of the new
  // file's bytes (the link failed), so that what the build holds is kept.
  struct Refusal {
    std::string why;
    bool linkFailed = false;
  };
  ServedFile(HttpsClient& client, const std::string& url, const ChunkIndex& index)
      : client_(client), url_(url), index_(index), firstByte_(client, url) {}

  // Reads the index into `index`: it must be of the file at the content's address, if any, and
  // with a key, signed. Why not, as the fall-back's text.
  std::optional<std::string> readIndex(ChunkIndex& index,
                                       const std::optional<Sha256Digest>& address,
                                       const DigestCheck& signedDigest);
  // The link as the index's request and the first byte's showed it (the first byte is asked for
  // now, if it was not).
  LinkMeasure linkBefore();

  // The first byte is asked for on a thread of its own, at most once.
  void askFirstByte() { firstByte_.start(); }

  std::optional<Refusal> confirmLength();
  std::optional<std::string> acceptPart(const HttpsHead& head, uint64_t from, uint64_t end);

  // The validator that the parts share, once one answered.
  const std::string& validator() const { return validator_; }
  // The SHA-256 that the index announced, once the server's file is known to be of its length and
  // nothing showed the index to contradict itself.
  const std::optional<Sha256Digest>& trusted() const { return trusted_; }
  void distrust() { trusted_.reset(); }

 private:
  HttpsClient& client_;
  const std::string& url_;
  const ChunkIndex& index_;
  // What the index's request took.
  double indexSeconds_ = 0;
  uint64_t indexBytes_ = 0;
  std::string validator_;
  std::optional<Sha256Digest> trusted_;
  FirstByteRequest firstByte_;
};

}  // namespace quill
