#include "app/routes.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

settings::DestinationRoute dest(std::string id, std::function<Result<Url>()> resolve = nullptr) {
  return settings::DestinationRoute{.ID = std::move(id), .Platform = "custom", .Resolve = std::move(resolve)};
}

TEST(ToRoute, CopiesWhatTheRelayNeeds) {
  settings::DestinationRoute d = dest("youtube-2", [] { return parseUrl("rtmp://a.example/live2#k?x=1"); });
  d.Platform = "youtube";
  d.Vertical = true;
  d.Horizontal = true;
  d.Manual = true;
  d.Ready = [] { return Status(Error("check server and stream key")); };
  const relay::Route r = toRoute(d, "/videos");
  EXPECT_EQ(r.Name, "youtube-2");
  EXPECT_EQ(r.Platform, "youtube");
  EXPECT_TRUE(r.Vertical);
  EXPECT_TRUE(r.Horizontal);
  EXPECT_TRUE(r.Manual);
  EXPECT_FALSE(r.URL) << "the address is built at connect time";
  EXPECT_FALSE(r.Split);
  EXPECT_TRUE(r.YieldTo.empty());
  EXPECT_FALSE(r.Record);
  ASSERT_TRUE(r.Ready);
  EXPECT_EQ(r.Ready().error().message(), "check server and stream key");
  ASSERT_TRUE(r.Resolve);
  const auto url = r.Resolve();
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->host, "a.example");
  EXPECT_EQ(url->path, "/live2");
  EXPECT_EQ(url->fragment, "k?x=1");
}

TEST(ToRoute, ResolveErrorsPassThrough) {
  const relay::Route r =
      toRoute(dest("kick", []() -> Result<Url> { return Error("kick is gone from the settings"); }), "/videos");
  const auto url = r.Resolve();
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(), "kick is gone from the settings");
  EXPECT_FALSE(toRoute(dest("record"), "/videos").Resolve) << "no address for a recording";
}

TEST(ToRoute, Recordings) {
  const struct {
    settings::Record rec;
    std::string dir;
    bool includeDelay, mp4;
  } cases[] = {
      {{.folder = "", .includeDelay = false, .format = "mp4"}, "/videos/Lagwell", false, true},
      {{.folder = "/mnt/rec", .includeDelay = true, .format = "mkv"}, "/mnt/rec", true, false},
      {{.folder = "/mnt/rec", .includeDelay = false, .format = ""}, "/mnt/rec", false, false},
      {{.folder = "", .includeDelay = true, .format = "MP4"}, "/videos/Lagwell", true, false},
  };
  for (const auto& c : cases) {
    settings::DestinationRoute d = dest("record");
    d.Platform = "record";
    d.Record = c.rec;
    const relay::Route r = toRoute(d, "/videos/Lagwell");
    ASSERT_TRUE(r.Record) << c.rec.folder;
    EXPECT_EQ(r.Record->Dir, c.dir);
    EXPECT_EQ(r.Record->IncludeDelay, c.includeDelay);
    EXPECT_EQ(r.Record->MP4, c.mp4) << c.rec.format;
    EXPECT_EQ(r.Platform, "record");
  }
}

using RoutesCallback = Wired;

TEST_F(RoutesCallback, TargetsComeFirstThenTheSettings) {
  ASSERT_TRUE(store
                  ->addDestination({.platform = "custom",
                                    .source = {.encoder = "main"},
                                    .server = "rtmp://c.example/app",
                                    .key = "own",
                                    .manual = false})
                  .ok());
  ASSERT_TRUE(store
                  ->addDestination({.platform = "record",
                                    .source = {.encoder = "main"},
                                    .manual = false,
                                    .record = settings::Record{.format = "mkv"}})
                  .ok());
  auto routes = routesCallback(*store, {{"main", "rtmp://127.0.0.1:1940/live"}, {"other", "rtmp://o.example/x"}});

  auto got = routes("main", "obs-key?clientConfigId=1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const relay::Route& t = (*got)[0];
  EXPECT_EQ(t.Name, "main");
  ASSERT_TRUE(t.URL);
  EXPECT_EQ(t.URL->host, "127.0.0.1:1940");
  EXPECT_EQ(t.URL->path, "/live");
  EXPECT_EQ(t.URL->fragment, "obs-key?clientConfigId=1");
  EXPECT_FALSE(t.Resolve);
  EXPECT_EQ((*got)[1].Name, "custom");
  EXPECT_EQ((*got)[1].Resolve()->toString(), "rtmp://c.example/app#own");
  EXPECT_EQ((*got)[2].Name, "record");
  ASSERT_TRUE((*got)[2].Record);
  EXPECT_EQ((*got)[2].Record->Dir, (dir / "videos" / "Lagwell").string());

  // A target needs no encoder of its name.
  got = routes("other", "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].URL->toString(), "rtmp://o.example/x#k");
}

TEST_F(RoutesCallback, RefusesWhatItCannotRoute) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"nope", "no encoder called \"nope\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"a\"b", "no encoder called \"a\\\"b\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"", "no encoder called \"\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"broken", ""},  // the URL reader's own words
  };
  auto routes = routesCallback(*store, {{"broken", "rtmp://h.example:x1/app"}});
  for (const auto& c : cases) {
    const auto got = routes(c.input, "key");
    ASSERT_FALSE(got.ok()) << c.input;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // An encoder with no destinations is no error: OBS may connect before any is added.
  const auto none = routes("main", "key");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

using LayoutCallback = Wired;

TEST_F(LayoutCallback, StoresWhatOBSSentAndLogsAFailedSave) {
  auto onLayout = layoutCallback(*store);
  const std::vector<relay::TrackInfo> tracks = {{0, "H.264", 1920, 1080}, {1, "HEVC", 1080, 1920}};
  testing::LogCapture log;
  onLayout("main", tracks);
  auto seen = store->seen();
  ASSERT_EQ(seen.count("main"), 1u);
  ASSERT_EQ(seen["main"].tracks.size(), 2u);
  EXPECT_EQ(seen["main"].tracks[1].track, 1);
  EXPECT_EQ(seen["main"].tracks[1].codec, "HEVC");
  EXPECT_EQ(seen["main"].tracks[1].width, 1080);
  EXPECT_EQ(seen["main"].tracks[1].height, 1920);
  EXPECT_TRUE(log.lines().empty());

  failSaves = true;
  onLayout("main", tracks);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("main: can't save what OBS sent: ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace lagwell::app
