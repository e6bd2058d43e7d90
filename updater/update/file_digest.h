#pragma once
// The SHA-256 of a new file that a build from chunks writes out of order, taken beside the writes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/result.h"
#include "formats/signature.h"
#include "platform/files.h"
#include "update/placed_ranges.h"

namespace quill {

// The SHA-256 of a file whose bytes are written out of order, taken on a thread of its own (a
// second core) while the job goes on writing: the bytes are read back from the file (from the
// system's cache, as they were just written) as soon as every byte before them is there, so the
// writing thread hands over no buffer and the memory is one block whatever the file. A range is
// reported once its bytes are in the file for good: they are never written again afterwards (the
// digest is of the bytes that the file holds, not of those the job meant to write). The thread is
// this object's: it ends in finish() or stop() (the destructor), never by itself with work left,
// and what fails in it (a read, an allocation) comes back as finish()'s error.
class FileDigest {
 public:
  FileDigest() = default;
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  ~FileDigest() { stop(); }

  // Reads from file from now on, through a handle of its own (closed by finish() or stop(),
  // before the file is sealed). Without a thread (the system refuses one), the digest is taken in
  // finish(); without a handle, finish() fails. Once per object.
  void start(const ReplacementFile& file) {
    Result<KeptFile> reader = file.reader();
    if (!reader.ok()) {
      error_ = "the new file's SHA-256 could not be taken: " + *reader.error;
      return;
    }
    reader_ = std::move(reader.value);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      thread_ = std::thread();
    }
  }

  // The bytes [offset, offset + size) are in the file for good.
  void written(uint64_t offset, uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (placed_.add(offset, size)) wake_.notify_all();
  }

  // The digest, once the file's bytes from its first to length are all in place; else why not.
  Result<Sha256Digest> finish(uint64_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    } else if (reader_.isOpen()) {
      run();
    }
    reader_.close();
    if (error_) return Result<Sha256Digest>::failure(*error_);
    if (hashed_ != length || !placed_.afterHoles().empty()) {
      return Result<Sha256Digest>::failure(
          format("the new file's bytes are whole up to byte %v of %v", hashed_, length));
    }
    return sha_.finish();
  }

  // Ends the thread, whatever it was doing, without a digest.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    reader_.close();
  }

 private:
  void run() noexcept {
    try {
      hashAll();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = std::string("the new file's SHA-256 could not be taken: ") + e.what();
    }
  }

  void hashAll() {
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kDigestBlock);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || ending_ || placed_.unbroken() > hashed_; });
      if (stopping_ || (placed_.unbroken() == hashed_ && ending_)) return;
      const uint64_t end = placed_.unbroken();
      uint64_t at = hashed_;
      lock.unlock();
      std::optional<std::string> failed;
      while (at < end && !stopping_.load(std::memory_order_relaxed)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kDigestBlock, end - at));
        Result<size_t> n = reader_.read(at, buffer.get(), want);
        if (!n.ok()) {
          failed = *n.error;
          break;
        }
        if (n.value == 0) {
          failed = "the new file is shorter than was written";
          break;
        }
        sha_.update(buffer.get(), n.value);
        at += n.value;
      }
      lock.lock();
      hashed_ = at;
      if (failed) {
        error_ = failed;
        return;
      }
    }
  }

  // What is read back at a time: the system's cache gives it at memory speed, so a small block
  // costs no time and keeps the thread's memory small.
  static constexpr size_t kDigestBlock = 256 * 1024;

  // The thread's own handle on the new file, open from start() to finish() or stop().
  KeptFile reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_: the bytes in place, how far the thread has hashed, and how it ends.
  PlacedRanges placed_;
  uint64_t hashed_ = 0;
  bool ending_ = false;
  std::atomic<bool> stopping_ = false;
  std::optional<std::string> error_;
  // The thread's alone while it runs; finish() reads it once the thread has ended.
  Sha256 sha_;
};

}  // namespace quill
