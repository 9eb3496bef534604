#include "settings/general.h"

#include <gtest/gtest.h>

#include <functional>

#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::readFile;

using GeneralOptions = StoreTest;

TEST_F(GeneralOptions, ShowDefaultsForWhatIsUnset) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(toJson(s->general()).dump(),
            fmt::format(R"({{"ram_cap_mb":768,"drive_only":false,"buffer_folder":{},)"
                        R"("window_open":false,"update_check":true,"off_mode":"cut",)"
                        R"("build_mode":"screen","rebuild_mode":"screen","speed_change_pct":7}})",
                        Json((dir / "cache" / "Lagwell" / "buffer").string()).dump()));
  EXPECT_EQ(s->offMode(), "cut");
}

TEST_F(GeneralOptions, ApplyChecksEveryFieldBeforeChangingAny) {
  struct Case {
    GeneralChange change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{.ramCapMB = 63}, "RAM limit must be between 64 MB and 16 GB"},
      {{.ramCapMB = 16385}, "RAM limit must be between 64 MB and 16 GB"},
      {{.ramCapMB = 64}, ""},
      {{.ramCapMB = 16384}, ""},
      {{.offMode = "Cut"}, "off mode must be cut, catchup or speedup"},
      {{.offMode = ""}, "off mode must be cut, catchup or speedup"},
      {{.ramCapMB = 768, .buildMode = "slow"}, "build mode must be screen or stretch"},
      {{.ramCapMB = 768, .rebuildMode = "later"}, "rebuild mode must be screen, stretch or none"},
      {{.ramCapMB = 768, .speedChangePct = 1}, "speed change must be 2 to 25 %"},
      {{.ramCapMB = 768, .speedChangePct = 26}, "speed change must be 2 to 25 %"},
      {{.ramCapMB = 768, .offMode = "speedup", .buildMode = "stretch", .speedChangePct = 25}, ""},
      {{.bufferFolder = "buffer"}, "pick a full folder path, e.g. D:\\Lagwell"},
      {{.driveOnly = true, .windowOpen = true, .offMode = "later"}, "off mode must be cut, catchup or speedup"},
      {{.ramCapMB = 1024, .driveOnly = true, .bufferFolder = "rel"}, "pick a full folder path, e.g. D:\\Lagwell"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    auto s = open();
    ASSERT_TRUE(s);
    const auto before = toJson(s->general()).dump();
    const auto st = s->applyGeneral(c.change);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(s->general().ramCapMB, *c.change.ramCapMB);
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(toJson(s->general()).dump(), before) << c.error;
    EXPECT_FALSE(std::filesystem::exists(path())) << c.error;
  }
}

TEST_F(GeneralOptions, ApplyStoresWhatIsPresent) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->applyGeneral({.ramCapMB = 2048,
                               .driveOnly = true,
                               .bufferFolder = rooted("  @/data/buffer  "),
                               .windowOpen = true,
                               .updateCheck = false,
                               .offMode = "catchup",
                               .buildMode = "stretch",
                               .rebuildMode = "none",
                               .speedChangePct = 10}));
  EXPECT_EQ(toJson(s->general()).dump(),
            rooted(R"({"ram_cap_mb":2048,"drive_only":true,"buffer_folder":"@/data/buffer",)"
                   R"("window_open":true,"update_check":false,"off_mode":"catchup",)"
                   R"("build_mode":"stretch","rebuild_mode":"none","speed_change_pct":10})"));
  EXPECT_EQ(s->rebuildMode(), "none");
  EXPECT_EQ(s->offMode(), "catchup");
  EXPECT_EQ(s->buildMode(), "stretch");
  EXPECT_EQ(s->speedChange(), 0.10);
  auto file = Json::parse(readFile(path()));
  EXPECT_EQ(file["off_mode"], "catchup");
  EXPECT_EQ(file["no_update_check"], true);

  // Only what is present changes; "cut", "screen" and an empty folder go back to the defaults.
  ASSERT_TRUE(s->applyGeneral({.bufferFolder = "", .offMode = "cut", .buildMode = "screen"}));
  const auto g = s->general();
  EXPECT_EQ(g.ramCapMB, 2048);
  EXPECT_TRUE(g.driveOnly);
  EXPECT_EQ(g.bufferFolder, (dir / "cache" / "Lagwell" / "buffer").string());
  EXPECT_EQ(g.offMode, "cut");
  file = Json::parse(readFile(path()));
  EXPECT_FALSE(file.contains("off_mode"));
  EXPECT_FALSE(file.contains("build_mode"));
  EXPECT_EQ(file["speed_change_pct"], 10);
  EXPECT_FALSE(file.contains("buffer_folder"));
}

