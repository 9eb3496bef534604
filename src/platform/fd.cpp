#include "platform/fd.h"

namespace lagwell::platform {

Status writeAll(const Fd& fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const Result<size_t> n = writeSome(fd, bytes, what);
    if (!n) return n.error();
    bytes.remove_prefix(*n);
  }
  return okStatus();
}

}  // namespace lagwell::platform
