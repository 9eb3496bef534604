#include "update/rollback.h"

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/file.h"
#include "support/support.h"
#include "update/pending.h"

namespace lagwell::update {
namespace {

namespace fs = std::filesystem;

// The program's copies beside it, as the system names them ("lagwell.old",
// "lagwell.old.exe" on Windows).
std::string beside(const std::string& what) { return "lagwell." + what + std::string(platform::kExecutableSuffix); }

class Rollback : public ::testing::Test {
 protected:
  Rollback() {
    testing::writeFile(exe, "new program");
    testing::writeFile(dir / beside("old"), "old program");
    fs::create_directories(settings);
    testing::writeFile(settings / "settings.json", R"({"changed": "by the new version"})");
    testing::writeFile(settings / "settings.backup-update-2026-12-15-120000.json", R"({"as": "before"})");
  }
  // The record holds its paths as UTF-8.
  Pending record(int64_t starts) {
    return {"0.1.1", "0.1.0", utf8FromPath(settings / "settings.json"),
            utf8FromPath(settings / "settings.backup-update-2026-12-15-120000.json"), starts};
  }
  bool run(bool updated) {
    return rollbackIfBroken(RollbackHost{.version = "0.1.1",
                                         .places = places,
                                         .executable = [this]() -> Result<fs::path> { return exe; },
                                         .restart = [this](const fs::path& p) -> Status {
                                           restarts++;
                                           EXPECT_EQ(p, exe);
                                           return {};
                                         }},
                            updated);
  }

  testing::TempDir dir;
  const fs::path exe = dir / ("lagwell" + std::string(platform::kExecutableSuffix));
  // A user's folder may have any letters in its name.
  const fs::path settings = dir.path() / pathFromUtf8("Paramètres");
  Places places{dir / "cache" / "update"};
  int restarts = 0;
};

TEST_F(Rollback, CountsStartsUntilTheSecondPlainOne) {
  EXPECT_FALSE(run(false));  // no record
  EXPECT_FALSE(fs::exists(places.pending()));

  ASSERT_TRUE(writePending(places.pending(), record(0)));
  if (auto mode = testing::modeBits(places.pending())) {
    EXPECT_EQ(*mode, 0600u);
  }
  EXPECT_FALSE(run(true));  // the start from the hand-over
  EXPECT_EQ(readPending(places.pending())->starts, 1);
  EXPECT_FALSE(run(true));  // a hand-over start never rolls back
  EXPECT_EQ(readPending(places.pending())->starts, 2);

  ASSERT_TRUE(writePending(places.pending(), record(0)));
  EXPECT_FALSE(run(false));
  EXPECT_EQ(readPending(places.pending())->starts, 1);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(testing::readFile(exe), "new program");
}

TEST_F(Rollback, PutsThePreviousVersionBack) {
  testing::LogCapture log;
  ASSERT_TRUE(writePending(places.pending(), record(1)));
  EXPECT_TRUE(run(false));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_EQ(testing::readFile(dir / beside("failed")), "new program");
  EXPECT_FALSE(fs::exists(dir / beside("old")));
  EXPECT_EQ(testing::readFile(settings / "settings.json"), R"({"as": "before"})");
  EXPECT_FALSE(fs::exists(places.pending()));
  EXPECT_TRUE(log.contains("update: 0.1.1 stopped after taking over, back to 0.1.0"));

  // The previous version learns it once.
  EXPECT_EQ(takeRolledBack(places), "0.1.1");
  EXPECT_EQ(takeRolledBack(places), std::nullopt);
}

TEST_F(Rollback, LeavesAloneWhatItCantRollBack) {
  const struct {
    const char* name;
    std::string pending;  // the record's text
    bool withOld;
    bool recordStays;
  } cases[] = {
      {"another version's record", R"({"version": "0.2.0", "previous": "0.1.1", "starts": 1})", true, false},
      {"a record that doesn't parse", "{", true, false},
      {"no previous executable", R"({"version": "0.1.1", "previous": "0.1.0", "starts": 1})", false, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(places.folder);
    testing::writeFile(places.pending(), c.pending);
    if (!c.withOld) fs::remove(dir / beside("old"));
    EXPECT_FALSE(run(false)) << c.name;
    EXPECT_EQ(fs::exists(places.pending()), c.recordStays) << c.name;
    EXPECT_EQ(testing::readFile(exe), "new program") << c.name;
    EXPECT_EQ(restarts, 0) << c.name;
  }
}

}  // namespace
}  // namespace lagwell::update
