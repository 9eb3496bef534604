/*
 * Checks how a stored destination becomes a relay::OutputRequest, and how the callbacks given to
 * the relay read and write the settings. outputFor() copies the plain fields at once but leaves
 * address and readiness as functions that go back to the store at each call, so the store has to
 * outlive the request. outputsCallback() puts fixed targets before the store's destinations for
 * one encoder, and layoutCallback() saves the tracks that arrive. The suites are aliases of one
 * fixture, Wired, which supplies store, dir and failSaves.
 */
#include "app/output_requests.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/support.h"

namespace lagwell::app {
namespace {

using OutputFor = Wired;

TEST_F(OutputFor, CopiesWhatTheRelayNeeds) {
  ASSERT_TRUE(store->setEncoder("main", true, true));
  auto id = store->addDestination({.platform = "youtube",
                                   .source = {.encoder = "main", .pick = "vertical"},
                                   .server = "rtmp://a.example/live2",
                                   .key = "k?x=1",
                                   .manual = true});
  ASSERT_TRUE(id.ok()) << id.error().message();
  // A copy that the edit and the removal below don't touch: what resolve() and ready() return
  // after them has to come from the store.
  auto d = store->destination(*id);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const relay::OutputRequest r = outputFor(*store, *d, "obs-key");
  EXPECT_EQ(r.name, *id);
  EXPECT_EQ(r.platform, "youtube");
  EXPECT_TRUE(r.vertical);
  EXPECT_FALSE(r.horizontal);
  EXPECT_TRUE(r.manual);
  EXPECT_FALSE(r.url) << "the address is built at connect time";
  EXPECT_FALSE(r.split);
  EXPECT_TRUE(r.yieldTo.empty());
  EXPECT_FALSE(r.record);
  ASSERT_TRUE(r.ready);
  EXPECT_TRUE(r.ready().ok());
  ASSERT_TRUE(r.resolve);
  const auto url = r.resolve();
  ASSERT_TRUE(url.ok()) << url.error().message();
  // Server and key are stored apart and joined with "#". Everything after it is the fragment, so
  // the "?x=1" in the key isn't taken for a query.
  EXPECT_EQ(url->host, "a.example");
  EXPECT_EQ(url->path, "/live2");
  EXPECT_EQ(url->fragment, "k?x=1");

  // Both read the settings at each attempt.
  ASSERT_TRUE(store->editDestination({.id = *id, .key = "k2"}));
  EXPECT_EQ(r.resolve()->fragment, "k2");
  ASSERT_TRUE(store->removeDestination(*id));
  EXPECT_EQ(r.resolve().error().message(), *id + " is gone from the settings");
  EXPECT_EQ(r.ready().error().message(), *id + " is gone from the settings");
}

TEST_F(OutputFor, ThePictureEachTakes) {
  // An empty pick means the horizontal picture, except for twitch, where both flags stay false. A
  // pick of "vertical" works the same for both platforms.
  const struct {
    std::string platform, pick;
    bool vertical, horizontal;
  } cases[] = {
      {"youtube", "", false, true},        {"youtube", "vertical", true, false},
      {"twitch", "", false, false},  // Twitch takes every track
      {"twitch", "vertical", true, false}, {"record", "", false, true},
  };
  for (const auto& c : cases) {
    // The id "x" isn't in the store, which doesn't matter while the request is only built: the
    // lookup comes when resolve() or ready() is called, and this test calls neither.
    const settings::Destination d{.id = "x", .platform = c.platform, .source = {.encoder = "main", .pick = c.pick}};
    const relay::OutputRequest r = outputFor(*store, d, "k");
    EXPECT_EQ(r.vertical, c.vertical) << c.platform << " " << c.pick;
    EXPECT_EQ(r.horizontal, c.horizontal) << c.platform << " " << c.pick;
    EXPECT_EQ(static_cast<bool>(r.resolve), c.platform != "record") << "no address for a recording";
    EXPECT_EQ(static_cast<bool>(r.ready), c.platform != "record");
  }
}

TEST_F(OutputFor, Recordings) {
  // Used when the folder is empty and when the destination has no record settings at all.
  const std::string folder = (dir / "videos" / "Lagwell").string();
  // Only the exact text "mp4" selects MP4; "MP4", "mkv" and an empty format all leave the flag
  // false.
  const struct {
    std::optional<settings::Record> rec;
    std::string dir;
    bool includeDelay, mp4;
  } cases[] = {
      {settings::Record{.folder = "", .includeDelay = false, .format = "mp4"}, folder, false, true},
      {settings::Record{.folder = "/mnt/rec", .includeDelay = true, .format = "mkv"}, "/mnt/rec", true, false},
      {settings::Record{.folder = "/mnt/rec", .includeDelay = false, .format = ""}, "/mnt/rec", false, false},
      {settings::Record{.folder = "", .includeDelay = true, .format = "MP4"}, folder, true, false},
      {std::nullopt, folder, false, false},
  };
  for (const auto& c : cases) {
    const settings::Destination d{.id = "record", .platform = "record", .record = c.rec};
    const relay::OutputRequest r = outputFor(*store, d, "k");
    ASSERT_TRUE(r.record) << c.dir;
    EXPECT_EQ(r.record->dir, c.dir);
    EXPECT_EQ(r.record->includeDelay, c.includeDelay);
    EXPECT_EQ(r.record->mp4, c.mp4) << (c.rec ? c.rec->format : "no record settings");
    EXPECT_EQ(r.platform, "record");
  }
}

using OutputsCallback = Wired;

TEST_F(OutputsCallback, TargetsComeFirstThenTheSettings) {
  ASSERT_TRUE(addCustomDestination());
  ASSERT_TRUE(store
                  ->addDestination({.platform = "record",
                                    .source = {.encoder = "main"},
                                    .manual = false,
                                    .record = settings::Record{.format = "mkv"}})
                  .ok());
  // Targets are matched by the encoder's name: "main" gets its own target plus the two
  // destinations, three in all, and "other" gets one.
  auto routes = outputsCallback(*store, {{"main", "rtmp://127.0.0.1:1940/live"}, {"other", "rtmp://o.example/x"}});

  auto got = routes("main", "obs-key?clientConfigId=1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const relay::OutputRequest& t = (*got)[0];
  EXPECT_EQ(t.name, "main");
  // A target has a finished url and no resolve(), the reverse of a stored destination.
  ASSERT_TRUE(t.url);
  EXPECT_EQ(t.url->host, "127.0.0.1:1940");
  EXPECT_EQ(t.url->path, "/live");
  EXPECT_EQ(t.url->fragment, "obs-key?clientConfigId=1");
  EXPECT_FALSE(t.resolve);
  EXPECT_EQ((*got)[1].name, "custom");
  // The stored key "own" is used here, not the key that came from OBS; that one goes to the
  // target.
  EXPECT_EQ((*got)[1].resolve()->toString(), "rtmp://c.example/app#own");
  EXPECT_EQ((*got)[2].name, "record");
  ASSERT_TRUE((*got)[2].record);
  EXPECT_EQ((*got)[2].record->dir, (dir / "videos" / "Lagwell").string());

  // A target needs no encoder of its name.
  got = routes("other", "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].url->toString(), "rtmp://o.example/x#k");
}

TEST_F(OutputsCallback, RefusesWhatItCannotRoute) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"nope", "no encoder called \"nope\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"a\"b", "no encoder called \"a\\\"b\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"", "no encoder called \"\": add it on the dashboard (+ Add encoder) and copy its server into OBS"},
      {"broken", ""},  // the URL reader's own words
  };
  // "x1" is no port number. Building the callback reports nothing; the bad address shows up when
  // "broken" is asked for.
  auto routes = outputsCallback(*store, {{"broken", "rtmp://h.example:x1/app"}});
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
  // Has to exist before the first call, as the empty log after it is part of the check.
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
  // Only the start is fixed, since the reason for the failed save follows it.
  EXPECT_EQ(log.lines()[0].rfind("main: can't save what OBS sent: ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace lagwell::app
