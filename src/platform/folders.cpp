/*
 * Joins fixed names to configDir and passes its error on; neither folder is created here.
 */
#include "platform/folders.h"

namespace lagwell::platform {

Result<fs::path> programDir() {
  auto dir = configDir();
  if (!dir) return dir.error();
  return *dir / "Lagwell";
}

Result<fs::path> oldProgramDir() {
  auto dir = configDir();
  if (!dir) return dir.error();
  return *dir / "Tarrymoor";
}

}  // namespace lagwell::platform
