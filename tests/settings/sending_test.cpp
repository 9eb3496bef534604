/*
 * Checks what the store hands out for sending: which destinations an encoder feeds, whether one
 * can start, and the address with its key. When OBS connects, destinationsOn lists the
 * destinations for its key; ready and destURL then work by id and read the settings as they are at
 * that moment. A destination without a key of its own may borrow the OBS key, adapted by
 * streamKeyFor, if that key suits its platform. The remaining tests cover the notes on received
 * tracks and the reading of OBS's own profile files.
 */
#include "settings/sending.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/url.h"
#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::readFile;
using lagwell::testing::writeFile;

TEST(StreamKeyFor, AdaptsOBSKeyToThePlatform) {
  struct Case {
    std::string platform, key, want;
  };
  // A key that starts with live_ is Twitch's and gives an empty result for youtube and kick; live_
  // further on doesn't count. Outside Twitch, the bandwidthtest and clientConfigId parameters are
  // removed by their exact names, so clientConfigIdx stays. Empty pieces between ampersands go
  // too, and so does a question mark with nothing left behind it: "k?" becomes "k".
  const Case cases[] = {
      {"twitch", "live_1_abc?bandwidthtest=true", "live_1_abc?bandwidthtest=true"},
      {"youtube", "live_1_abc?bandwidthtest=true", ""},
      {"kick", "live_1_abc", ""},
      {"youtube", "abcd-efgh?clientConfigId=7&foo=bar", "abcd-efgh?foo=bar"},
      {"youtube", "abcd-efgh?clientConfigId=7", "abcd-efgh"},
      {"custom", "k?&bandwidthtest=true&&a=1&clientConfigIdx=2&", "k?a=1&clientConfigIdx=2"},
      {"custom", "k?", "k"},
      {"custom", "k", "k"},
      {"custom", "", ""},
      {"custom", "x?live_", "x?live_"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamKeyFor(c.platform, c.key), c.want) << c.platform << " " << c.key;
}

using Routes = StoreTest;

TEST_F(Routes, ResolveBuildsTheAddressWithTheKey) {
  struct Case {
    const char* name;
    NewDestination nd;
    std::string obsKey;
    std::string want;  // the address, or the error text
    bool ok = true;
  };
  // The key travels as the address's fragment. A clientConfigId in the OBS key switches Twitch to
  // the enhanced server, unless the destination has its own server or takes the vertical picture.
  // An own key without a query then borrows the OBS one: "live_own" becomes
  // "live_own?clientConfigId=9", while "live_own?x=2" stays. In the escaping row, " a#b%zz c " is
  // trimmed first, then # turns into %23, % into %25 and the inner blank into %20.
  const Case cases[] = {
      {"twitch keeps the OBS key whole", dest("twitch"), "live_1?bandwidthtest=true",
       "rtmp://live.twitch.tv/app#live_1?bandwidthtest=true"},
      {"a Twitch key never goes to YouTube", dest("youtube"), "live_1?bandwidthtest=true",
       "check server and stream key", false},
      {"enhanced broadcasting", dest("twitch"), "live_1?clientConfigId=9&x=1",
       "rtmp://ingest.global-contribute.live-video.net/app#live_1?clientConfigId=9&x=1"},
      {"enhanced broadcasting with an own key", dest("twitch", "main", "live_own"), "k?clientConfigId=9",
       "rtmp://ingest.global-contribute.live-video.net/app#live_own?clientConfigId=9"},
      {"an own key with a query is kept", dest("twitch", "main", "live_own?x=2"), "k?clientConfigId=9",
       "rtmp://ingest.global-contribute.live-video.net/app#live_own?x=2"},
      {"an own server wins over enhanced broadcasting", dest("twitch", "main", "", "rtmp://twitch.example/app/"),
       "live_1?clientConfigId=9", "rtmp://twitch.example/app#live_1?clientConfigId=9"},
      {"no enhanced broadcasting for the vertical picture", dest("twitch", "main", "", "", "vertical"),
       "live_1?clientConfigId=9", "rtmp://live.twitch.tv/app#live_1?clientConfigId=9"},
      {"trailing slashes go, the query stays", dest("custom", "main", "", "RTMPS://h.example:443/a/b//?q=1"),
       "key?clientConfigId=1&x=2", "rtmps://h.example:443/a/b?q=1#key?x=2"},
      {"the key is escaped for the fragment", dest("custom", "main", " a#b%zz c ", "rtmp://h.example/app"), "",
       "rtmp://h.example/app#a%23b%25zz%20c"},
      {"no server", dest("kick", "main", "own"), "", "check server and stream key", false},
      {"not the owner", dest("kick", "main", "", "rtmp://k.example/app"), "live_1", kNeedsKey, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto o = options();
    // A folder of its own per case, so that no store opens the settings of the one before.
    auto s = Store::open(dir / std::to_string(n++) / "settings.json", o);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->setEncoder("main", true, true));
    // Only with a Twitch destination on the same encoder does live_1 have another owner, which is
    // what kNeedsKey reports. The lone youtube row above gets "check server and stream key"
    // instead.
    if (c.nd.platform == "kick" && c.obsKey == "live_1") {
      ASSERT_TRUE((*s)->addDestination(dest("twitch")).ok());
    }
    auto id = (*s)->addDestination(c.nd);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message();
    auto d = (*s)->destination(*id);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->source.encoder, "main");
    auto url = (*s)->destURL(*id, c.obsKey);
    EXPECT_EQ(url.ok(), c.ok) << c.name;
    EXPECT_EQ(url.ok() ? url->toString() : url.error().message(), c.want) << c.name;
  }
}

