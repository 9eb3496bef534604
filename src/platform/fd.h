#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lagwell::platform {

// What the system hands out for an open file, pipe or socket: a descriptor
// here, a HANDLE or SOCKET elsewhere; both fit, and -1 is never a valid one.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Windows closes files and pipes (HANDLE) and sockets (SOCKET) with
// different calls and can't tell from the value which one it has, so an Fd
// remembers what it was given. Other systems have one kind and ignore it.
enum class HandleKind { File, Socket };

// Closes a handle; what the system answered, 0 for success.
int closeHandle(NativeHandle h, HandleKind kind = HandleKind::File);

// Owns one open file, pipe end or socket.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeHandle h, HandleKind kind = HandleKind::File) : h_(h < 0 ? kNoHandle : h), kind_(kind) {}
  Fd(Fd&& o) noexcept : h_(std::exchange(o.h_, kNoHandle)), kind_(o.kind_) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, kNoHandle);
      kind_ = o.kind_;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  NativeHandle get() const { return h_; }
  HandleKind kind() const { return kind_; }
  bool valid() const { return h_ != kNoHandle; }
  // Gives up ownership without closing: the caller closes what it returns.
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  // Closes now and returns what the close returned, so that a failing close
  // (a write the file system could not finish) is seen.
  int close() { return valid() ? closeHandle(std::exchange(h_, kNoHandle), kind_) : 0; }
  void reset() {
    if (valid()) closeHandle(h_, kind_);
    h_ = kNoHandle;
  }

 private:
  NativeHandle h_ = kNoHandle;
  HandleKind kind_ = HandleKind::File;
};

// Writes what the system takes now of bytes (not empty), waiting while it
// takes none: how much went. Errors are worded "what: the reason". Each
// system's; writeAll loops over it.
Result<size_t> writeSome(const Fd& fd, std::string_view bytes, std::string_view what);
// Writes all of bytes, in as many writes as it takes.
Status writeAll(const Fd& fd, std::string_view bytes, std::string_view what);

}  // namespace lagwell::platform
