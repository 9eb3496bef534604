#include "update/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/child.h"
#include "support/release_server.h"
#include "support/support.h"
#include "update/swap.h"

namespace lagwell::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An updater of version 0.1.0 against the test release server, with the new
// copy played by the test: start() records the call, and the test decides
// whether and how that copy answers.
constexpr const char* kNoRoot = "the test authority can't be made a root here (Windows asks before it adds a root)";

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    testing::writeFile(exe, "old program");
    testing::writeFile(settingsPath, R"({"delay_s": 45})");
    server.put("/lagwell/Lagwell-0.1.1", newProgram);
    publish("0.1.1");
  }

  void publish(const std::string& version) {
    Release r{.version = version,
              .url = server.base() + "/lagwell/Lagwell-0.1.1",
              .sha256 = testing::sha256Hex(newProgram),
              .size = static_cast<int64_t>(newProgram.size()),
              .notes = "Notes of " + version};
    r.sig = server.sign(signedText(r));
    server.put("/lagwell/latest.json", json::Json{{"version", r.version},
                                                  {"url", r.url},
                                                  {"sha256", r.sha256},
                                                  {"size", r.size},
                                                  {"notes", r.notes},
                                                  {"sig", r.sig}}
                                           .dump());
  }

  Host host() {
    Host h;
    h.version = "0.1.0";
    h.from = server.base() + "/lagwell/latest.json";
    h.page = "https://lagwell.app/lagwell";
    h.builtIn = false;
    h.keys = *parseKeys({server.publicKeyHex()});
    h.places = Places{dir / "cache" / "update"};
    h.settingsPath = settingsPath;
    h.args = {"-test", "-http", "127.0.0.1:1"};
    h.live = [this] { return live.load(); };
    h.saveSettings = [this] {
      saves++;
      return Status();
    };
    h.skip = [this](std::string_view v) { skipped = std::string(v); };
    h.windowOpen = [] { return true; };
    h.executable = [this]() -> Result<fs::path> { return exe; };
    h.start = [this](const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env) -> Result<int64_t> {
      started.set_value({argv, env});
      return int64_t{4242};
    };
    h.wait = [f = endedF](int64_t) { return f.get(); };
    h.answerWithin = 3s;
    return h;
  }

  using Start = std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>;

  testing::TempDir dir;
  testing::ReleaseServer server{dir.path()};
  testing::TrustedRoot trust{server.caFile()};
  const fs::path exe = dir / "bin" / "lagwell";
  const fs::path settingsPath = dir / "config" / "settings.json";
  const std::string newProgram = std::string(100000, 'n') + "new program";
  std::atomic<bool> live{false};
  std::atomic<int> saves{0};
  std::string skipped;
  std::promise<Start> started;
  // How the new copy ends; the reaper holds the future, so the promise is
  // always kept.
  std::promise<std::string> ended;
  std::shared_future<std::string> endedF = ended.get_future().share();
  void end(const std::string& how) {
    try {
      ended.set_value(how);
    } catch (const std::future_error&) {
    }
  }
  ~UpdaterTest() override { end("exit status 0"); }
};

TEST_F(UpdaterTest, ChecksForANewerRelease) {
  if (!trust.trusted()) GTEST_SKIP() << kNoRoot;
  testing::LogCapture log;
  Updater u(host());
  ASSERT_TRUE(u.checkUpdate());
  auto s = u.updateState("");
  EXPECT_EQ(s["available"]["version"], "0.1.1");
  EXPECT_EQ(s["available"]["notes"], "Notes of 0.1.1");
  EXPECT_EQ(u.available(""), "0.1.1");
  EXPECT_TRUE(log.contains("update check: 0.1.1 is out (this is 0.1.0)"));
  // A skipped release is known but not offered.
  EXPECT_FALSE(u.updateState("0.1.1").contains("available"));
  EXPECT_EQ(u.available("0.1.1"), "");

  publish("0.1.0");
  ASSERT_TRUE(u.checkUpdate());
  EXPECT_FALSE(u.updateState("").contains("available"));

  // A refused manifest leaves what was known.
  publish("0.1.1");
  ASSERT_TRUE(u.checkUpdate());
  server.put("/lagwell/latest.json", R"({"version": "0.1.2", "url": "x", "sha256": "00", "size": 1, "sig": ""})");
  auto st = u.checkUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad sha256");
  EXPECT_TRUE(log.contains("update check: bad sha256"));
  EXPECT_EQ(u.available(""), "0.1.1");
}

TEST_F(UpdaterTest, InstallHandsOverToTheNewCopy) {
  if (!trust.trusted()) GTEST_SKIP() << kNoRoot;
  Updater u(host());
  ASSERT_TRUE(u.checkUpdate());
  auto newCopy = std::async(std::launch::async, [&] {
    Start s = started.get_future().get();
    // What the install is busy with while it waits.
    auto state = u.updateState("");
    EXPECT_EQ(state["busy"], true);
    EXPECT_EQ(state["got"], static_cast<int64_t>(newProgram.size()));
    EXPECT_EQ(state["size"], static_cast<int64_t>(newProgram.size()));
    EXPECT_FALSE(u.handoffHere("0.1.1", 4243)) << "another process";
    return s;
  });
  auto st = u.install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the new copy reported version 0.1.1");
  newCopy.get();
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_FALSE(fs::exists(host().places.pending()));
  EXPECT_EQ(u.updateState("")["failed"], "the new copy reported version 0.1.1");
  EXPECT_FALSE(u.updateState("").contains("available"));
  EXPECT_FALSE(u.handoffHere("0.1.1", 4242)) << "nothing waits any more";
}

