// Mode bits, which only Linux has; on Windows the log takes the rights of
// the user's own folder.
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/log_file.h"
#include "support/support.h"

namespace lagwell::platform {
namespace {

using lagwell::testing::TempDir;
using lagwell::testing::writeFile;

// Others on the machine read neither a new log nor one an older release left
// readable.
TEST(Log, FileIsTheUsersAlone) {
  for (const bool existed : {false, true}) {
    TempDir dir;
    const auto file = dir / "lagwell.log";
    if (existed) {
      writeFile(file, "old line\n");
      std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    setupLogging(file, false);
    logf("hello");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << existed;
  }
}

}  // namespace
}  // namespace lagwell::platform
