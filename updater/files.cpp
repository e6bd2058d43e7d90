// What the replacement file does the same way on every system.

#include "files.h"

namespace quill {

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      handle_(other.handle_) {
  other.temporary_.clear();
  other.handle_ = -1;
}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    handle_ = other.handle_;
    other.temporary_.clear();
    other.handle_ = -1;
  }
  return *this;
}

ReplacementFile::~ReplacementFile() {
  discard();
}

}  // namespace quill