TEST_F(UpdaterTest, InstallSucceeds) {
  if (!trust.trusted()) GTEST_SKIP() << kNoRoot;
  Updater u(host());
  ASSERT_TRUE(u.checkUpdate());
  auto newCopy = std::async(std::launch::async, [&] {
    Start s = started.get_future().get();
    // The new copy is in place while it asks.
    EXPECT_EQ(testing::readFile(exe), newProgram);
    EXPECT_TRUE(u.handoffHere("0.1.1", 4242));
    return s;
  });
  testing::LogCapture log;
  ASSERT_TRUE(u.install());
  Start s = newCopy.get();
  EXPECT_EQ(s.first, (std::vector<std::string>{exe.string(), "-test", "-http", "127.0.0.1:1", "lagwell:updated"}));
  EXPECT_EQ(s.second, (std::vector<std::pair<std::string, std::string>>{{"LAGWELL_SHOW", "1"}}));
  EXPECT_TRUE(log.contains("update: 0.1.1 took over, closing 0.1.0"));
  EXPECT_EQ(testing::readFile(oldPath(exe)), "old program");
  auto p = readPending(host().places.pending());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "0.1.1");
  EXPECT_EQ(p->previous, "0.1.0");
  EXPECT_EQ(p->settings, settingsPath.string());
  EXPECT_EQ(testing::readFile(p->backup), R"({"delay_s": 45})");
  EXPECT_TRUE(fs::path(p->backup).filename().string().starts_with("settings.backup-update-"));
  EXPECT_EQ(p->starts, 0);
  EXPECT_EQ(u.updateState("")["busy"], true);
  EXPECT_FALSE(u.install()) << "one install at a time";
}

TEST_F(UpdaterTest, InstallUndoneWhenTheNewCopyFails) {
  if (!trust.trusted()) GTEST_SKIP() << kNoRoot;
  const struct {
    const char* name;
    std::function<void(Updater&)> newCopy;
    std::string want;
  } cases[] = {
      {"closed at start", [this](Updater&) { end("exit status 1"); },
       "the new version closed at start (exit status 1)"},
      {"silent", [](Updater&) {}, "the new version didn't answer in 3 s"},
      {"went live meanwhile",
       [this](Updater& u) {
         live = true;
         EXPECT_FALSE(u.handoffHere("0.1.1", 4242));
       },
       "turn the delay off and end the stream first (the update was undone)"},
  };
  for (const auto& c : cases) {
    started = {};
    end("exit status 0");
    ended = {};
    endedF = ended.get_future().share();
    live = false;
    testing::LogCapture log;
    Updater u(host());
    ASSERT_TRUE(u.checkUpdate());
    auto copy = std::async(std::launch::async, [&] {
      started.get_future().get();
      c.newCopy(u);
    });
    auto st = u.install();
    copy.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(testing::readFile(exe), "old program") << c.name;
    EXPECT_FALSE(fs::exists(oldPath(exe))) << c.name;
    EXPECT_FALSE(fs::exists(host().places.pending())) << c.name;
    EXPECT_TRUE(log.contains("update to 0.1.1 undone: " + c.want)) << c.name;
    const bool wasLive = st.error().is(errLive());
    EXPECT_EQ(u.updateState("")["failed"], wasLive ? "" : c.want) << c.name;
    EXPECT_EQ(u.updateState("").contains("available"), wasLive) << c.name;
    EXPECT_EQ(u.updateState("")["busy"], false) << c.name;
  }
}

TEST_F(UpdaterTest, GoingLiveDuringTheDownloadChangesNothing) {
  if (!trust.trusted()) GTEST_SKIP() << kNoRoot;
  Updater u(host());
  ASSERT_TRUE(u.checkUpdate());
  live = true;
  auto st = u.install();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errLive()));
  EXPECT_EQ(st.error().message(), "turn the delay off and end the stream first");
  EXPECT_EQ(testing::readFile(exe), "old program");
  EXPECT_FALSE(fs::exists(oldPath(exe)));
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(u.updateState("")["failed"], "");
  EXPECT_EQ(u.available(""), "0.1.1");
}

TEST_F(UpdaterTest, NotesARollbackOnce) {
  Pending p{"0.1.1", "0.1.0", settingsPath.string(), "", 2};
  ASSERT_TRUE(writePending(host().places.rolledBack(), p));
  Updater u(host());
  u.noteRolledBack();
  EXPECT_EQ(u.updateState("")["failed"], "0.1.1 stopped right after the update");
  EXPECT_EQ(skipped, "0.1.1");
  EXPECT_FALSE(fs::exists(host().places.rolledBack()));
}

TEST_F(UpdaterTest, DevelopmentBuildsNeverCheck) {
  Host h = host();
  h.version = "dev";
  h.first = 0ms;
  Updater u(h);
  EXPECT_FALSE(u.isRelease());
  u.updateLoop(Context());  // returns at once
  EXPECT_EQ(server.requests("/lagwell/latest.json"), 0);
}

}  // namespace
}  // namespace lagwell::update
