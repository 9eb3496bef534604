#include "app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_fixture.h"

namespace lagwell::app {
namespace {

using namespace std::chrono_literals;

using AppOps = Wired;

TEST_F(AppOps, OffModePicksTheRequestThenTheSettings) {
  ASSERT_TRUE(store->applyGeneral({.offMode = "catchup"}));
  const struct {
    std::string query;
    bool offline;
    std::string want;
  } cases[] = {
      {"catchup", true, "cut"},  // nothing to catch up on without outputs
      {"", true, "cut"},        {"cut", false, "cut"}, {"catchup", false, "catchup"}, {"", false, "catchup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.offMode(c.query, c.offline), c.want) << c.query << " " << c.offline;
  }
  ASSERT_TRUE(store->applyGeneral({.offMode = "cut"}));
  EXPECT_EQ(app.offMode("", false), "cut");
}

TEST_F(AppOps, LiveWarningWhileTheDelayIsOn) {
  EXPECT_EQ(app.liveWarning(), "");
  ctrl.arm();
  EXPECT_EQ(app.liveWarning(),
            "The delay is on. Quit anyway? The delay is lost and your next stream starts without it.");
  ctrl.skip();
  ASSERT_TRUE(ctrl.turnOn());
  EXPECT_NE(app.liveWarning(), "") << "starting";
  advance(31s);
  ASSERT_TRUE(ctrl.catchUp());
  EXPECT_NE(app.liveWarning(), "") << "catching";
  advance(31s);
  EXPECT_EQ(app.liveWarning(), "") << "caught up";
}

TEST_F(AppOps, NothingToFindOrLaunchWithoutOBS) {
  ASSERT_TRUE(addCustomDestination());
  EXPECT_FALSE(app.srv->statusOf("custom"));
  EXPECT_TRUE(app.launch("custom").ok()) << "it starts with the next stream";
  const auto gone = app.launch("nope");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "no destination \"nope\"");
  EXPECT_TRUE(srv->status().empty());
}

}  // namespace
}  // namespace lagwell::app
