/*
 * Answers freeGiB from statvfs.
 */
#include <sys/statvfs.h>

#include "platform/drive.h"

namespace lagwell::platform {

std::optional<double> freeGiB(const std::filesystem::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root; 262144 blocks of 4096 bytes give 1.
  return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1ull << 30);
}

}  // namespace lagwell::platform
