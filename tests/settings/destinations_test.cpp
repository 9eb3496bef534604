#include "settings/destinations.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::readFile;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Slug, KeepsLettersAndDigitsAndJoinsTheRestWithHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"  High Quality!! ", "high-quality"},
      {"!!!", ""},
      {"", ""},
      {"a--b", "a-b"},
      {"-x-", "x"},
      {"Kamera für Shorts", "kamera-f-r-shorts"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lowers to k
      {"\xC2\xA0"
       "Cam 2\xE3\x80\x80",
       "cam-2"},  // no-break and ideographic spaces are trimmed
      {"Über", "ber"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(slug(label), want) << label;
}

TEST(EncoderName, FollowsThePattern) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"0-9", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"-a", false},
      {"A", false},
      {"", false},
      {"a_b", false},
      {"a-", true},
      {"main 2", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(encoderName(name), ok) << name;
}

TEST(ServerCheck, TakesRtmpAndRtmpsWithAHost) {
  const std::pair<std::string, bool> cases[] = {
      {"rtmp://host/app", true},
      {"RTMPS://host:443/app?x=1", true},
      {"rtmp://[::1]:1935/app", true},
      {"rtmp://user:pw@host/app", true},
      {"rtmp://host", true},
      {"http://host/app", false},
      {"rtmp:///app", false},
      {"rtmp:host/app", false},
      {"host/app", false},
      {"rtmp://ho st/app", false},
      {"rtmp://host:99999/app", false},
      {"rtmp://host:12a/app", false},
      {"rtmp://host/a%zz", false},
      {"rtmp://host/app\n", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto st = checkServer(text);
    EXPECT_EQ(st.ok(), ok) << text;
    if (!st) {
      EXPECT_EQ(st.error().message(), "server must look like rtmp://host/app or rtmps://host/app");
    }
  }
}

using Destinations = StoreTest;

TEST_F(Destinations, AddEncoderChecksTheName) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::pair<std::string, std::string> refused[] = {
      {"!!!", "give the encoder a name with letters or numbers, e.g. \"high quality\""},
      {std::string(33, 'x'), "give the encoder a name with letters or numbers, e.g. \"high quality\""},
      {" Main ", "there is already an encoder called \"main\""},
  };
  for (const auto& [label, message] : refused) {
    auto e = s->addEncoder(label);
    ASSERT_FALSE(e.ok()) << label;
    EXPECT_EQ(e.error().message(), message);
  }
  EXPECT_FALSE(std::filesystem::exists(path()));

  // 50 characters, most of them three bytes long: the label keeps 40 characters.
  const std::string label = "Kamera f\xC3\xBCr " + repeat("\xE2\x80\xA6", 39);
  auto e = s->addEncoder("  " + label + "  ");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->name, "kamera-f-r");
  EXPECT_EQ(e->label, "Kamera f\xC3\xBCr " + repeat("\xE2\x80\xA6", 29));
  EXPECT_FALSE(e->enhanced || e->vertical);
  EXPECT_TRUE(s->hasEncoder("kamera-f-r"));
  EXPECT_FALSE(s->hasEncoder("Kamera-f-r"));
  EXPECT_NE(readFile(path()).find("\"label\": \"Kamera f\xC3\xBCr "), std::string::npos);
}

TEST_F(Destinations, VerticalPicturesKeepTheirEncoderVertical) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->setEncoder("ghost", true, true).error().message(), "no encoder \"ghost\"");
  ASSERT_TRUE(s->setEncoder("main", false, true));
  EXPECT_FALSE(s->encoders()[0].vertical) << "vertical only together with enhanced";
  ASSERT_TRUE(s->setEncoder("main", true, true));
  add(*s, dest("youtube", "main", "", "", "vertical"));
  for (auto [enhanced, vertical] : {std::pair{false, true}, {true, false}, {false, false}}) {
    auto st = s->setEncoder("main", enhanced, vertical);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "YouTube still takes the vertical video: wire it to another source first");
  }
  EXPECT_TRUE(s->encoders()[0].vertical);
}

TEST_F(Destinations, RemoveEncoderRefusesWhileADestinationTakesIt) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("a").ok());
  ASSERT_TRUE(s->addEncoder("b").ok());
  add(*s, dest("twitch", "a"));
  add(*s, dest("kick", "a"));
  EXPECT_EQ(s->removeEncoder("a").error().message(),
            "Twitch still takes this encoder: wire it to another source or remove it first");
  EXPECT_EQ(s->removeEncoder("ghost").error().message(), "no encoder \"ghost\"");
  ASSERT_TRUE(s->setSeen("main", {SeenTrack{.track = 0, .codec = "h264"}}));
  ASSERT_TRUE(s->removeEncoder("main"));
  std::vector<std::string> left;
  for (const auto& e : s->encoders()) left.push_back(e.name);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->seen().count("main"), 1u) << "what OBS sent stays";
}

