#include "settings/migrate.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::LogCapture;
using lagwell::testing::readFile;
using lagwell::testing::writeFile;

class Migrate : public StoreTest {
 protected:
  // An old-layout file; each $name in it becomes that key, sealed.
  void writeOld(std::string text) {
    for (const char* key : {"$K1", "$K2"}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;) {
        text.replace(at, 3, *encrypt(*keys, std::string("key-") + key[2]));
      }
    }
    writeFile(path(), text);
    old = text;
  }

  std::filesystem::path backup() const { return dir / "Lagwell" / "settings.backup-migrate-2026-12-15-035358.json"; }

  struct Row {
    std::string id, platform, encoder, pick, server, key;
    bool manual = false;
    bool operator==(const Row&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << r.id << "/" << r.platform << "/" << r.encoder << "/" << r.pick << "/" << r.server << "/" << r.key << "/"
             << r.manual;
  }

  std::vector<Row> rows(Store& s) {
    std::vector<Row> out;
    for (const auto& v : s.destinations()) {
      out.push_back(Row{v.id, v.platform, v.source.encoder, v.source.pick, v.server, *s.key(v.id), v.manual});
    }
    return out;
  }

  std::string old;
};

TEST_F(Migrate, KeepsTheOldFileAndWritesTheCurrentLayout) {
  LogCapture log;
  writeOld(R"({"platforms": {"twitch": {"key_dpapi": "$K1"}}, "delay_s": 45, "ram_cap_mb": 1024, "off_mode": "catchup",
              "seen": {"twitch": {"at": "2026-12-01T10:00:00Z", "tracks": [{"track": 0, "codec": "h264"}]}}})");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(readFile(backup()), old);
  const auto written = Json::parse(readFile(path()));
  EXPECT_EQ(written["v"], 2);
  EXPECT_EQ(written["delay_s"], 45);
  EXPECT_EQ(written["ram_cap_mb"], 1024);
  EXPECT_EQ(written["off_mode"], "catchup");
  EXPECT_EQ(written["seen"]["twitch"]["tracks"][0]["codec"], "h264");
  EXPECT_EQ(rows(*s), (std::vector<Row>{{"twitch", "twitch", "twitch", "", "", "key-1"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"settings updated to encoders [twitch] and destinations "
                                                  "[twitch <- twitch ] (old file kept as "
                                                  "settings.backup-migrate-2026-12-15-035358.json)"});

  // Opened again, it is read as it is.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 2);
}

TEST_F(Migrate, MakesAnEncoderAndADestinationPerPlatformInTableOrder) {
  writeOld(R"({"platforms_shown": ["youtube", "twitch", "record", "facebook"],
              "platforms": {"youtube": {"key_dpapi": "$K2", "server": "rtmp://yt.example/live2"},
                            "twitch": {"key_dpapi": "$K1"}, "tiktok": {"server": "rtmp://tt.example/app"},
                            "kick": {"server": "", "key_dpapi": ""}},
              "sources": {"twitch": {"enhanced": true, "vertical": true}, "youtube": {"vertical": true}}})");
  auto s = open();
  ASSERT_TRUE(s);
  const auto encoders = s->encoders();
  ASSERT_EQ(encoders.size(), 3u);
  EXPECT_EQ(encoders[0].name, "twitch");
  EXPECT_TRUE(encoders[0].enhanced && encoders[0].vertical);
  EXPECT_EQ(encoders[1].name, "youtube");
  EXPECT_FALSE(encoders[1].enhanced || encoders[1].vertical);
  EXPECT_EQ(encoders[2].name, "tiktok");
  EXPECT_EQ(rows(*s), (std::vector<Row>{{"twitch", "twitch", "twitch", "", "", "key-1"},
                                        {"youtube", "youtube", "youtube", "", "rtmp://yt.example/live2", "key-2"},
                                        {"tiktok", "tiktok", "tiktok", "", "rtmp://tt.example/app", "", true}}));
}

