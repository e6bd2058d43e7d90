#pragma once
// The bytes of a file in place so far, when they are written in any order: how far they run
// unbroken from the file's first byte, and the runs placed after a hole, which join that run once
// the hole is filled. A plain value: the file's digest is taken as the unbroken run grows.

#include <cstdint>
#include <map>

namespace quill {

class PlacedRanges {
 public:
  // The bytes [offset, offset + size) are in place; ranges that touch or overlap them are folded
  // into one. Whether the unbroken run from the first byte grew.
  bool add(uint64_t offset, uint64_t size);
  // The bytes in place from the first on: [0, unbroken()).
  uint64_t unbroken() const { return unbroken_; }
  // The runs in place after a hole, each apart from the others (first byte -> byte after its
  // last).
  const std::map<uint64_t, uint64_t>& afterHoles() const { return afterHoles_; }

 private:
  uint64_t unbroken_ = 0;
  std::map<uint64_t, uint64_t> afterHoles_;
};

}  // namespace quill