TEST_F(Destinations, AddDestinationRefusals) {
  struct Case {
    const char* name;
    std::function<void(Store&, FakeKeys&)> setup;
    NewDestination nd;
    std::string message;
  };
  const auto none = [](Store&, FakeKeys&) {};
  const Case cases[] = {
      {"platform", none, dest("facebook"), "unknown platform \"facebook\""},
      {"folder",
       none,
       {.platform = "record", .source = {"main"}, .record = Record{.folder = "rel/dir"}},
       "pick a full folder path, e.g. D:\\Recordings"},
      {"format",
       none,
       {.platform = "record", .source = {"main"}, .record = Record{.format = "avi"}},
       "unknown recording format \"avi\""},
      {"scheme", none, dest("custom", "main", "k", "http://host/app"),
       "server must look like rtmp://host/app or rtmps://host/app"},
      {"host", none, dest("custom", "main", "k", "rtmp:///app"),
       "server must look like rtmp://host/app or rtmps://host/app"},
      {"encoder", none, dest("twitch", "ghost"), "no encoder \"ghost\""},
      {"vertical", none, dest("youtube", "main", "", "", "vertical"), "main has no vertical canvas"},
      {"picture", none, dest("youtube", "main", "", "", "square"), "unknown picture \"square\""},
      {"encrypt", [](Store&, FakeKeys& k) { k.failProtect = true; }, dest("twitch", "main", "live_1"),
       "can't encrypt the key: protect failed"},
      {"keyless twitch twice", [](Store& s, FakeKeys&) { ASSERT_TRUE(s.addDestination(dest("twitch")).ok()); },
       dest("twitch"), "Twitch already sends there with this stream key: a platform takes one stream per key"},
      {"youtube and shorts share a key",
       [](Store& s, FakeKeys&) { ASSERT_TRUE(s.addDestination(dest("youtube", "main", "k1")).ok()); },
       dest("shorts", "main", " k1 "),
       "YouTube already sends there with this stream key: a platform takes one stream per key"},
      {"same server and key",
       [](Store& s, FakeKeys&) {
         ASSERT_TRUE(s.addDestination(dest("custom", "main", "k", "rtmp://a.example/app/")).ok());
         ASSERT_TRUE(s.addDestination(dest("custom", "main", "k", "rtmp://b.example/app")).ok());
       },
       dest("kick", "main", "k", "rtmp://b.example/app//"),
       "Other server 2 already sends there with this stream key: a platform takes one stream per key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto keys = std::make_shared<FakeKeys>();
    auto o = options();
    o.keys = keys;
    const auto file = dir / std::to_string(n++) / "settings.json";
    auto s = Store::open(file, o);
    ASSERT_TRUE(s.ok());
    c.setup(**s, *keys);
    const auto before = (*s)->destinations().size();
    const auto text = readFile(file);
    auto id = (*s)->addDestination(c.nd);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().message(), c.message) << c.name;
    EXPECT_EQ((*s)->destinations().size(), before) << c.name;
    EXPECT_EQ(readFile(file), text) << c.name;
  }
}

TEST_F(Destinations, KeylessDestinationsOnDifferentPlatformsShareAnEncoder) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(add(*s, dest("twitch")), "twitch");
  EXPECT_EQ(add(*s, dest("youtube")), "youtube");
  EXPECT_EQ(add(*s, dest("custom", "main", "", "rtmp://live.twitch.tv/app")), "custom");
}

TEST_F(Destinations, RecordingsTakeNoServerOrKey) {
  auto s = open();
  ASSERT_TRUE(s);
  NewDestination nd{.platform = "record",
                    .source = {"main"},
                    .server = "rtmp://host/app",
                    .key = "secret",
                    .manual = false,
                    .record = Record{.folder = rooted("  @/rec  "), .includeDelay = true}};
  EXPECT_EQ(add(*s, nd), "record");
  const auto v = s->destinations().at(0);
  EXPECT_EQ(v.server, "");
  EXPECT_FALSE(v.hasKey);
  EXPECT_FALSE(v.manual);
  ASSERT_TRUE(v.record);
  EXPECT_EQ(v.record->folder, rooted("@/rec"));
  EXPECT_EQ(v.record->format, "mp4");
  EXPECT_TRUE(v.record->includeDelay);
  EXPECT_FALSE(v.obsKey || v.needsKey);
  EXPECT_EQ(toJson(v).dump(),
            rooted(R"({"id":"record","platform":"record","name":"Record to file","source":{"encoder":"main"},)"
                   R"("server":"","default_server":"","has_key":false,"record":{"folder":"@/rec",)"
                   R"("include_delay":true,"format":"mp4"}})"));
}