TEST_F(Migrate, TurnsOldRoutesIntoDestinations) {
  writeOld(R"({"platforms_shown": ["custom"],
              "platforms": {"kick": {"server": "rtmp://kick.example/app", "key_dpapi": "$K2"}},
              "extra_routes": [
                {"input": "custom", "name": "Main", "platform": "kick"},
                {"input": "custom", "name": "Main", "platform": "custom", "server": "rtmp://a.example/app", "key_dpapi": "$K1"},
                {"input": "custom", "name": "Main", "platform": "", "server": "rtmp://b.example/app", "manual": true},
                {"input": "custom", "name": "My shorts", "platform": "", "server": "rtmp://x.youtube.com/live2", "track": 1},
                {"input": "custom", "name": "My Shorts", "platform": "", "server": "rtmp://x.youtube.com/live2", "track": 0, "key_dpapi": "$K1"},
                {"input": "custom", "name": "Side", "platform": "", "server": "rtmp://c.example/app", "track": null},
                {"input": "gone", "name": "Nowhere", "platform": "twitch"}
              ]})");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(*s), (std::vector<Row>{
                          {"custom", "custom", "custom", "", "", ""},
                          {"Main", "kick", "custom", "", "rtmp://kick.example/app", "key-2"},
                          {"Main-2", "custom", "custom", "", "rtmp://a.example/app", "key-1"},
                          {"Main-3", "custom", "custom", "", "rtmp://b.example/app", "", true},
                          {"My shorts", "shorts", "custom", "vertical", "rtmp://x.youtube.com/live2", ""},
                          {"My Shorts", "youtube", "custom", "", "rtmp://x.youtube.com/live2", "key-1"},
                          {"Side", "custom", "custom", "", "rtmp://c.example/app", ""},
                      }));
  const auto encoders = s->encoders();
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_TRUE(encoders[0].enhanced && encoders[0].vertical) << "a vertical route makes its encoder vertical";
}

TEST_F(Migrate, APlatformCoveredByARouteOfItsOwnIsNoEncoder) {
  writeOld(R"({"platforms_shown": ["twitch", "youtube", "kick"],
              "seen": {"kick": {"at": "2026-12-01T10:00:00Z", "tracks": []}},
              "extra_routes": [
                {"input": "youtube", "name": "YT", "platform": "twitch", "key_dpapi": "$K1"},
                {"input": "youtube", "name": "K", "platform": "kick", "key_dpapi": "$K2"}
              ]})");
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> encoders;
  for (const auto& e : s->encoders()) encoders.push_back(e.name);
  // twitch: only a route's platform, so skipped; youtube: a route's input; kick: seen.
  EXPECT_EQ(encoders, (std::vector<std::string>{"youtube", "kick"}));
}

TEST_F(Migrate, LeavesOutEarlierDestinationsThatSendToTheSamePlace) {
  LogCapture log;
  writeOld(R"({"platforms": {"custom": {"server": "rtmp://same.example/app", "key_dpapi": "$K1"}},
              "extra_routes": [
                {"input": "custom", "name": "Copy", "platform": "custom", "server": "rtmp://same.example/app/"},
                {"input": "custom", "name": "Own", "platform": "custom", "server": "rtmp://same.example/app", "key_dpapi": "$K2"}
              ]})");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(*s), (std::vector<Row>{{"Copy", "custom", "custom", "", "rtmp://same.example/app/", "key-1"},
                                        {"Own", "custom", "custom", "", "rtmp://same.example/app", "key-2"}}));
  EXPECT_TRUE(
      log.contains("settings update: custom left out, a later destination sends to the same place with the same key"));
}

TEST_F(Migrate, NothingToCarryOverGivesEmptyLists) {
  writeOld(R"({"v": 1, "window_open": true})");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->encoders().empty());
  EXPECT_TRUE(s->destinations().empty());
  EXPECT_TRUE(s->general().windowOpen);
  const auto written = Json::parse(readFile(path()));
  EXPECT_TRUE(written["encoders"].is_null());
  EXPECT_TRUE(written["destinations"].is_null());
}

TEST_F(Migrate, ABackupThatCannotBeWrittenStopsTheMigration) {
  writeOld(R"({"platforms_shown": ["twitch"]})");
  std::filesystem::create_directories(backup());  // takes the backup's name
  auto s = Store::open(path(), options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("can't keep the old settings before updating them: open ", 0), 0u)
      << s.error().message();
  EXPECT_EQ(readFile(path()), old);
}

TEST_F(Migrate, ASaveErrorIsReturnedAsItIs) {
  writeOld(R"({"platforms_shown": ["twitch"]})");
  auto o = options();
  o.rename = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::read_only_file_system);
  };
  auto s = Store::open(path(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("rename ", 0), 0u) << s.error().message();
  EXPECT_EQ(readFile(path()), old);
  EXPECT_EQ(readFile(backup()), old);
}

}  // namespace
}  // namespace lagwell::settings
