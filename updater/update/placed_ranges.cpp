/*
 * Folds each new range into the runs it touches, then either stores it after a hole or extends the
 * unbroken run.
 */
#include "update/placed_ranges.h"

#include <algorithm>
#include <iterator>

namespace quill {

// With 10 bytes unbroken, add(20, 5) is stored and returns false; add(10, 10) then merges with it
// and moves unbroken_ to 25.
bool PlacedRanges::add(uint64_t offset, uint64_t size) {
  if (size == 0) return false;
  uint64_t begin = offset;
  uint64_t end = offset + size;
  auto it = afterHoles_.upper_bound(begin);
  if (it != afterHoles_.begin() && std::prev(it)->second >= begin) --it;
  while (it != afterHoles_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = afterHoles_.erase(it);
  }
  if (begin > unbroken_) {
    afterHoles_.emplace(begin, end);
    return false;
  }
  if (end <= unbroken_) return false;
  unbroken_ = end;
  // What now follows the unbroken run joins it.
  while (!afterHoles_.empty() && afterHoles_.begin()->first <= unbroken_) {
    unbroken_ = std::max(unbroken_, afterHoles_.begin()->second);
    afterHoles_.erase(afterHoles_.begin());
  }
  return true;
}

}  // namespace quill
