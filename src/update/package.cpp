/*
 * Finds the package marker from the executable's path: /usr/bin/lagwell leads to
 * /usr/lib/lagwell/packaged. A file system error counts as not packaged.
 */
#include "update/package.h"

namespace lagwell::update {

bool installedByPackage(const std::filesystem::path& exe) {
  std::error_code ec;
  return std::filesystem::is_regular_file(exe.parent_path().parent_path() / "lib" / "lagwell" / "packaged", ec);
}

}  // namespace lagwell::update
