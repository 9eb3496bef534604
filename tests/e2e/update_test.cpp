// Self-update with real programs: a 0.1.0 copy finds 0.1.1 on a release
// server of the test's own (HTTPS with a test authority, manifests signed with
// a test key), downloads it, swaps its own executable, starts the new copy and
// hands over to it; and every way that fails is undone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "e2e/update_fixture.h"
#include "support/child.h"
#include "support/release_server.h"
#include "support/support.h"
#include "update/manifest.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::readFile;

std::string slurp(const fs::path& p) { return readFile(p); }

class Update : public testing::UpdateTest {
 protected:
  void SetUp() override {
    config = home / ".config" / "Lagwell";
    fs::create_directories(appDir);
    fs::copy_file(LAGWELL_RELEASE_OLD, exe);
    oldBytes = slurp(exe);
    newBytes = slurp(LAGWELL_RELEASE_NEW);
    server.put("/lagwell/Lagwell-0.1.1", newBytes);
    update::Release r{.version = "0.1.1",
                      .url = server.base() + "/lagwell/Lagwell-0.1.1",
                      .sha256 = testing::sha256Hex(newBytes),
                      .size = static_cast<int64_t>(newBytes.size()),
                      .notes = "Faster start."};
    r.sig = server.sign(update::signedText(r));
    server.put("/lagwell/latest.json", nlohmann::json{{"version", r.version},
                                                      {"url", r.url},
                                                      {"sha256", r.sha256},
                                                      {"size", r.size},
                                                      {"notes", r.notes},
                                                      {"sig", r.sig}}
                                           .dump());
  }

  void TearDown() override {
    // Copies started by other copies are not our children: ask them to go.
    if (eventually([&] { return !running(); }, 100ms)) return;
    call("POST", "/quit");
    EXPECT_TRUE(eventually([&] { return !running(); }, 30s)) << "a copy still runs";
  }