TEST_F(GeneralOptions, DelayLengthIsKeptInWholeSeconds) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->delayLength(), Duration::zero());
  ASSERT_TRUE(s->setDelayLength(std::chrono::milliseconds(29900)));
  EXPECT_EQ(s->delayLength(), std::chrono::seconds(29));
  EXPECT_EQ(Json::parse(readFile(path()))["delay_s"], 29);

  // An unchanged value is not saved again.
  std::filesystem::remove(path());
  ASSERT_TRUE(s->setDelayLength(std::chrono::milliseconds(29001)));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(GeneralOptions, StoredValuesOutsideTheRangesAreBroughtInAndSaid) {
  const struct {
    const char* stored;
    const char* line;  // empty: taken as it is
    std::function<bool(Store&)> used;
  } cases[] = {
      {R"("delay_s": 1000000000000)",
       "settings: the stored delay_s of 1000000000000 is outside 5 to 600 seconds: 600 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(600); }},
      {R"("delay_s": 1e30)",
       "settings: the stored delay_s of 9223372036854775807 is outside 5 to 600 seconds: 600 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(600); }},
      {R"("delay_s": 100000000000000000000)",
       "settings: the stored delay_s of 9223372036854775807 is outside 5 to 600 seconds: 600 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(600); }},
      {R"("delay_s": -1e30)",
       "settings: the stored delay_s of -9223372036854775808 is outside 5 to 600 seconds: 5 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(5); }},
      {R"("delay_s": 45.0)", "", [](Store& s) { return s.delayLength() == std::chrono::seconds(45); }},
      {R"("ram_cap_mb": 1e12)",
       "settings: the stored ram_cap_mb of 1000000000000 is outside 64 to 16384 MB: 16384 is used",
       [](Store& s) { return s.general().ramCapMB == 16384; }},
      {R"("delay_s": 2)", "settings: the stored delay_s of 2 is outside 5 to 600 seconds: 5 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(5); }},
      {R"("delay_s": -30)", "settings: the stored delay_s of -30 is outside 5 to 600 seconds: 5 is used",
       [](Store& s) { return s.delayLength() == std::chrono::seconds(5); }},
      {R"("delay_s": 600)", "", [](Store& s) { return s.delayLength() == std::chrono::seconds(600); }},
      {R"("ram_cap_mb": 1)", "settings: the stored ram_cap_mb of 1 is outside 64 to 16384 MB: 64 is used",
       [](Store& s) { return s.general().ramCapMB == 64; }},
      {R"("ram_cap_mb": 99999999)",
       "settings: the stored ram_cap_mb of 99999999 is outside 64 to 16384 MB: 16384 is used",
       [](Store& s) { return s.general().ramCapMB == 16384; }},
      {R"("off_mode": "later")", "settings: the stored off_mode \"later\" is not cut, catchup or speedup: cut is used",
       [](Store& s) { return s.offMode() == "cut"; }},
      {R"("off_mode": "speedup")", "", [](Store& s) { return s.offMode() == "speedup"; }},
      {R"("build_mode": "slate")",
       "settings: the stored build_mode \"slate\" is neither screen nor stretch: screen is used",
       [](Store& s) { return s.buildMode() == "screen"; }},
      {R"("rebuild_mode": "fast")",
       "settings: the stored rebuild_mode \"fast\" is not screen, stretch or none: screen is used",
       [](Store& s) { return s.rebuildMode() == "screen"; }},
      {R"("speed_change_pct": 40)", "settings: the stored speed_change_pct of 40 is outside 2 to 25 %: 25 is used",
       [](Store& s) { return s.speedChange() == 0.25; }},
      {R"("buffer_folder": "buffer")",
       "settings: the stored buffer_folder \"buffer\" is not a full folder path: the default folder is used",
       [&](Store& s) { return s.general().bufferFolder == (dir / "cache" / "Lagwell" / "buffer").string(); }},
  };
  for (const auto& c : cases) {
    lagwell::testing::writeFile(path(), std::string(R"({"v": 2, )") + c.stored + "}");
    lagwell::testing::LogCapture log;
    auto s = open();
    ASSERT_TRUE(s) << c.stored;
    EXPECT_TRUE(c.used(*s)) << c.stored;
    EXPECT_EQ(log.lines(), *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.stored;
  }
}

TEST_F(GeneralOptions, SkippedVersion) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->skippedVersion(), "");
  ASSERT_TRUE(s->skipVersion("1.4.0"));
  EXPECT_EQ(s->skippedVersion(), "1.4.0");
  EXPECT_EQ(Json::parse(readFile(path()))["skipped_version"], "1.4.0");
  ASSERT_TRUE(s->skipVersion(""));
  EXPECT_FALSE(Json::parse(readFile(path())).contains("skipped_version"));
}

TEST(GeneralChangeBody, DecodesPresentFieldsOnly) {
  GeneralChange c;
  ASSERT_TRUE(fromJson(Json::parse(R"({"RAM_CAP_MB": 512, "drive_only": null, "off_mode": "cut", "x": 1})"), c));
  EXPECT_EQ(c.ramCapMB, std::optional<int64_t>(512));
  EXPECT_FALSE(c.driveOnly);
  EXPECT_EQ(c.offMode, std::optional<std::string>("cut"));
  EXPECT_TRUE(c.storageChange());

  GeneralChange window;
  ASSERT_TRUE(fromJson(Json::parse(R"({"window_open": true, "update_check": false})"), window));
  EXPECT_FALSE(window.storageChange());

  for (const char* bad : {R"({"ram_cap_mb": "512"})", R"({"ram_cap_mb": 1.5})", R"({"drive_only": 1})", R"("x")"}) {
    GeneralChange g;
    EXPECT_FALSE(fromJson(Json::parse(bad), g).ok()) << bad;
  }
}

}  // namespace
}  // namespace lagwell::settings
