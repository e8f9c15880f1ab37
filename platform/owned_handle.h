// One owner for a Windows handle: closed when the owner goes, never by hand.
//
// Takes whatever a Windows call returned, INVALID_HANDLE_VALUE and null alike meaning "none"
// (CreateFile answers the one, CreateMutex, OpenProcess and DuplicateHandle's out parameter
// the other). Move-only; Release() hands the handle on (to a process it is duplicated into, or to
// an owner of another kind) without closing it.
#pragma once

#include <windows.h>

#include <utility>

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  explicit operator bool() const { return Valid(); }

  // Closes what is held (if anything) and holds `handle` instead.
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (Valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Lets go of the handle without closing it.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
