#include "settings/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "store_fixture.h"
#include "support/support.h"

namespace lagwell::settings {
namespace {

using lagwell::testing::readFile;
using lagwell::testing::writeFile;

std::vector<std::string> names(const std::vector<Encoder>& encoders) {
  std::vector<std::string> out;
  for (const auto& e : encoders) out.push_back(e.name);
  return out;
}

using Settings = StoreTest;

TEST_F(Settings, MissingFileGivesTheDefaultsAndWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(names(s->encoders()), std::vector<std::string>{"main"});
  EXPECT_TRUE(s->destinations().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(s->path(), path());

  ASSERT_TRUE(s->save());
  EXPECT_EQ(readFile(path()),
            "{\n  \"v\": 2,\n  \"encoders\": [\n    {\n      \"name\": \"main\"\n    }\n  ],\n"
            "  \"destinations\": null\n}");
  if (auto mode = testing::modeBits(path())) {
    EXPECT_EQ(*mode, 0600u);
  }
  if (auto mode = testing::modeBits(path().parent_path())) {
    EXPECT_EQ(*mode, 0700u);
  }
}

TEST_F(Settings, ReadsTheCurrentLayout) {
  struct Case {
    const char* text;
    std::vector<std::string> encoders;
  };
  const Case cases[] = {
      {R"({"v": 2})", {"main"}},
      {R"({"v": 2, "encoders": []})", {}},
      {R"({"v": 2, "encoders": null})", {}},
      {R"({"V": 3, "Encoders": [{"NAME": "a"}, {"name": "b", "unknown": 1}], "other": true})", {"a", "b"}},
  };
  for (const auto& c : cases) {
    writeFile(path(), c.text);
    auto s = open();
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(names(s->encoders()), c.encoders) << c.text;
    EXPECT_EQ(readFile(path()), c.text) << "opening must not write";
  }
}

TEST_F(Settings, WritesKeysInOrderAndOnlyWhenSet) {
  const std::string text = rooted(R"({
  "v": 2,
  "encoders": [
    {
      "name": "main",
      "label": "Main",
      "enhanced": true,
      "vertical": true
    }
  ],
  "destinations": [
    {
      "id": "youtube",
      "platform": "youtube",
      "source": {
        "encoder": "main",
        "pick": "vertical"
      },
      "server": "rtmp://example.com/app",
      "manual": true
    },
    {
      "id": "record",
      "platform": "record",
      "source": {
        "encoder": "main"
      },
      "record": {
        "folder": "@/rec",
        "include_delay": true,
        "format": "mkv"
      }
    }
  ],
  "ram_cap_mb": 1024,
  "drive_only": true,
  "buffer_folder": "@/buf",
  "window_open": true,
  "delay_s": 45,
  "seen": {
    "main": {
      "at": "2026-12-15T03:53:58Z",
      "tracks": [
        {
          "track": 0,
          "codec": "h264",
          "width": 1920,
          "height": 1080
        },
        {
          "track": 1,
          "codec": "hevc"
        }
      ]
    }
  },
  "no_update_check": true,
  "skipped_version": "1.2.3",
  "off_mode": "catchup"
})");
  writeFile(path(), text);
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->save());
  EXPECT_EQ(readFile(path()), text);
}

TEST_F(Settings, EmptiedListsStayEmptyAcrossStarts) {
  writeFile(path(), R"({"v": 2, "destinations": []})");
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->removeEncoder("main"));
  }
  const auto text = readFile(path());
  EXPECT_NE(text.find("\"encoders\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"destinations\": []"), std::string::npos) << text;
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->encoders().empty());
}

TEST_F(Settings, DamagedFilesStopTheStartAndStayUntouched) {
  const char* cases[] = {
      "{",
      R"({"v": 2} {"v": 2})",
      R"({"v": "2"})",
      R"({"v": 2.5})",
      "[1]",
      R"({"v": 2, "encoders": {"name": "main"}})",
      R"({"v": 2, "destinations": [{"id": 7}]})",
      R"({"v": 2, "ram_cap_mb": "768"})",
      R"({"v": 2, "seen": []})",
      R"({"platforms": []})",
      R"({"extra_routes": [{"track": "1"}]})",
  };
  for (const char* text : cases) {
    writeFile(path(), text);
    auto s = Store::open(path(), options());
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message().rfind("settings file " + path().string() + " is damaged: json", 0), 0u)
        << s.error().message();
    EXPECT_NE(s.error().cause(), nullptr);
    EXPECT_EQ(readFile(path()), text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 1) << text;
  }
}

TEST_F(Settings, ReadErrorsOtherThanAMissingFileAreReturned) {
  std::filesystem::create_directories(path());
  auto s = Store::open(path(), options());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("damaged"), std::string::npos);
  EXPECT_FALSE(s.error().is(kDamaged));
}

