#pragma once
// A download kept for a later run: the bytes of a component's new file received so far, when the
// run that fetched them ends (killed, closed, the connection lost) before the file is whole. The
// next run asks the server for the rest only (Range, with If-Range naming the file's validator) and
// checks the whole file as it checks any download before it takes the component's place.
//
// Two files beside the component, <name>.exe.partial (the bytes) and <name>.exe.partial.meta (the
// record, a check value per block): their format, and why a crash costs only the blocks it spoilt,
// in docs/formats.md ("The kept partial download and its record").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/files.h"

namespace quill {

inline constexpr uint64_t kPartialBlock = uint64_t{1} << 20;

// What a kept partial is a part of.
struct PartialIdentity {
  std::string component;  // the component's file name
  std::string url;
  std::string version;    // announced when the download began
  std::string validator;  // sent back as If-Range
  uint64_t completeLength = 0;

  bool operator==(const PartialIdentity&) const = default;
};

std::string partialDataPath(const std::string& target);
std::string partialRecordPath(const std::string& target);

// Whether a partial of that file can be recorded: a length above 0, texts within the record's
// limits, and a validator that an answer could have given (validatorSendable in download.h): a
// record read back from the disk is held to the same rule, as its validator goes out as If-Range.
bool canRecord(const PartialIdentity& identity);

// The record's header for identity (which canRecord accepts).
std::string encodePartialHeader(const PartialIdentity& identity);
// The header at the start of bytes, and its length H; the error says what is wrong with it.
Result<std::pair<PartialIdentity, size_t>> decodePartialHeader(std::string_view bytes);
// The longest header that decodePartialHeader reads.
size_t maxPartialHeaderSize();

// The check value of one block's bytes, given in any number of pieces.
class BlockCheck {
 public:
  explicit BlockCheck(uint64_t index = 0) { begin(index); }
  // Starts on block `index`: the same bytes at another place give another value.
  void begin(uint64_t index);
  void update(const char* data, size_t size);
  uint64_t finish() const;

 private:
  void mix(const unsigned char* words);
  uint64_t lanes_[4];
  unsigned char carry_[32];
  size_t carried_ = 0;
  uint64_t length_ = 0;
};

// Removes target's kept partial, both files, whatever they hold.
void dropPartial(const std::string& target);

class KeptPartial {
 public:
  KeptPartial() = default;
  KeptPartial(KeptPartial&&) noexcept = default;
  KeptPartial& operator=(KeptPartial&&) noexcept = default;

  // The partial that an earlier run kept for target, when it is a part of the file now announced
  // (same component, address and version). Its blocks are checked against the record in order and
  // each one that holds is given to onKept; the bytes held are the blocks that held, short of the
  // whole file (a file that was whole when its run ended goes on from its last block, so that the
  // server still confirms it). Anything else kept for target is removed, and none is returned.
  static std::optional<KeptPartial> reopen(
      const std::string& target, const std::string& url, const std::string& version,
      const std::function<void(const char* data, size_t size)>& onKept);
  // A new, empty partial for target in place of any other.
  static Result<KeptPartial> begin(const std::string& target, const PartialIdentity& identity);

  const PartialIdentity& identity() const { return identity_; }
  uint64_t held() const { return held_; }
  // Appends bytes, then the check values of the blocks that they complete.
  Result<Unit> append(const char* data, size_t size);
  // Whether an append failed for want of room on the drive.
  bool full() const { return data_.full(); }
  // Up to `size` of the bytes held, from offset (the one reader of an open partial on systems
  // where nobody else may open it).
  Result<size_t> read(uint64_t offset, char* buffer, size_t size) {
    return data_.read(offset, buffer, size);
  }
  // Starts over, empty, as a partial of another file.
  Result<Unit> restart(const PartialIdentity& identity);
  // Closes both files and leaves them for a later run.
  void keep();
  // Closes and removes both files.
  void drop();
  // The file is whole: its record goes, and the bytes' file is handed over, open, to become the
  // component (or be discarded).
  KeptFile finish();

 private:
  std::string target_;
  PartialIdentity identity_;
  KeptFile data_;
  KeptFile record_;
  uint64_t held_ = 0;
  BlockCheck check_;
  // Once a check value could not be written, no later one may be: each lies at its block's place.
  bool recording_ = false;
};

// The last element of a path (either slash separates), as a kept partial's record names its file.
std::string fileNameOf(const std::string& path);

}  // namespace quill