TEST_F(Routes, TheSenderReadsTheKeyBackExactly) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("custom", "main", "own", "rtmp://user:pw@h.example:1936/live/app%20x/?a=1"));
  // The keys hold characters that mean something in an address. In "x=%41" the percent sign must
  // itself be escaped, or reading back would turn it into "x=A".
  for (const std::string key :
       {"live_1_abc?bandwidthtest=true&x=%41", "a#b c/\xC3\xA9[]{}|^`'\"<>!$&()*+,;=:@~", "plain-key_123"}) {
    ASSERT_TRUE(s->editDestination({.id = "custom", .key = key}));
    ASSERT_EQ(s->destinationsOn("main", "obs-key").size(), 1u);
    auto url = s->destURL("custom", "obs-key");
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->fragment, key);
    EXPECT_EQ(url->host, "h.example:1936");
    // The parsed form holds decoded text, so %20 is a blank here and toString escapes it again.
    // The trailing slash is gone.
    EXPECT_EQ(url->path, "/live/app x");
    EXPECT_EQ(url->rawQuery, "a=1");
    // Written out (as logs and the connection's address do) and read back.
    auto back = lagwell::parseUrl(url->toString());
    ASSERT_TRUE(back.ok()) << url->toString();
    EXPECT_EQ(back->fragment, key) << url->toString();
  }
  EXPECT_EQ(s->destURL("custom", "obs-key")->toString(),
            "rtmp://user:pw@h.example:1936/live/app%20x?a=1#plain-key_123");
}

TEST_F(Routes, ReadyTellsWhetherADestinationCanStart) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("twitch"));
  add(*s, dest("youtube"));
  add(*s, dest("tiktok", "main", "own"));
  add(*s, dest("kick", "main", "", "rtmp://kick.example/app"));
  struct Case {
    std::string id, key, want;
  };
  // The OBS key decides which keyless destination owns it: a live_ key goes to twitch, "yt-key" to
  // youtube, and the others need their own. tiktok has a key but no server, so it fails for a
  // different reason.
  const Case cases[] = {
      {"twitch", "live_1?bandwidthtest=true", ""},
      {"youtube", "live_1?bandwidthtest=true", kNeedsKey},
      {"youtube", "yt-key", ""},
      {"twitch", "yt-key", kNeedsKey},
      {"tiktok", "yt-key", "check server and stream key"},
      {"kick", "yt-key", kNeedsKey},
  };
  for (const auto& c : cases) {
    (void)s->destinationsOn("main", c.key);
    const auto st = s->ready(c.id, c.key);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.id << " " << c.key;
  }

  // A keyless destination whose adapted key is empty: OBS sent a Twitch key and only YouTube takes it.
  ASSERT_TRUE(s->removeDestination("twitch"));
  // kick has to go as well, because it is keyless too and would compete for the OBS key.
  ASSERT_TRUE(s->removeDestination("kick"));
  EXPECT_EQ(s->ready("youtube", "live_1").error().message(), "check server and stream key");

  // Removed after OBS connected.
  ASSERT_TRUE(s->removeDestination("youtube"));
  // ready and destURL report a removal in words fit for a running connection, while destination
  // only says that the id is unknown.
  EXPECT_EQ(s->ready("youtube", "live_1").error().message(), "youtube is gone from the settings");
  EXPECT_EQ(s->destURL("youtube", "live_1").error().message(), "youtube is gone from the settings");
  EXPECT_EQ(s->destination("youtube").error().message(), "no destination \"youtube\"");
}

