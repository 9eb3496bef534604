#pragma once

#include <cstdint>
#include <utility>

namespace lagwell::platform {

// What the system hands out for an open file, pipe or socket: a descriptor
// here, a HANDLE or SOCKET elsewhere; both fit, and -1 is never a valid one.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Closes a handle; what the system answered, 0 for success.
int closeHandle(NativeHandle h);

// Owns one open file, pipe end or socket.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeHandle h) : h_(h < 0 ? kNoHandle : h) {}
  Fd(Fd&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, kNoHandle);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  NativeHandle get() const { return h_; }
  bool valid() const { return h_ != kNoHandle; }
  // Gives up ownership without closing: the caller closes what it returns.
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  // Closes now and returns what the close returned, so that a failing close
  // (a write the file system could not finish) is seen.
  int close() { return valid() ? closeHandle(std::exchange(h_, kNoHandle)) : 0; }
  void reset() {
    if (valid()) closeHandle(h_);
    h_ = kNoHandle;
  }

 private:
  NativeHandle h_ = kNoHandle;
};

}  // namespace lagwell::platform