TEST_F(Destinations, IdsAndTitlesFollowThePlatform) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("Second").ok());
  auto first = dest("twitch");
  EXPECT_TRUE(first.manual == std::nullopt);
  EXPECT_EQ(add(*s, first), "twitch");
  EXPECT_EQ(add(*s, dest("twitch", "second")), "twitch-2");
  EXPECT_EQ(add(*s, dest("twitch", "main", "own")), "twitch-3");
  std::vector<std::string> titles;
  for (const auto& v : s->destinations()) titles.push_back(v.name);
  EXPECT_EQ(titles, (std::vector<std::string>{"Twitch 1", "Twitch 2", "Twitch 3"}));
  EXPECT_TRUE(s->destinations()[0].manual) << "a new destination is manual unless told otherwise";

  ASSERT_TRUE(s->removeDestination("twitch"));
  ASSERT_TRUE(s->removeDestination("twitch-3"));
  EXPECT_EQ(s->removeDestination("twitch").error().message(), "no destination \"twitch\"");
  ASSERT_EQ(s->destinations().size(), 1u);
  EXPECT_EQ(s->destinations()[0].id, "twitch-2");
  EXPECT_EQ(s->destinations()[0].name, "Twitch");
  EXPECT_EQ(add(*s, dest("twitch")), "twitch");
}

TEST_F(Destinations, EditChangesOnlyWhatIsPresent) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("custom", "main", "k1", "rtmp://a.example/app"));
  add(*s, dest("custom", "main", "k2", "rtmp://b.example/app"));
  add(*s, NewDestination{.platform = "record", .source = {"main"}});

  ASSERT_TRUE(s->editDestination({.id = "custom", .manual = false}));
  auto v = s->destinations()[0];
  EXPECT_TRUE(v.hasKey);
  EXPECT_EQ(v.server, "rtmp://a.example/app");
  EXPECT_FALSE(v.manual);

  ASSERT_TRUE(s->editDestination({.id = "custom", .server = " rtmp://c.example/app ", .key = " k3 "}));
  EXPECT_EQ(*s->key("custom"), "k3");
  EXPECT_EQ(s->destinations()[0].server, "rtmp://c.example/app");
  ASSERT_TRUE(s->editDestination({.id = "custom", .server = "", .key = ""}));
  EXPECT_EQ(*s->key("custom"), "");
  EXPECT_EQ(s->destinations()[0].server, "");

  struct Refusal {
    DestinationChange change;
    std::string message;
  };
  const Refusal refused[] = {
      {{.id = "ghost"}, "no destination \"ghost\""},
      {{.id = "custom", .server = "udp://x"}, "server must look like rtmp://host/app or rtmps://host/app"},
      {{.id = "custom-2", .server = "rtmp://a.example/app", .key = "k1"}, ""},  // fine: custom has no key now
      {{.id = "custom", .server = "rtmp://a.example/app/", .key = "k1"},
       "Other server 2 already sends there with this stream key: a platform takes one stream per key"},
      {{.id = "record", .record = Record{.folder = "here"}}, "pick a full folder path, e.g. D:\\Recordings"},
      {{.id = "record", .record = Record{.format = "webm"}}, "unknown recording format \"webm\""},
  };
  for (const auto& r : refused) {
    auto st = s->editDestination(r.change);
    if (r.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << r.message;
      EXPECT_EQ(st.error().message(), r.message);
    }
  }

  ASSERT_TRUE(s->editDestination(
      {.id = "record", .server = "rtmp://x/app", .key = "k", .record = Record{.folder = rooted(" @/r ")}}));
  const auto rec = s->destinations()[2];
  EXPECT_EQ(rec.server, "");
  EXPECT_FALSE(rec.hasKey);
  EXPECT_EQ(rec.record->folder, rooted("@/r"));
  EXPECT_EQ(rec.record->format, "") << "an edit keeps an empty format empty";

  ASSERT_TRUE(s->editDestination({.id = "custom", .record = Record{.folder = "/ignored"}}));
  EXPECT_FALSE(s->destinations()[0].record);
}

TEST_F(Destinations, SetSourceRewiresAndReportsThePreviousEncoder) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("Tall").ok());
  ASSERT_TRUE(s->setEncoder("tall", true, true));
  add(*s, dest("twitch"));
  add(*s, dest("twitch", "tall"));
  auto prev = s->setSource("twitch-2", {.encoder = "tall", .pick = "vertical"});
  ASSERT_TRUE(prev.ok()) << prev.error().message();
  EXPECT_EQ(*prev, "tall");
  EXPECT_EQ(s->destinations()[1].source.pick, "vertical");

  const std::pair<std::pair<std::string, Source>, std::string> refused[] = {
      {{"ghost", {"main"}}, "no destination \"ghost\""},
      {{"twitch", {"nope"}}, "no encoder \"nope\""},
      {{"twitch", {"main", "vertical"}}, "main has no vertical canvas"},
      {{"twitch-2", {"main"}},
       "Twitch 1 already sends there with this stream key: a platform takes one stream per key"},
  };
  for (const auto& [args, message] : refused) {
    auto r = s->setSource(args.first, args.second);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(s->destinations()[1].source.encoder, "tall");
}