TEST_F(Routes, ListTheDestinationsOfAnEncoderInOrder) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("Other").ok());
  // Vertical has to be on before a destination can pick that picture.
  ASSERT_TRUE(s->setEncoder("main", true, true));
  add(*s, dest("youtube", "main", "", "", "vertical"));
  add(*s, dest("twitch", "other"));
  add(*s, dest("youtube", "main", "k2"));
  add(*s, dest("twitch", "main"));
  add(*s, NewDestination{.platform = "record", .source = {"main"}, .manual = false, .record = Record{.format = "mkv"}});

  const auto on = s->destinationsOn("main", "k");
  struct Want {
    std::string id, pick;
    bool manual, record;
  };
  // Ids are unique over the whole store, not per encoder: "twitch" already belongs to the
  // destination on the other encoder, so the one on main is twitch-2. The list keeps the order of
  // adding.
  const Want want[] = {
      {"youtube", "vertical", true, false},
      {"youtube-2", "", true, false},
      {"twitch-2", "", true, false},
      {"record", "", false, true},
  };
  ASSERT_EQ(on.size(), std::size(want));
  for (size_t i = 0; i < on.size(); ++i) {
    EXPECT_EQ(on[i].id, want[i].id);
    EXPECT_EQ(on[i].source.pick, want[i].pick) << want[i].id;
    EXPECT_EQ(on[i].manual, want[i].manual) << want[i].id;
    EXPECT_EQ(on[i].record.has_value(), want[i].record) << want[i].id;
  }
  EXPECT_EQ(on[3].record->format, "mkv");
  EXPECT_TRUE(s->destinationsOn("nobody", "k").empty());
}

TEST_F(Routes, ResolveSeesEditsMadeAfterOBSConnected) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("custom", "main", "", "rtmp://a.example/app"));
  ASSERT_EQ(s->destinationsOn("main", "key").size(), 1u);
  ASSERT_EQ(s->destURL("custom", "key")->toString(), "rtmp://a.example/app#key");
  ASSERT_TRUE(s->editDestination({.id = "custom", .server = "rtmp://b.example/app", .key = "own"}));
  // The address comes from the current settings, not from what destinationsOn returned earlier.
  EXPECT_EQ(s->destURL("custom", "key")->toString(), "rtmp://b.example/app#own");
}

TEST_F(Routes, ResolveAndReadyRunWhileTheSettingsChange) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("custom", "main", "", "rtmp://a.example/app"));
  ASSERT_EQ(s->destinationsOn("main", "key").size(), 1u);
  std::atomic<bool> stop = false;
  std::thread relay([&] {
    while (!stop) {
      (void)s->destURL("custom", "key");
      (void)s->ready("custom", "key");
    }
  });
  // The destination that comes and goes has its own key, so it never competes for the OBS key and
  // the custom address stays the same. The relay thread only reads while this one changes the
  // settings a hundred times.
  for (int i = 0; i < 50; ++i) {
    add(*s, dest("kick", "main", "k" + std::to_string(i), "rtmp://k.example/app"));
    ASSERT_TRUE(s->removeDestination("kick"));
  }
  stop = true;
  relay.join();
  EXPECT_EQ(s->destURL("custom", "key")->toString(), "rtmp://a.example/app#key");
}

