#include "settings/settings.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::readFile;

using Settings = StoreTest;

// The key file beside the settings seals the keys; another user's key file
// opens none of them.
TEST_F(Settings, OwnKeysTravelThroughTheFileSealed) {
  auto o = options();
  o.keys = nullptr;  // the real protector, with its key file beside the settings
  {
    auto s = open(o);
    ASSERT_TRUE(s);
    add(*s, dest("twitch", "main", "  live_secret_key  "));
  }
  EXPECT_EQ(readFile(path()).find("live_secret_key"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path().parent_path() / platform::kKeyFileName));

  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->key("twitch"), "live_secret_key");
  ASSERT_EQ(s->destinationsOn("main", "").size(), 1u);
  EXPECT_EQ(s->destURL("twitch", "")->toString(), "rtmp://live.twitch.tv/app#live_secret_key");

  // Another user's key file: the saved key can't be read.
  std::filesystem::remove(path().parent_path() / platform::kKeyFileName);
  platform::FileKeyProtector other(path().parent_path() / platform::kKeyFileName);
  ASSERT_TRUE(other.protect("x").ok());
  auto url = s->destURL("twitch", "");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message().rfind("can't read the saved key (saved by another user?): ", 0), 0u);
  EXPECT_EQ(url.error().message().find("live_secret"), std::string::npos);
  auto key = s->key("twitch");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), url.error().message());
}

// The XDG folders the user set are the defaults.
TEST_F(Settings, DefaultFoldersFollowTheUsersFolders) {
  lagwell::testing::ScopedEnv home("HOME", (dir / "home").string());
  lagwell::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  lagwell::testing::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache2").string());
  Options o;
  o.keys = keys;
  auto s = open(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->defaultFolder(), dir / "cache2" / "Lagwell" / "buffer");
  EXPECT_EQ(s->defaultRecordFolder(), dir / "home" / "Videos" / "Lagwell");
}

}  // namespace
}  // namespace lagwell::settings
