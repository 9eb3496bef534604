// The real program started as a user would start it, with a home folder of
// the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/lagwell_process.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::freePort;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class Entry : public ::testing::Test {
 protected:
  TempDir home;
  std::filesystem::path prog() const { return home / ".config" / "Lagwell"; }
  std::string http = "127.0.0.1:" + std::to_string(freePort());
  std::string rtmp = "127.0.0.1:" + std::to_string(freePort());

  std::unique_ptr<Child> start(std::vector<std::string> args) { return testing::startLagwell(home, std::move(args)); }
  std::unique_ptr<Child> startTest(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-test", "-noopen", "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }
  std::string log() const { return readFile(prog() / "lagwell.log"); }
  bool ready() const { return log().find("Control page: ") != std::string::npos; }
  std::string token() const { return readFile(prog() / "token"); }
};

TEST_F(Entry, TestRunStartsListensAndQuitsThroughTheAPI) {
  auto first = startTest();
  ASSERT_TRUE(eventually([&] { return ready(); })) << first->err();
  const std::string port = http.substr(http.rfind(':') + 1);
  EXPECT_TRUE(std::regex_search(
      log(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Lagwell \S+ running\. OBS server: rtmp://lagwell\.localhost:)" +
                 rtmp.substr(rtmp.rfind(':') + 1) + "/<encoder name>")))
      << log();
  EXPECT_NE(log().find("Control page: http://lagwell.localhost:" + port + "/<token>/, the token is in " +
                       (prog() / "token").string()),
            std::string::npos)
      << log();
  EXPECT_TRUE(std::regex_match(token(), std::regex("[0-9a-f]{24}")));

  httplib::Client c("127.0.0.1", std::stoi(port));
  auto ping = c.Get("/ping.gif");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  httplib::Client twin("::1", std::stoi(port));
  if (auto r = twin.Get("/ping.gif")) {
    EXPECT_EQ(r->status, 200);  // where the machine has IPv6 loopback
  }

  auto quit = c.Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 204);
  EXPECT_EQ(first->wait(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(prog() / "settings.json"));
}

// Another user of the machine reads neither the token nor anything else in
// the program folder, whatever mode an older release left it with.
TEST_F(Entry, ProgramFolderAndLogAreTheUsersAlone) {
  std::filesystem::create_directories(prog());
  std::filesystem::permissions(prog(), std::filesystem::perms(0755));
  testing::writeFile(prog() / "lagwell.log", "an older release's line\n");
  std::filesystem::permissions(prog() / "lagwell.log", std::filesystem::perms(0644));
  auto first = startTest();
  ASSERT_TRUE(eventually([&] { return ready(); })) << first->err();
  EXPECT_EQ(std::filesystem::status(prog()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(prog() / "lagwell.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  httplib::Client c("127.0.0.1", std::stoi(http.substr(http.rfind(':') + 1)));
  auto quit = c.Post(("/" + token() + "/quit").c_str(), "", "");
  ASSERT_TRUE(quit);
  EXPECT_EQ(first->wait(5s), 0);
  EXPECT_EQ(log().find(token()), std::string::npos) << "the token stays out of the log";
  EXPECT_EQ((first->err() + first->out()).find(token()), std::string::npos) << "and off anything but a terminal";
  // Standard error that is a file (a launcher's, a service manager's) still
  // gets the log, where the control page's line says where the token is.
  EXPECT_NE(first->err().find("Control page: http://"), std::string::npos) << first->err();
}

TEST_F(Entry, SecondCopySeesTheFirst) {
  auto first = startTest();
  ASSERT_TRUE(eventually([&] { return ready(); })) << first->err();
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"lagwell:obs"}}) {
    auto second = startTest(extra);
    EXPECT_EQ(second->wait(10s), 0);
    EXPECT_NE(second->err().find("Lagwell is already running."), std::string::npos) << second->err();
  }
  // Without -noopen the second copy asks the first to show its window.
  auto shown = start({"-test", "-http", http, "-rtmp", rtmp});
  EXPECT_EQ(shown->wait(10s), 0);
  EXPECT_TRUE(first->running());

  // A test run on another address does not see the first one.
  auto other = start({"-test", "-noopen", "-http", "127.0.0.1:" + std::to_string(freePort()), "-rtmp",
                      "127.0.0.1:" + std::to_string(freePort())});
  EXPECT_FALSE(other->wait(1500ms).has_value()) << other->err();
}

