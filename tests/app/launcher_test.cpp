#include "app/launcher.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lagwell::app {
namespace {

TEST(Launcher, LocalNames) {
  const struct {
    const char* address;
    const char* defaultPort;
    const char* want;
  } cases[] = {
      {"127.0.0.1:1935", "1935", "lagwell.localhost"},    {"127.0.0.1:1936", "1935", "lagwell.localhost:1936"},
      {"127.0.0.1:8090", "80", "lagwell.localhost:8090"}, {"127.0.0.1:80", "80", "lagwell.localhost"},
      {"0.0.0.0:1935", "1935", "0.0.0.0:1935"},           {"[::1]:1935", "1935", "[::1]:1935"},
      {"127.0.0.2:1935", "1935", "127.0.0.2:1935"},       {":1935", "1935", ":1935"},
  };
  for (const auto& c : cases) EXPECT_EQ(localName(c.address, c.defaultPort), c.want) << c.address;
}

TEST(Launcher, OnlyLoopbackGetsAnIPv6Twin) {
  EXPECT_EQ(ipv6Twin("127.0.0.1:1935"), "[::1]:1935");
  for (const char* a : {"0.0.0.0:1935", ":8090", "[::1]:8090", "192.0.2.1:1935", "nonsense"})
    EXPECT_EQ(ipv6Twin(a), "") << a;
}

TEST(Launcher, OldFolderIsCopiedOnlyWhenThereIsNoNewOne) {
  testing::TempDir dir;
  testing::writeFile(dir / "Tarrymoor" / "settings.json", "old");
  testing::writeFile(dir / "Tarrymoor" / "slates" / "a.mp4", "clip");
  migrateOldFolder(dir / "Tarrymoor", dir / "Lagwell");
  EXPECT_EQ(testing::readFile(dir / "Lagwell" / "slates" / "a.mp4"), "clip");
  testing::writeFile(dir / "Tarrymoor" / "settings.json", "changed");
  migrateOldFolder(dir / "Tarrymoor", dir / "Lagwell");
  EXPECT_EQ(testing::readFile(dir / "Lagwell" / "settings.json"), "old");
}

}  // namespace
}  // namespace lagwell::app
