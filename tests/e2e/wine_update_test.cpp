// Self-update of the Windows program under Wine, as the update tests do it on
// Linux: a 0.1.0 lagwell.exe, installed in a folder with a non-ASCII name,
// finds 0.1.1 on a release server of the test's own (HTTPS with a test
// authority, manifests signed with a test key), downloads it, moves its own
// running executable aside, starts the new copy and hands over to it; a new
// copy that fails is undone or rolled back. scripts/windows.sh runs these
// with LAGWELL_WINDOWS_RELEASES (the folder of the two release builds) and
// WINEPREFIX set and its Wine server up; without them they are skipped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/release_files.h"
#include "e2e/update_fixture.h"
#include "support/child.h"
#include "support/release_server.h"
#include "support/rtmp_peers.h"
#include "support/support.h"
#include "update/manifest.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::readFile;

// The Windows form of a host path: Wine shows the host's files on drive Z.
std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

class WindowsUpdate : public testing::UpdateTest {
 protected:
  void SetUp() override {
    checkTakes = 60s;  // under Wine
    const char* releases = std::getenv("LAGWELL_WINDOWS_RELEASES");
    const char* prefix = std::getenv("WINEPREFIX");
    if (releases == nullptr || prefix == nullptr || !testing::haveProgram("wine"))
      GTEST_SKIP() << "needs the Windows build's release copies and Wine (scripts/windows.sh)";
    // The prefix's one user: the program folder in its roaming application
    // data, the update folder in its local one. Every test starts afresh.
    for (const auto& e : fs::directory_iterator(fs::path(prefix) / "drive_c" / "users")) {
      if (e.path().filename() == "Public") continue;
      user = e.path().filename().string();
      config = e.path() / "AppData" / "Roaming" / "Lagwell";
      cache = e.path() / "AppData" / "Local" / "Lagwell";
    }
    ASSERT_FALSE(config.empty()) << "no user in " << prefix;
    fs::remove_all(config);
    fs::remove_all(cache);

    fs::create_directories(appDir);
    fs::copy_file(fs::path(releases) / "lagwell_0_1_0.exe", exe);
    oldBytes = readFile(exe);
    newBytes = readFile(fs::path(releases) / "lagwell_0_1_1.exe");
    server.put("/lagwell/Lagwell-0.1.1", newBytes);
    update::Release r{.version = "0.1.1",
                      .url = base() + "/lagwell/Lagwell-0.1.1",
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
    if (exe.empty() || !fs::exists(appDir)) return;
    // Copies started by other copies are not our children: asked to go, then ended.
    if (running()) call("POST", "/quit");
    eventually([&] { return copies().empty(); }, 20s);
    for (const int64_t pid : copies()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // The Windows program reaches the server by name: its certificate check
  // doesn't match the address that names it too.
  std::string base() const {
    std::string b = server.base();
    b.replace(b.find("127.0.0.1"), 9, "localhost");
    return b;
  }

  std::unique_ptr<Child> start(std::map<std::string, std::optional<std::string>> env = {}) {
    // Wine reads the host's file names in the locale's character set.
    env.emplace("LC_ALL", "C.UTF-8");
    env.emplace("LAGWELL_SHOW", std::nullopt);
    env.emplace("LAGWELL_UPDATE_URL", base() + "/lagwell/latest.json");
    env.emplace("LAGWELL_UPDATE_KEYS", server.publicKeyHex());
    // The authority the update client trusts, besides the system's.
    env.emplace("SSL_CERT_FILE", windowsPath(server.caFile()));
    auto c = std::make_unique<Child>(
        std::vector<std::string>{"wine", exe.string(), "-test", "-noopen", "-http", http, "-rtmp", rtmp}, home.path(),
        env);
    EXPECT_TRUE(eventually([&] { return running(); }, 60s)) << c->err();
    token = readFile(config / "token");
    return c;
  }

  // The running copies started as the installed program, whichever version
  // their file now is: Wine shows a Windows process's command line in /proc.
  std::vector<int64_t> copies() const {
    std::vector<int64_t> out;
    const std::string program = windowsPath(exe);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string first;
      if (std::getline(in, first, '\0') && first == program) out.push_back(std::stoll(name));
    }
    return out;
  }

  testing::TempDir home;
  testing::ReleaseServer server{home.path()};
  const fs::path appDir = home / "Programmes dé Łódź";
  const fs::path exe = appDir / "Lagwell.exe";
  std::string user;
  fs::path cache;
  std::string oldBytes, newBytes;
};

// The running 0.1.0 moves itself aside for 0.1.1, which takes over.
TEST_F(WindowsUpdate, InstallsAndHandsOver) {
  auto old = start();
  ASSERT_TRUE(available("0.1.1")) << log();
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(old->wait(60s), 0) << old->err();

  ASSERT_TRUE(eventually([&] { return state().value("version", "") == "0.1.1"; }, 60s)) << log();
  EXPECT_EQ(state()["updated"], true);
  EXPECT_TRUE(logged("update: 0.1.1 took over, closing 0.1.0")) << log();
  EXPECT_TRUE(readFile(exe) == newBytes) << "the new program is in place";
  EXPECT_TRUE(readFile(appDir / "Lagwell.old.exe") == oldBytes) << "the old one is kept beside it, still runnable";
  EXPECT_FALSE(fs::exists(appDir / "Lagwell.new.exe"));
  const auto pending = nlohmann::json::parse(readFile(cache / "update" / "pending.json"));
  EXPECT_EQ(pending["version"], "0.1.1");
  EXPECT_EQ(pending["starts"], 1);
  EXPECT_EQ(pending["settings"], "C:\\users\\" + user + "\\AppData\\Roaming\\Lagwell\\settings-test.json");
}

// The files a release is made of are the files the updater takes: the
// running 0.1.0 finds the packaged 0.1.1 through the manifest scripts/release.sh
// signed with the release's key, and hands over to it.
TEST_F(WindowsUpdate, FromTheFilesOfARelease) {
  testing::TempDir made;
  const auto files = testing::makeRelease(made.path(), "0.1.1",
                                          fs::path(std::getenv("LAGWELL_WINDOWS_RELEASES")) / "lagwell_0_1_1.exe",
                                          LAGWELL_RELEASE_NEW, base() + "/lagwell/0.1.1/lagwell.exe");
  ASSERT_EQ(files.status, 0) << files.log;
  server.put("/lagwell/latest.json", readFile(files.dist / "latest.json"));
  server.put("/lagwell/0.1.1/lagwell.exe", readFile(files.dist / "lagwell.exe"));
  auto old = start({{"LAGWELL_UPDATE_KEYS", files.publicKey}});
  ASSERT_TRUE(available("0.1.1")) << log();
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(old->wait(60s), 0) << old->err();
  ASSERT_TRUE(eventually([&] { return state().value("version", "") == "0.1.1"; }, 60s)) << log();
  EXPECT_TRUE(readFile(exe) == readFile(files.dist / "lagwell.exe")) << "the released program is in place";
}

// A new copy that ends before it hands over: the old program is back in its
// place and runs on.
TEST_F(WindowsUpdate, NewCopyThatNeverHandsOverIsUndone) {
  auto old = start({{"LAGWELL_FAIL_HANDOFF", "1"}});
  ASSERT_TRUE(available("0.1.1")) << log();
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Update failed, kept 0.1.0: the new version closed at start (exit status 1)\n");
  EXPECT_TRUE(old->running());
  EXPECT_EQ(state()["version"], "0.1.0");
  EXPECT_TRUE(readFile(exe) == oldBytes) << "the old program is back";
  EXPECT_FALSE(fs::exists(appDir / "Lagwell.old.exe"));
  EXPECT_FALSE(fs::exists(appDir / "Lagwell.new.exe"));
  EXPECT_FALSE(fs::exists(cache / "update" / "pending.json"));
}

// A new copy that stops right after it took over: the next start is the new
// version's second, which puts 0.1.0 back (moving itself, running, aside)
// and starts it, with the settings as they were before the install.
TEST_F(WindowsUpdate, NewCopyThatStopsAtOnceIsRolledBackAtTheNextStart) {
  auto old = start({{"LAGWELL_FAIL_AFTER_TAKEOVER", "0.1.1"}});
  ASSERT_TRUE(available("0.1.1")) << log();
  ASSERT_EQ(call("GET", "/length/45")->status, 204);  // a saved setting
  auto res = call("POST", "/update");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  EXPECT_EQ(old->wait(60s), 0);
  ASSERT_TRUE(logged("LAGWELL_FAIL_AFTER_TAKEOVER: 0.1.1 stops after taking over (test hook)")) << log();
  ASSERT_TRUE(eventually([&] { return copies().empty(); }, 30s));
  testing::writeFile(config / "settings-test.json", R"({"no_update_check": true})");

  auto again = start();
  EXPECT_EQ(again->wait(60s), 0);
  EXPECT_TRUE(logged("update: 0.1.1 stopped after taking over, back to 0.1.0")) << log();
  ASSERT_TRUE(eventually([&] { return state().value("version", "") == "0.1.0"; }, 60s)) << log();
  EXPECT_EQ(state()["failed"], "0.1.1 stopped right after the update");
  EXPECT_TRUE(readFile(exe) == oldBytes);
  EXPECT_TRUE(readFile(appDir / "Lagwell.failed.exe") == newBytes);
  EXPECT_FALSE(fs::exists(appDir / "Lagwell.old.exe"));
  const auto restored = nlohmann::json::parse(readFile(config / "settings-test.json"));
  EXPECT_EQ(restored.value("delay_s", 0), 45) << restored.dump();
  EXPECT_EQ(restored["skipped_version"], "0.1.1");
}

}  // namespace
}  // namespace lagwell