TEST_F(Entry, LockStopsASecondRealCopy) {
  auto first = start({"-noopen", "-http", http, "-rtmp", rtmp});
  ASSERT_TRUE(eventually([&] { return ready(); })) << first->err();
  auto second = start({"-noopen", "-http", "127.0.0.1:" + std::to_string(freePort()), "-rtmp",
                       "127.0.0.1:" + std::to_string(freePort())});
  EXPECT_EQ(second->wait(10s), 0);
  EXPECT_NE(second->err().find("Lagwell is already running."), std::string::npos) << second->err();
  first->kill(SIGKILL);
  first->wait(5s);
  // A killed copy leaves no stale lock.
  auto third = start({"-noopen", "-http", http, "-rtmp", rtmp});
  EXPECT_FALSE(third->wait(1500ms).has_value()) << third->err();
}

// Stands in for a running copy and counts the quit requests it gets. An
// older copy knows no quit that waits for the stream's end.
class FakeRunningCopy {
 public:
  FakeRunningCopy(int busyAnswers, bool older) : busy_(busyAnswers) {
    server_.Post(R"(/[^/]+/quit)", [this](const httplib::Request&, httplib::Response& res) {
      res.status = quits_++ < busy_ ? 409 : 204;
    });
    if (!older) {
      server_.Post(R"(/[^/]+/quit/when-done)", [this](const httplib::Request&, httplib::Response& res) {
        whenDone_++;
        res.status = 202;
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeRunningCopy() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int quits() const { return quits_; }
  int whenDone() const { return whenDone_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int busy_;
  std::atomic<int> quits_{0};
  std::atomic<int> whenDone_{0};
};

TEST_F(Entry, QuitAndCloseAskTheRunningCopy) {
  const struct {
    const char* arg;
    bool older;
    int busy;
    int wantQuits;
    int wantWhenDone;
  } cases[] = {
      {"lagwell:close", false, 5, 1, 0},  // once, whatever the answer
      {"lagwell:quit", false, 5, 0, 1},   // the copy ends by itself once the stream is over
      {"lagwell:quit", true, 2, 3, 1},    // an older copy is asked again while it is live
  };
  for (const auto& c : cases) {
    FakeRunningCopy running(c.busy, c.older);
    auto child = start({"-http", running.address(), c.arg});
    EXPECT_EQ(child->wait(15s), 0) << c.arg;
    EXPECT_EQ(running.quits(), c.wantQuits) << c.arg << (c.older ? " (older copy)" : "");
    EXPECT_EQ(running.whenDone(), c.older ? 0 : c.wantWhenDone) << c.arg;
  }
  EXPECT_FALSE(std::filesystem::exists(prog() / "lagwell.log")) << "nothing is logged to file";
}

TEST_F(Entry, StartedByOBSItHoldsNothingItInherited) {
  // What OBS leaves open for its children: a connection (its RTMP socket).
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);  // the test's end stays here
  auto lagwell = startTest({"lagwell:obs"});
  ::close(pair[1]);
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  // The peer sees the end while the program runs: nobody holds the other end.
  pollfd p{pair[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char b = 0;
  EXPECT_EQ(::recv(pair[0], &b, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(lagwell->running());
  ::close(pair[0]);
  httplib::Client api("127.0.0.1", std::stoi(http.substr(http.rfind(':') + 1)));
  EXPECT_EQ(api.Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  EXPECT_EQ(lagwell->wait(10s), 0);
}

TEST_F(Entry, FatalStartsEndWithStatus1) {
  // A taken RTMP port.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto child = start({"-test", "-noopen", "-http", http, "-rtmp", busy});
  EXPECT_EQ(child->wait(10s), 1);
  const std::string port = busy.substr(busy.rfind(':') + 1);
  EXPECT_NE(child->err().find("Lagwell can't start: Port " + port +
                              " is taken by another program. Close it, or start Lagwell with another port (-rtmp "
                              "127.0.0.1:<port>)."),
            std::string::npos)
      << child->err();
  EXPECT_NE(log().find("can't listen on " + busy + ": port " + port + " is taken by another program ("),
            std::string::npos)
      << log();
  ::close(taken);

  // An address that isn't this computer's is not called taken.
  auto elsewhere = startTest({"-rtmp", "192.0.2.1:1935"});
  EXPECT_EQ(elsewhere->wait(10s), 1);
  EXPECT_NE(elsewhere->err().find("Lagwell can't start: 192.0.2.1:1935 isn't an address of this computer: "),
            std::string::npos)
      << elsewhere->err();
  EXPECT_EQ(elsewhere->err().find("taken"), std::string::npos) << elsewhere->err();

  // A damaged settings file stops the start and stays as it was; the log
  // says so too, with the backup that can be restored.
  writeFile(prog() / "settings-test.json", "{\"v\": 2, \"encoders\": [");
  const auto backup = prog() / "settings-test.backup-2026-01-01-100000.json";
  writeFile(backup, R"({"v": 2})");
  auto damaged = startTest();
  EXPECT_EQ(damaged->wait(10s), 1);
  const std::string line = "settings file " + (prog() / "settings-test.json").string() + " is damaged: ";
  const std::string hint =
      "The newest backup that can be restored is " + backup.string() + ": copy it over settings-test.json";
  EXPECT_NE(damaged->err().find(line), std::string::npos) << damaged->err();
  EXPECT_NE(log().find(line), std::string::npos) << log();
  EXPECT_NE(log().find(hint), std::string::npos) << log();
  EXPECT_EQ(readFile(prog() / "settings-test.json"), "{\"v\": 2, \"encoders\": [");
}

TEST_F(Entry, StoredValuesOutsideTheRangesAreNotUsedAndTheLogSaysSo) {
  writeFile(prog() / "settings-test.json", R"({"v": 2, "delay_s": 1000000000000})");
  auto lagwell = startTest();
  ASSERT_TRUE(eventually([&] { return ready(); })) << lagwell->err();
  // The line comes before the log file is opened, and still reaches it.
  EXPECT_NE(log().find("settings: the stored delay_s of 1000000000000 is outside 5 to 600 seconds: 600 is used"),
            std::string::npos)
      << log();
  httplib::Client c("127.0.0.1", std::stoi(http.substr(http.rfind(':') + 1)));
  auto st = c.Get(("/" + token() + "/status").c_str());
  ASSERT_TRUE(st);
  EXPECT_EQ(nlohmann::json::parse(st->body)["delay"]["length_s"], 600) << st->body;
}

TEST_F(Entry, BadOptionsPrintUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-nope"}, 2},
      {{"-delay", "soon"}, 2},
      {{"-target", "nourl"}, 2},
      {{"-http", "127.0.0.1:99999"}, 2},
      {{"-rtmp", "999.1.1.1:1935"}, 2},
      {{"-h"}, 0},
      {{"-help"}, 0},
  };
  for (const auto& c : cases) {
    auto child = start(c.args);
    EXPECT_EQ(child->wait(10s), c.status) << c.args[0];
    EXPECT_NE(child->err().find("Usage of lagwell:"), std::string::npos) << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(prog())) << "nothing is created before the options are good";
}

TEST_F(Entry, TestRunUsesItsOwnSettingsFileAndMovesTheOldFolderOver) {
  // The older release's folder, with a settings file of the old layout.
  const auto old = home / ".config" / "Tarrymoor";
  writeFile(old / "settings-test.json", R"({"platforms_shown":["twitch"],"delay_s":45})");
  writeFile(old / "token", "abcdefghijklmnopqrstuvwx");
  auto child = startTest();
  ASSERT_TRUE(eventually([&] { return ready(); })) << child->err();
  EXPECT_EQ(token(), "abcdefghijklmnopqrstuvwx");
  const std::string settings = readFile(prog() / "settings-test.json");
  EXPECT_NE(settings.find("\"v\": 2"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"delay_s\": 45"), std::string::npos) << settings;
  EXPECT_FALSE(std::filesystem::exists(prog() / "settings.json"));
  EXPECT_TRUE(std::filesystem::exists(old / "settings-test.json")) << "the old folder is copied, not moved";
}

}  // namespace
}  // namespace lagwell
