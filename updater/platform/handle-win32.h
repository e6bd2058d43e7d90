#pragma once
// One handle of the system, closed once by its owner: kernel handles (CloseHandle) and WinHTTP's
// (WinHttpCloseHandle) alike (Windows only).

#include <windows.h>

#include <utility>

namespace quill {

template <BOOL(WINAPI* Close)(HANDLE)>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  // INVALID_HANDLE_VALUE, which some calls return for none, is held as none.
  explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) Close(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

// A kernel handle: a process, a thread, a file, a mutex.
using Handle = OwnedHandle<CloseHandle>;

}  // namespace quill
