/*
 * Keeps an unfinished download as two files beside its target: the bytes, and a record made of a
 * checked header and one 8-byte check value for each whole block of 1 MiB. begin() or reopen()
 * yields a KeptPartial, append() grows both files, and keep(), drop() or finish() ends it. The
 * value of block n lies at header length + 8 * n, so values have to be written in order and
 * without gaps. reopen() recomputes them with BlockCheck and goes on from the last block of the
 * unbroken good run.
 */
#include "update/partial.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/big_endian.h"
#include "update/download.h"

namespace quill {

namespace {

constexpr std::string_view kMagic = "quillmere-part-1";
// Limits of the record's texts: a file name, an address, a version text (the version answer is
// read up to 64 KiB) and a validator (at most what validatorSendable takes).
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxUrl = 8192;
constexpr size_t kMaxVersion = 65536;
constexpr size_t kMaxValidator = 256;
// The largest length a record may give: far above any component, far below any overflow.
constexpr uint64_t kMaxCompleteLength = uint64_t{1} << 50;

constexpr uint64_t kPrime = 0x9e3779b97f4a7c15ULL;

// Each step can be undone (a shift folded in, a product with an odd constant), so different inputs
// give different results; 0 gives 0.
uint64_t fmix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// In the machine's own byte order: check values are read back only where they were written.
uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The length goes first, in 4 bytes, so a text may hold any byte and needs no terminator.
void putText(std::string& out, std::string_view text) {
  putBigEndian(out, text.size(), 4);
  out += text;
}

// The check value of a header's bytes: a block of its own, numbered apart from the file's.
uint64_t headerCheck(std::string_view bytes) {
  // The highest index there is: with at most 2^50 bytes in a file, its own blocks stop far below
  // it.
  BlockCheck check(~uint64_t{0});
  check.update(bytes.data(), bytes.size());
  return check.finish();
}

// Rounds up: 1 byte makes 1 block, 1 MiB + 1 byte makes 2, and 0 makes none. The sum cannot
// overflow for lengths that canRecord() accepts.
uint64_t blocksIn(uint64_t length) {
  return (length + kPartialBlock - 1) / kPartialBlock;
}

}  // namespace

// "a/b\c.exe" gives "c.exe"; a path that ends in a slash gives an empty name, which canRecord()
// refuses.
std::string fileNameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string partialDataPath(const std::string& target) {
  return target + ".partial";
}

std::string partialRecordPath(const std::string& target) {
  return target + ".partial.meta";
}

// An empty version passes, while an empty component or address does not.
bool canRecord(const PartialIdentity& id) {
  return id.completeLength > 0 && id.completeLength <= kMaxCompleteLength &&
         !id.component.empty() && id.component.size() <= kMaxComponent && !id.url.empty() &&
         id.url.size() <= kMaxUrl && id.version.size() <= kMaxVersion &&
         validatorSendable(id.validator);
}

// The terms follow the header's layout: magic, header length, block size, complete length, four
// text lengths, the four texts, check value. They add up to 74295 bytes.
size_t maxPartialHeaderSize() {
  return kMagic.size() + 4 + 4 + 8 + 4 * 4 + kMaxComponent + kMaxUrl + kMaxVersion + kMaxValidator +
         8;
}

std::string encodePartialHeader(const PartialIdentity& id) {
  std::string fields;
  putBigEndian(fields, kPartialBlock, 4);
  putBigEndian(fields, id.completeLength, 8);
  putText(fields, id.component);
  putText(fields, id.url);
  putText(fields, id.version);
  putText(fields, id.validator);
  std::string header(kMagic);
  // The stored length counts the whole header: the magic, this 4-byte field itself, the fields and
  // the 8-byte check value still to come.
  putBigEndian(header, kMagic.size() + 4 + fields.size() + 8, 4);
  header += fields;
  // Taken over everything before it, the length included, so decodePartialHeader() must leave out
  // exactly the last 8 bytes.
  putBigEndian(header, headerCheck(header), 8);
  return header;
}

Result<std::pair<PartialIdentity, size_t>> decodePartialHeader(std::string_view bytes) {
  using R = Result<std::pair<PartialIdentity, size_t>>;
  if (bytes.size() < kMagic.size() + 4 || bytes.substr(0, kMagic.size()) != kMagic) {
    return R::failure("not a partial download's record");
  }
  const uint64_t length = getBigEndian(bytes, kMagic.size(), 4);
  // The lower bound is a header with four empty texts, 56 bytes. It keeps the subtractions from
  // length below from wrapping, and the upper ones keep every read inside bytes.
  if (length > maxPartialHeaderSize() || length > bytes.size() ||
      length < kMagic.size() + 4 + 4 + 8 + 4 * 4 + 8) {
    return R::failure("the record's header has an impossible length");
  }
  const std::string_view header = bytes.substr(0, length);
  if (getBigEndian(header, length - 8, 8) != headerCheck(header.substr(0, length - 8))) {
    return R::failure("the record's header does not match its check value");
  }
  size_t at = kMagic.size() + 4;
  if (getBigEndian(header, at, 4) != kPartialBlock) return R::failure("another block size");
  PartialIdentity id;
  id.completeLength = getBigEndian(header, at + 4, 8);
  at += 12;
  const size_t end = length - 8;
  auto text = [&](std::string& out, size_t limit) {
    // at never passes end, so end - at cannot wrap. n is compared with what is left rather than
    // added to at first.
    if (end - at < 4) return false;
    uint64_t n = getBigEndian(header, at, 4);
    at += 4;
    if (n > limit || n > end - at) return false;
    out.assign(header.substr(at, n));
    at += n;
    return true;
  };
  // The calls run left to right and each moves at, so their order must be that of
  // encodePartialHeader(). The last test refuses bytes left over after the fourth text.
  if (!text(id.component, kMaxComponent) || !text(id.url, kMaxUrl) ||
      !text(id.version, kMaxVersion) || !text(id.validator, kMaxValidator) || at != end) {
    return R::failure("the record's fields do not fill its header");
  }
  if (!canRecord(id)) return R::failure("the record names no file that could be kept");
  return R::success({std::move(id), length});
}

void BlockCheck::begin(uint64_t index) {
  for (int i = 0; i < 4; ++i) {
    // The + 1 keeps block 0 from seeding a lane with fmix(0), which is 0. Each index takes four
    // seeds of its own: block 0 uses 1 to 4, block 1 uses 5 to 8.
    lanes_[i] = fmix(index * 4 + static_cast<uint64_t>(i) + 1) ^ (kPrime * (i + 1));
  }
  carried_ = 0;
  length_ = 0;
}

void BlockCheck::mix(const unsigned char* words) {
  for (int i = 0; i < 4; ++i) {
    uint64_t lane = (lanes_[i] ^ load64(words + 8 * i)) * kPrime;
    lanes_[i] = lane ^ (lane >> 29);
  }
}

// Cuts the input into 32-byte groups wherever the pieces happen to end, and leaves fewer than 32
// bytes in carry_. Pieces of 20 and 50 bytes: 20 are carried, 12 more fill the group, 32 are mixed
// straight from the data and 6 are carried.
void BlockCheck::update(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  length_ += size;
  if (carried_ > 0) {
    size_t take = std::min(size, sizeof carry_ - carried_);
    std::memcpy(carry_ + carried_, p, take);
    carried_ += take;
    p += take;
    size -= take;
    if (carried_ < sizeof carry_) return;
    mix(carry_);
    carried_ = 0;
  }
  for (; size >= sizeof carry_; p += sizeof carry_, size -= sizeof carry_) mix(p);
  std::memcpy(carry_, p, size);
  carried_ = size;
}

// Works on a copy of the lanes, so the state stays as it was. The tail is padded with zeros;
// mixing in length_ tells that padding from zeros that belong to the data.
uint64_t BlockCheck::finish() const {
  uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  if (carried_ > 0) {
    unsigned char tail[32] = {};
    std::memcpy(tail, carry_, carried_);
    for (int i = 0; i < 4; ++i) lanes[i] = ((lanes[i] ^ load64(tail + 8 * i)) * kPrime);
  }
  uint64_t h = fmix(length_);
  for (uint64_t lane : lanes) h = fmix(h ^ fmix(lane));
  return h;
}

// The record goes first, so a stop between the two removals leaves only bytes that reopen() will
// not take.
void dropPartial(const std::string& target) {
  removeKeptFile(partialRecordPath(target));
  removeKeptFile(partialDataPath(target));
}

std::optional<KeptPartial> KeptPartial::reopen(
    const std::string& target, const std::string& url, const std::string& version,
    const std::function<void(const char* data, size_t size)>& onKept) {
  KeptPartial p;
  p.target_ = target;
  // Every refusal goes through here, so p's files are closed before they are removed.
  auto dropped = [&]() -> std::optional<KeptPartial> {
    p.drop();
    return std::nullopt;
  };
  Result<KeptFile> record = KeptFile::open(partialRecordPath(target));
  Result<KeptFile> data = KeptFile::open(partialDataPath(target));
  // Also the usual way out when nothing was kept. One file without the other is of no use, so
  // whichever exists is removed.
  if (!record.ok() || !data.ok()) return dropped();
  p.record_ = std::move(record.value);
  p.data_ = std::move(data.value);

  std::string head(std::min<uint64_t>(p.record_.size(), maxPartialHeaderSize()), '\0');
  for (size_t got = 0; got < head.size();) {
    Result<size_t> n = p.record_.read(got, head.data() + got, head.size() - got);
    // A read may return less than asked for; 0 before the expected size means the file ended
    // early, which is a failure.
    if (!n.ok() || n.value == 0) return dropped();
    got += n.value;
  }
  auto decoded = decodePartialHeader(head);
  if (!decoded.ok()) return dropped();
  p.identity_ = std::move(decoded.value.first);
  const uint64_t headerLength = decoded.value.second;
  const PartialIdentity& id = p.identity_;
  // A part of another file, or more than the file: nothing to go on with.
  if (id.component != fileNameOf(target) || id.url != url || id.version != version ||
      p.data_.size() > id.completeLength ||
      p.record_.size() - headerLength > 8 * blocksIn(id.completeLength)) {
    return dropped();
  }
  // Whole blocks only, and never the whole file: the server must still confirm what is held.
  const uint64_t usable =
      std::min({(p.record_.size() - headerLength) / 8, p.data_.size() / kPartialBlock,
                (id.completeLength - 1) / kPartialBlock});
  std::unique_ptr<char[]> block(new char[kPartialBlock]);
  uint64_t held = 0;
  for (uint64_t i = 0; i < usable; ++i) {
    for (uint64_t got = 0; got < kPartialBlock;) {
      Result<size_t> n =
          p.data_.read(i * kPartialBlock + got, block.get() + got, kPartialBlock - got);
      if (!n.ok() || n.value == 0) return dropped();
      got += n.value;
    }
    char value[8];
    Result<size_t> n = p.record_.read(headerLength + 8 * i, value, sizeof value);
    if (!n.ok() || n.value != sizeof value) return dropped();
    BlockCheck check(i);
    check.update(block.get(), kPartialBlock);
    // The first block that fails ends the run, as the bytes held must reach unbroken from the
    // file's start; good blocks after it are given up.
    if (check.finish() != getBigEndian(std::string_view(value, sizeof value), 0, 8)) break;
    // This comes before the files are cut below, so onKept may have been given blocks even though
    // none is returned in the end.
    if (onKept) onKept(block.get(), kPartialBlock);
    ++held;
  }
  // A file of 1 MiB or less always ends here, as (completeLength - 1) / kPartialBlock is 0.
  if (held == 0) return dropped();
  p.held_ = held * kPartialBlock;
  // Both files are cut to the same number of blocks, so that the next value appended falls at its
  // block's place. With 3 blocks usable and the third one bad, the data is cut to 2 MiB and the
  // record to its header + 16 bytes.
  if (!p.data_.truncate(p.held_).ok() || !p.record_.truncate(headerLength + 8 * held).ok()) {
    return dropped();
  }
  p.check_.begin(held);
  p.recording_ = true;
  return std::optional<KeptPartial>(std::move(p));
}

Result<KeptPartial> KeptPartial::begin(const std::string& target, const PartialIdentity& identity) {
  KeptPartial p;
  p.target_ = target;
  // target_ is set by now, so drop() also clears what an earlier run left under these names.
  auto failed = [&](const std::string& why) {
    p.drop();
    return Result<KeptPartial>::failure(why);
  };
  // The record first: a bytes' file without one is never taken for a part of anything.
  Result<KeptFile> record = KeptFile::create(partialRecordPath(target));
  if (!record.ok()) return failed(*record.error);
  p.record_ = std::move(record.value);
  Result<KeptFile> data = KeptFile::create(partialDataPath(target));
  if (!data.ok()) return failed(*data.error);
  p.data_ = std::move(data.value);
  Result<Unit> started = p.restart(identity);
  if (!started.ok()) return failed(*started.error);
  return Result<KeptPartial>::success(std::move(p));
}

Result<Unit> KeptPartial::restart(const PartialIdentity& identity) {
  identity_ = identity;
  held_ = 0;
  check_.begin(0);
  // Stays false until the header is written, so that after a failure append() puts no check values
  // into a record that lacks one.
  recording_ = false;
  Result<Unit> cut = data_.truncate(0);
  if (cut.ok()) cut = record_.truncate(0);
  if (cut.ok()) {
    std::string header = encodePartialHeader(identity);
    cut = record_.append(header.data(), header.size());
  }
  recording_ = cut.ok();
  return cut;
}

Result<Unit> KeptPartial::append(const char* data, size_t size) {
  // The bytes are written before any value that vouches for them. On failure held_ and check_ stay
  // as they were.
  Result<Unit> written = data_.append(data, size);
  if (!written.ok()) return written;
  while (size > 0) {
    const uint64_t inBlock = held_ % kPartialBlock;
    // Stops at the block's end. With 10 bytes missing from block 0, a piece of 30 is taken as 10,
    // which completes the block and writes its value, then as 20 for block 1.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, kPartialBlock - inBlock));
    check_.update(data, take);
    data += take;
    size -= take;
    held_ += take;
    if (held_ % kPartialBlock == 0) {
      if (recording_) {
        std::string value;
        putBigEndian(value, check_.finish(), 8);
        // A value missing here only shortens what a later run may keep.
        recording_ = record_.append(value.data(), value.size()).ok();
      }
      check_.begin(held_ / kPartialBlock);
    }
  }
  // Success speaks for the bytes alone: a check value that could not be written does not fail the
  // download.
  return written;
}

// Bytes past the last whole block stay in the file without a value; reopen() cuts them off.
void KeptPartial::keep() {
  data_.close();
  record_.close();
}

void KeptPartial::drop() {
  keep();
  // A default-constructed object has no target, and without this test the bare names ".partial"
  // and ".partial.meta" would be removed.
  if (!target_.empty()) dropPartial(target_);
}

// The caller owns the returned file from here on; target_ stays set, and data_ has been moved
// from.
KeptFile KeptPartial::finish() {
  record_.close();
  removeKeptFile(partialRecordPath(target_));
  return std::move(data_);
}

}  // namespace quill
