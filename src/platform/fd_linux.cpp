/*
 * Closes descriptors and writes bytes through POSIX calls; a write interrupted by a signal is
 * repeated, while a short count goes back to the caller.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace lagwell::platform {

int closeHandle(NativeHandle h, HandleKind /*kind*/) { return ::close(static_cast<int>(h)); }

Result<size_t> writeSome(const Fd& fd, std::string_view bytes, std::string_view what) {
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(fd.get()), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::errnoError(what);
  }
}

}  // namespace lagwell::platform