TEST_F(Settings, ADamagedFileNamesTheNewestBackupThatCanBeRestored) {
  writeFile(path(), "{");
  auto s = Store::open(path(), options());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kDamaged));

  const auto folder = path().parent_path();
  const auto now = std::filesystem::file_time_type::clock::now();
  const struct {
    const char* name;
    const char* text;
    int hoursOld;
  } backups[] = {
      {"settings.backup-2026-01-01-100000.json", R"({"v": 2})", 4},
      {"settings.backup-migrate-2026-01-02-100000.json", R"({"platforms_shown": ["twitch"]})", 3},  // the older layout
      {"settings.backup-update-2026-01-03-100000.json", "{", 2},                                    // damaged too
      {"settings-test.backup-2026-01-04-100000.json", R"({"v": 2})", 1},                            // another file's
      {"settings.json.tmp", R"({"v": 2})", 0},
  };
  for (const auto& b : backups) {
    writeFile(folder / b.name, b.text);
    std::filesystem::last_write_time(folder / b.name, now - std::chrono::hours(b.hoursOld));
  }
  const auto restore = [&](const char* name) {
    return "The newest backup that can be restored is " + (folder / name).string() +
           ": copy it over settings.json and start Lagwell again (or move settings.json aside to start with default "
           "settings).";
  };
  EXPECT_EQ(damagedHint(path()), restore("settings.backup-migrate-2026-01-02-100000.json"));
  std::filesystem::remove(folder / "settings.backup-migrate-2026-01-02-100000.json");
  EXPECT_EQ(damagedHint(path()), restore("settings.backup-2026-01-01-100000.json"));
  std::filesystem::remove(folder / "settings.backup-2026-01-01-100000.json");
  EXPECT_EQ(damagedHint(path()), "No backup of it can be restored: move " + path().string() +
                                     " aside and Lagwell starts with default settings.");
}

TEST_F(Settings, SaveFailingAtTheRenameKeepsTheOldFile) {
  writeFile(path(), R"({"v": 2})");
  auto o = options();
  o.rename = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  auto s = open(o);
  ASSERT_TRUE(s);
  auto added = s->addEncoder("Second");
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message().find("rename"), std::string::npos);
  EXPECT_EQ(readFile(path()), R"({"v": 2})");
  EXPECT_NE(readFile(path().string() + ".tmp").find("second"), std::string::npos);
  // The change stays in memory; the next save that works writes it.
  EXPECT_EQ(names(s->encoders()), (std::vector<std::string>{"main", "second"}));
}

TEST_F(Settings, ResetMovesTheFileAsideAndStartsOver) {
  auto s = open();
  ASSERT_TRUE(s);
  auto none = s->reset();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(s->addEncoder("Other").ok());
  ASSERT_TRUE(s->setDelayLength(std::chrono::seconds(45)));
  const std::string before = readFile(path());
  auto backup = s->reset();
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(*backup, path().parent_path() / "settings.backup-2026-12-15-035358.json");
  EXPECT_EQ(readFile(*backup), before);
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(names(s->encoders()), std::vector<std::string>{"main"});
  EXPECT_EQ(s->delayLength(), Duration::zero());

  ASSERT_TRUE(s->save());
  EXPECT_EQ(readFile(path()).find("other"), std::string::npos);
}

TEST_F(Settings, ResetThatCannotMoveTheFileChangesNothing) {
  auto o = options();
  o.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (to.filename().string().find(".backup-") != std::string::npos) {
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  };
  auto s = open(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->addEncoder("Other").ok());
  auto r = s->reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("can't move the settings aside: rename ", 0), 0u) << r.error().message();
  EXPECT_TRUE(r.error().is(std::errc::permission_denied));
  EXPECT_EQ(names(s->encoders()), (std::vector<std::string>{"main", "other"}));
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST(StreamKeys, SealAndRevealThroughBase64) {
  FakeKeys keys;
  for (const std::string key : {"", "a", "ab", "abc", "live_123?bandwidthtest=true"}) {
    auto sealed = encrypt(keys, key);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size() % 4, 0u);
    EXPECT_EQ(sealed->find(key.empty() ? "\x01" : key), std::string::npos);
    auto back = reveal(keys, *sealed);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, key);
  }
  EXPECT_EQ(*encrypt(keys, "ab"), "c2VhbGVkOmFi");
  EXPECT_EQ(*encrypt(keys, "a"), "c2VhbGVkOmE=");
  EXPECT_EQ(*reveal(keys, "c2VhbGVkOmE=\r\n"), "a");

  for (const char* bad : {"c2VhbGVkOmE", "c2VhbGVkOm=E", "c2VhbGVkO===", "c2Vh*GVkOmE=", "=2VhbGVkOmE"}) {
    auto r = reveal(keys, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("illegal base64 data at input byte ", 0), 0u) << r.error().message();
  }

  keys.failUnprotect = true;
  auto r = reveal(keys, "c2VhbGVkOmE=");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "can't read the saved key (saved by another user?): not sealed for this user");
  keys.failProtect = true;
  auto e = encrypt(keys, "secret");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "can't encrypt the key: protect failed");
}

// A settings file from another user or another system: its own keys can't be
// read, and the rest of it can.
TEST_F(Settings, KeysSealedElsewhereAreRefusedTheRestKept) {
  auto o = options();
  o.keys = nullptr;  // this system's protector
  {
    auto s = open(o);
    ASSERT_TRUE(s);
    add(*s, dest("twitch", "main", "live_secret_key"));
  }
  auto file = nlohmann::json::parse(readFile(path()));
  auto& sealed = file["destinations"][0]["key_dpapi"];
  ASSERT_TRUE(sealed.is_string());
  // The other system's form: a version byte, the nonce, cipher text and tag.
  sealed = encodeBase64("\x01" + std::string(12, 'n') + "live_other_key" + std::string(16, 't'));
  writeFile(path(), file.dump(2));

  auto s = open(o);
  ASSERT_TRUE(s);
  auto key = s->key("twitch");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message().rfind("can't read the saved key (saved by another user?): ", 0), 0u);
  ASSERT_EQ(s->destinationsOn("main", "").size(), 1u);
  EXPECT_FALSE(s->destURL("twitch", "").ok());
  EXPECT_EQ(s->destinations().size(), 1u);
}

TEST_F(Settings, DefaultFoldersComeFromTheOptions) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->defaultFolder(), dir / "cache" / "Lagwell" / "buffer");
  EXPECT_EQ(s->defaultRecordFolder(), dir / "videos" / "Lagwell");
}

}  // namespace
}  // namespace lagwell::settings