TEST_F(Destinations, KeyRevealsTheOwnKey) {
  auto s = open();
  ASSERT_TRUE(s);
  add(*s, dest("twitch", "main", "live_abc"));
  add(*s, dest("youtube"));
  EXPECT_EQ(*s->key("twitch"), "live_abc");
  EXPECT_EQ(*s->key("youtube"), "");
  EXPECT_EQ(s->key("kick").error().message(), "no destination \"kick\"");
}

TEST_F(Destinations, OBSKeyGoesToOneKeylessDestination) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("Plain").ok());
  ASSERT_TRUE(s->setEncoder("main", true, false));
  add(*s, dest("youtube"));
  add(*s, dest("twitch"));
  add(*s, dest("kick", "main", "own"));
  add(*s, NewDestination{.platform = "record", .source = {"main"}});
  add(*s, dest("custom", "plain", "", "rtmp://a.example/app"));
  add(*s, dest("twitch", "plain", "", "rtmp://b.example/app"));

  struct Case {
    std::string encoder, key, owner;
  };
  const Case cases[] = {
      {"main", "live_123", "twitch"},
      {"main", "abc?clientConfigId=1", "twitch"},
      {"main", "xyz-youtube", "youtube"},
      {"main", "", "twitch"},  // enhanced: taken as Twitch
      {"plain", "", "custom"},
      {"plain", "live_123", "twitch-2"},
      {"plain", "other", "custom"},
      {"ghost", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StorePeer::obsKeyOwner(*s, c.encoder, c.key), c.owner) << c.encoder << " " << c.key;

  ASSERT_TRUE(s->removeDestination("youtube"));
  EXPECT_EQ(StorePeer::obsKeyOwner(*s, "main", "other"), "twitch") << "with no match the first candidate owns it";
}

TEST_F(Destinations, ViewsShowWhoGetsTheOBSKey) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setEncoder("main", true, false));
  add(*s, dest("twitch"));
  add(*s, dest("youtube"));
  auto views = s->destinations();
  EXPECT_EQ(toJson(views[0]).dump(),
            R"({"id":"twitch","platform":"twitch","name":"Twitch","source":{"encoder":"main"},"server":"",)"
            R"("default_server":"rtmp://live.twitch.tv/app","has_key":false,"manual":true,"obs_key":true})");
  EXPECT_TRUE(views[1].needsKey);
  EXPECT_FALSE(views[1].obsKey);

  // Once OBS sent a key that is not Twitch's, it goes to YouTube.
  (void)s->destinationsOn("main", "yt-key");
  views = s->destinations();
  EXPECT_TRUE(views[0].needsKey);
  EXPECT_TRUE(views[1].obsKey);
  // An empty key notes nothing.
  (void)s->destinationsOn("main", "");
  EXPECT_TRUE(s->destinations()[1].obsKey);
  (void)s->destinationsOn("main", "live_1");
  EXPECT_TRUE(s->destinations()[0].obsKey);
}

TEST(DestinationBodies, DecodeAbsentNullAndEmptyApart) {
  DestinationChange c;
  ASSERT_TRUE(fromJson(Json::parse(R"({"ID": "x", "server": null, "key": "", "record": {"format": "mkv"}})"), c));
  EXPECT_EQ(c.id, "x");
  EXPECT_FALSE(c.server);
  EXPECT_EQ(c.key, std::optional<std::string>(""));
  EXPECT_FALSE(c.manual);
  ASSERT_TRUE(c.record);
  EXPECT_EQ(c.record->format, "mkv");

  NewDestination nd;
  ASSERT_TRUE(fromJson(Json::parse(R"({"platform": "kick", "source": {"encoder": "main", "pick": "vertical"},
                                      "manual": false, "extra": 1})"),
                       nd));
  EXPECT_EQ(nd.platform, "kick");
  EXPECT_EQ(nd.source.pick, "vertical");
  EXPECT_EQ(nd.manual, std::optional<bool>(false));
  EXPECT_FALSE(nd.record);

  for (const char* bad :
       {R"({"manual": "yes"})", R"({"source": "main"})", R"({"record": []})", R"([1])", R"({"key": 5})"}) {
    NewDestination n;
    DestinationChange d;
    EXPECT_FALSE(fromJson(Json::parse(bad), n).ok() && fromJson(Json::parse(bad), d).ok()) << bad;
  }
}

}  // namespace
}  // namespace lagwell::settings
