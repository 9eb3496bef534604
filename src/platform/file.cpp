/*
 * Holds the file helpers that need no system calls of their own.
 */
#include "platform/file.h"

#include "base/path.h"

namespace lagwell::platform {

Status writeFile(const fs::path& path, std::span<const uint8_t> bytes, FileMode mode, Flush flush) {
  return writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode, flush);
}

std::string withoutExtension(const fs::path& path) {
  const std::string s = utf8FromPath(path);
  const size_t sep = s.find_last_of("/\\");
  const size_t dot = s.rfind('.');
  // A dot before the last separator belongs to a folder: "a.b/c" stays whole, while "a/b.tar.gz"
  // becomes "a/b.tar".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return s;
  return s.substr(0, dot);
}

}  // namespace lagwell::platform