TEST_F(Routes, SetSeenNotesWhatOBSSentOnKnownEncoders) {
  // In this notation CET-1 means one hour ahead of UTC, which gives the +01:00 expected below.
  if (!platform::useTimeZone("CET-1")) GTEST_SKIP() << "this system can't be given another time zone";
  auto s = open();
  ASSERT_TRUE(s);
  // An empty track list and an unknown encoder are accepted but not noted, so not even a file
  // appears.
  ASSERT_TRUE(s->setSeen("main", {}));
  ASSERT_TRUE(s->setSeen("ghost", {SeenTrack{.codec = "h264"}}));
  EXPECT_TRUE(s->seen().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(s->setSeen("main", {SeenTrack{.track = 0, .codec = "h264", .width = 1920, .height = 1080},
                                  SeenTrack{.track = 1, .codec = "av1"}}));
  const auto seen = s->seen();
  ASSERT_EQ(seen.count("main"), 1u);
  EXPECT_EQ(seen.at("main").at, "2026-12-15T04:53:58+01:00");
  // Track 1 has no size set, so width and height are left out rather than written as 0.
  EXPECT_EQ(toJson(seen).dump(), R"({"main":{"at":"2026-12-15T04:53:58+01:00","tracks":[{"track":0,"codec":"h264",)"
                                 R"("width":1920,"height":1080},{"track":1,"codec":"av1"}]}})");
  EXPECT_NE(readFile(path()).find("\"codec\": \"av1\""), std::string::npos);
}

TEST(IniValue, FindsAKeyInItsSection) {
  lagwell::testing::TempDir dir;
  const auto file = dir / "user.ini";
  writeFile(file,
            "\xEF\xBB\xBF[General]\r\nProfileDir=Wrong\r\n[Basic]\r\n  Profile = x\r\nProfileDir=My Profile\r\n"
            "ProfileDir=Second\r\n");
  // The first match in the section wins, and a byte order mark or CRLF line ends do no harm.
  // Blanks before a key are skipped, but those around the equals sign belong to key and value: "
  // Profile = x" is found as "Profile " with the value " x". Only the first equals sign splits, so
  // "a=b" survives below. Names are case-sensitive, and a missing file gives an empty value.
  EXPECT_EQ(iniValue(file, "Basic", "ProfileDir"), "My Profile");
  EXPECT_EQ(iniValue(file, "General", "ProfileDir"), "Wrong");
  EXPECT_EQ(iniValue(file, "Basic", "Profile "), " x");
  EXPECT_EQ(iniValue(file, "Basic", "profiledir"), "");
  EXPECT_EQ(iniValue(file, "Other", "ProfileDir"), "");
  EXPECT_EQ(iniValue(dir / "missing.ini", "Basic", "ProfileDir"), "");
  writeFile(file, "ProfileDir=outside\n[Basic]\nProfileDir=a=b");
  EXPECT_EQ(iniValue(file, "Basic", "ProfileDir"), "a=b");
}

TEST_F(Routes, OBSTwitchTestReadsTheCurrentProfile) {
  const auto obs = dir / "obs-studio";
  const auto service = [&](const std::string& profile, const std::string& text) {
    writeFile(obs / "basic" / "profiles" / profile / "service.json", text);
  };
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->obsTwitchTest()) << "no OBS at all";

  writeFile(obs / "global.ini", "[Basic]\nProfileDir=Global\n");
  service("Global", R"({"settings": {"service": "Twitch", "bwtest": true}, "type": "rtmp_common"})");
  EXPECT_TRUE(s->obsTwitchTest());

  // Once user.ini exists, its profile is used instead of the one in global.ini.
  writeFile(obs / "user.ini", "\xEF\xBB\xBF[Basic]\r\nProfileDir=User\r\n");
  // Member names match in any case, but the service must begin with "Twitch" spelled so, and
  // bwtest must be a real boolean, not "true" in quotes. Broken JSON, here a missing brace, and
  // null settings count as no test.
  const std::pair<std::string, bool> cases[] = {
      {R"({"settings": {"service": "Twitch", "bwtest": true}})", true},
      {R"({"Settings": {"Service": "Twitch Enhanced", "BWTest": true}})", true},
      {R"({"settings": {"service": "Twitch", "bwtest": false}})", false},
      {R"({"settings": {"service": "YouTube - RTMPS", "bwtest": true}})", false},
      {R"({"settings": {"service": "twitch", "bwtest": true}})", false},
      {R"({"settings": {"service": "Twitch", "bwtest": "true"}})", false},
      {R"({"settings": {"service": "Twitch", "bwtest": true})", false},
      {R"({"settings": null})", false},
  };
  for (const auto& [text, want] : cases) {
    service("User", text);
    EXPECT_EQ(s->obsTwitchTest(), want) << text;
  }

  // A profile name that would lead out of the profiles folder is no profile.
  writeFile(obs / "basic" / "service.json", R"({"settings": {"service": "Twitch", "bwtest": true}})");
  // Both names lead from the profiles folder to basic/service.json, which has the test switched
  // on. A false result therefore shows that the name was refused, not that no file was found.
  writeFile(obs / "user.ini", "[Basic]\nProfileDir=..\n");
  EXPECT_FALSE(s->obsTwitchTest());
  writeFile(obs / "user.ini", "[Basic]\nProfileDir=../../basic\n");
  EXPECT_FALSE(s->obsTwitchTest());
}

}  // namespace
}  // namespace lagwell::settings
