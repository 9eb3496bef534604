// The program on a desktop: an X server of the test's own (Xvfb) and a
// session bus, with the dashboard in the program's own window.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "e2e/lagwell_process.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

namespace lagwell {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-daemon", "xdotool"}) {
      if (!testing::haveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    // Xvfb picks a free display itself and names it on its output.
    x = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, home.path());
    ASSERT_TRUE(eventually([&] { return x->out().find('\n') != std::string::npos; }, 10s)) << x->err();
    display = ":" + x->out().substr(0, x->out().find('\n'));
    // A session bus of the test's own.
    bus = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, home.path());
    ASSERT_TRUE(eventually([&] { return bus->out().find('\n') != std::string::npos; }, 10s)) << bus->err();
    busAddress = bus->out().substr(0, bus->out().find('\n'));
  }
  void TearDown() override {
    // Let the X server remove its lock and socket, so the next one starts clean.
    if (x) {
      x->kill(SIGTERM);
      x->wait(5s);
    }
  }
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    std::vector<std::string> argv = {LAGWELL_BINARY, "-http", http, "-rtmp", rtmp};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, home.path(),
                                   std::map<std::string, std::optional<std::string>>{{"HOME", home.path().string()},
                                                                                     {"DISPLAY", display},
                                                                                     {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                                                     {"WAYLAND_DISPLAY", std::nullopt},
                                                                                     {"XDG_CONFIG_HOME", std::nullopt},
                                                                                     {"XDG_CACHE_HOME", std::nullopt},
                                                                                     {"LAGWELL_SHOW", std::nullopt}});
  }
  // The windows titled exactly "Lagwell" on the test's display.
  int windows() {
    std::string out;
    testing::runProgram({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name", "^Lagwell$"}, home.path(),
                        10s, nullptr, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
  std::string log() const { return testing::readFile(home / ".config" / "Lagwell" / "lagwell.log"); }
  std::string token() const { return testing::readFile(home / ".config" / "Lagwell" / "token"); }

  testing::TempDir home;
  std::string display;
  std::unique_ptr<Child> x, bus;
  std::string busAddress;
  int port = testing::freePort();
  std::string http = "127.0.0.1:" + std::to_string(port);
  std::string rtmp = "127.0.0.1:" + std::to_string(testing::freePort());
};

TEST_F(Desktop, OneWindowShowsTheDashboard) {
  auto lagwell = start({});
  ASSERT_TRUE(eventually([&] { return windows() == 1; }, 20s)) << "display " << display << " windows " << windows() << log() << lagwell->err();
  // A second start brings the first copy's window up and ends.
  auto second = start({});
  EXPECT_EQ(second->wait(20s), 0) << second->err();
  EXPECT_NE(second->err().find("Lagwell is already running."), std::string::npos) << second->err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows(), 1) << "no second window";
  // Opening on a destination uses the same window.
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post(("/" + token() + "/open?dest=custom").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(windows(), 1);
  const auto shots = std::filesystem::path(LAGWELL_SOURCE_DIR) / "build" / "screenshots";
  std::filesystem::create_directories(shots);
  testing::runProgram({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000", "-i", display,
                       "-frames:v", "1", (shots / "window.png").string()},
                      home.path(), 20s);
  // Quitting through the API ends the program with its window.
  r = c.Post(("/" + token() + "/quit").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(lagwell->wait(10s), 0);
}

TEST_F(Desktop, NoOpenStaysOutOfSight) {
  auto lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return log().find("Control page: ") != std::string::npos; }, 20s)) << lagwell->err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows(), 0);
}

}  // namespace
}  // namespace lagwell