  std::unique_ptr<Child> start(std::map<std::string, std::optional<std::string>> env = {}, bool withServer = true) {
    env.emplace("HOME", home.path().string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("XDG_CACHE_HOME", std::nullopt);
    env.emplace("LAGWELL_SHOW", std::nullopt);
    env.emplace("LAGWELL_UPDATE_URL",
                withServer ? std::optional(server.base() + "/lagwell/latest.json") : std::nullopt);
    env.emplace("LAGWELL_UPDATE_KEYS", server.publicKeyHex());
    env.emplace("SSL_CERT_FILE", server.caFile().string());
    auto c = std::make_unique<Child>(
        std::vector<std::string>{exe.string(), "-test", "-noopen", "-http", http, "-rtmp", rtmp}, home.path(), env);
    EXPECT_TRUE(eventually([&] { return running(); }, 30s)) << c->err();
    token = readFile(config / "token");
    return c;
  }

  // The first document of the control feed that mentions text.
  bool feedShows(const std::string& text) {
    httplib::Client cli("http://" + http);
    cli.set_read_timeout(30s);
    bool seen = false;
    cli.Get("/" + token + "/events", [&](const char* data, size_t n) {
      seen = std::string_view(data, n).find(text) != std::string_view::npos;
      return !seen;
    });
    return seen;
  }

  testing::TempDir home;
  testing::ReleaseServer server{home.path()};
  const fs::path appDir = home / "app";
  const fs::path exe = appDir / "lagwell";
  const fs::path cache = home / ".cache" / "Lagwell";
  std::string oldBytes, newBytes;
};

TEST_F(Update, InstallsAndHandsOver) {
  auto old = start();
  ASSERT_TRUE(available("0.1.1")) << log();
  EXPECT_EQ(state()["available"]["notes"], "Faster start.");
  EXPECT_TRUE(feedShows(R"("update":"0.1.1")"));

  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(old->wait(30s), 0) << old->err();

  ASSERT_TRUE(eventually([&] { return state().value("version", "") == "0.1.1"; }, 30s)) << log();
  const auto s = state();
  EXPECT_EQ(s["updated"], true);
  EXPECT_EQ(s["busy"], false);
  EXPECT_FALSE(s.contains("available"));
  EXPECT_TRUE(logged("update: 0.1.1 took over, closing 0.1.0"));
  EXPECT_TRUE(logged("updated to 0.1.1"));
  EXPECT_TRUE(slurp(exe) == newBytes) << "the new program is in place";
  EXPECT_TRUE(slurp(appDir / "lagwell.old") == oldBytes) << "the old one is kept beside it";
  const auto pending = nlohmann::json::parse(readFile(cache / "update" / "pending.json"));
  EXPECT_EQ(pending["version"], "0.1.1");
  EXPECT_EQ(pending["previous"], "0.1.0");
  EXPECT_EQ(pending["starts"], 1);
  EXPECT_TRUE(fs::exists(pending["backup"].get<std::string>()));
  EXPECT_EQ(fs::path(pending["backup"].get<std::string>()).parent_path(), config);
}

TEST_F(Update, NewCopyThatNeverHandsOverIsUndone) {
  auto old = start({{"LAGWELL_FAIL_HANDOFF", "1"}});
  ASSERT_TRUE(available("0.1.1")) << log();
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Update failed, kept 0.1.0: the new version closed at start (exit status 1)\n");
  EXPECT_TRUE(old->running());
  const auto s = state();
  EXPECT_EQ(s["version"], "0.1.0");
  EXPECT_EQ(s["failed"], "the new version closed at start (exit status 1)");
  EXPECT_FALSE(s.contains("available"));
  EXPECT_TRUE(slurp(exe) == oldBytes) << "the old program is back";
  EXPECT_FALSE(fs::exists(appDir / "lagwell.old"));
  EXPECT_FALSE(fs::exists(cache / "update" / "pending.json"));
  EXPECT_TRUE(logged("update to 0.1.1 undone: the new version closed at start (exit status 1)"));
}

TEST_F(Update, NewCopyThatStopsAtOnceIsRolledBackAtTheNextStart) {
  auto old = start({{"LAGWELL_FAIL_AFTER_TAKEOVER", "0.1.1"}});
  ASSERT_TRUE(available("0.1.1")) << log();
  ASSERT_EQ(call("GET", "/length/45")->status, 204);  // a saved setting
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(old->wait(30s), 0);
  ASSERT_TRUE(logged("LAGWELL_FAIL_AFTER_TAKEOVER: 0.1.1 stops after taking over (test hook)")) << log();
  ASSERT_TRUE(eventually([&] { return !running(); }, 30s));
  // What the new version left in the settings goes back to the backup.
  testing::writeFile(config / "settings-test.json", R"({"no_update_check": true})");

  // The next start finds the new version's second start: back to 0.1.0,
  // which starts in its place.
  auto again = start();
  EXPECT_EQ(again->wait(30s), 0);
  EXPECT_TRUE(logged("update: 0.1.1 stopped after taking over, back to 0.1.0"));
  ASSERT_TRUE(eventually([&] { return state().value("version", "") == "0.1.0"; }, 30s)) << log();
  EXPECT_EQ(state()["failed"], "0.1.1 stopped right after the update");
  EXPECT_TRUE(slurp(exe) == oldBytes);
  EXPECT_TRUE(slurp(appDir / "lagwell.failed") == newBytes);
  // The settings are the backup made before the install, plus the skipped release.
  fs::path backup;
  for (const auto& e : fs::directory_iterator(config)) {
    if (e.path().filename().string().starts_with("settings.backup-update-")) backup = e.path();
  }
  ASSERT_FALSE(backup.empty());
  auto restored = nlohmann::json::parse(readFile(config / "settings-test.json"));
  EXPECT_EQ(restored["skipped_version"], "0.1.1");
  restored.erase("skipped_version");
  EXPECT_EQ(restored, nlohmann::json::parse(readFile(backup)));
  EXPECT_EQ(state()["failed"], "0.1.1 stopped right after the update");
  EXPECT_FALSE(fs::exists(cache / "update-rolled-back.json"));

  // The release is skipped until the user asks for a check.
  ASSERT_TRUE(logged("update check: 0.1.1 is out (this is 0.1.0)", 30s));
  EXPECT_FALSE(state().contains("available"));
  res = call("POST", "/update/check");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body)["available"]["version"], "0.1.1");
}

TEST_F(Update, RefusedWhileTheDelayIsOnOrInATestRunOfTheReleaseServer) {
  {
    auto c = start();
    ASSERT_TRUE(available("0.1.1")) << log();
    auto res = call("GET", "/on");  // offline: arms the delay
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204);
    res = call("POST", "/update");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(res->body, "Not now: turn the delay off and end the stream first.\n");
    EXPECT_TRUE(slurp(exe) == oldBytes);
    call("GET", "/off");
    call("POST", "/quit");
    EXPECT_EQ(c->wait(30s), 0);
  }
  // Without a test server the built-in one would be used: never in a test run.
  testing::writeFile(config / "settings-test.json", R"({"no_update_check": true})");
  auto c = start({}, false);
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "Not in a test run.\n");
  EXPECT_EQ(server.requests("/lagwell/Lagwell-0.1.1"), 0);
}

TEST_F(Update, DailyCheckFollowsTheSetting) {
  testing::writeFile(config / "settings-test.json", R"({"no_update_check": true})");
  auto c = start();
  // The first check would come 2 s after the start: nothing is asked for a while past that.
  EXPECT_FALSE(eventually([&] { return server.requests("/lagwell/latest.json") > 0; }, 6s));
  EXPECT_FALSE(state().contains("available"));

  // Turning it on checks at once.
  httplib::Client cli("http://" + http);
  auto res = cli.Post("/" + token + "/general", R"({"update_check": true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(available("0.1.1"));

  // A check on request that can't reach the server says so.
  server.remove("/lagwell/latest.json");
  res = cli.Post("/" + token + "/update/check", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "Couldn't reach lagwell.app. Try again later.\n");
}

}  // namespace
}  // namespace lagwell
