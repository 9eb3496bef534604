#include "platform/drive.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {

std::optional<double> freeGiB(const std::filesystem::path& folder) {
  ULARGE_INTEGER free{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr)) return std::nullopt;
  return static_cast<double>(free.QuadPart) / (1ull << 30);
}

}  // namespace lagwell::platform
