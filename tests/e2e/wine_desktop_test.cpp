// The Windows program on a desktop, under Wine on an X server of its own
// (Xvfb): its tray icon in Wine's notification area (a window titled "Wine
// System Tray", where no tray host runs), clicked as a user clicks it; its
// window, a stand-in for Edge in app mode installed where Edge lives; its
// message boxes and folder dialog answered with keys. scripts/windows.sh
// runs these with LAGWELL_WINE_DESKTOP set, a Wine prefix whose server
// started on that display, and the stand-ins' folder; without them they are
// skipped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/tcp_listener.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

// Last: it brings Xlib, whose macros would clash with the headers above.
#include "e2e/x_display.h"

namespace lagwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::TempDir;

class WindowsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"LAGWELL_WINE_DESKTOP", "LAGWELL_WINDOWS_BINARY", "LAGWELL_WINDOWS_TEST_TOOLS", "WINEPREFIX", "DISPLAY"}) {
      if (std::getenv(v) == nullptr) GTEST_SKIP() << "needs the Windows build on a Wine desktop (scripts/windows.sh)";
    }
    for (const char* p : {"wine", "xdotool", "ffmpeg"}) {
      if (!testing::haveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    exe_ = std::getenv("LAGWELL_WINDOWS_BINARY");
    tools_ = std::getenv("LAGWELL_WINDOWS_TEST_TOOLS");
    display_ = std::getenv("DISPLAY");
    prefix_ = std::getenv("WINEPREFIX");
    for (const auto& e : fs::directory_iterator(prefix_ / "drive_c" / "users")) {
      if (e.path().filename() != "Public") user_ = e.path();
    }
    ASSERT_FALSE(user_.empty());
    // Every test starts as a new user would, with Edge where it installs.
    fs::remove_all(programDir());
    fs::remove_all(user_ / "AppData" / "Local" / "Lagwell");
    fs::create_directories(edge().parent_path());
    fs::copy_file(tools_ / "window_browser.exe", edge(), fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    // The browser and the tools go with the program (they run in its job).
    if (lagwell && lagwell->running()) lagwell->kill(SIGKILL);
    if (obs && obs->running()) obs->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return windows().empty(); }, 10s)) << "the stand-in browser ends with Lagwell";
    std::error_code ec;
    fs::remove(edge(), ec);
  }

  fs::path programDir() const { return user_ / "AppData" / "Roaming" / "Lagwell"; }
  fs::path edge() const {
    return prefix_ / "drive_c" / "Program Files" / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  }
  std::string log() const { return testing::readFile(programDir() / "lagwell.log"); }
  std::string token() const { return testing::readFile(programDir() / "token"); }
  bool ready() const { return log().find("Control page: ") != std::string::npos; }
  httplib::Client api() const { return httplib::Client("127.0.0.1", httpPort); }
  std::string browserLog() const { return testing::readFile(home / "browser.log"); }
  // Lines of the stand-in's log that start with what.
  std::vector<std::string> browserSaid(const std::string& what) const {
    std::vector<std::string> out;
    std::istringstream in(browserLog());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(what + " ", 0) == 0 || line.rfind(what + "\t", 0) == 0) out.push_back(line);
    }
    return out;
  }

  // A normal run (not a test run: the tray and the window are only for those).
  std::unique_ptr<Child> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"wine", exe_.string(), "-http", http, "-rtmp", rtmp};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(
        args, home.path(),
        std::map<std::string, std::optional<std::string>>{
            {"LAGWELL_WINDOW_BROWSER_LOG", "Z:" + (home / "browser.log").string()}, {"LAGWELL_SHOW", std::nullopt}});
  }
  std::vector<unsigned long> windows(const std::string& title = "^Lagwell$") {
    return testing::windowIds(display_, title, home.path());
  }
  unsigned long trayArea() {
    std::vector<unsigned long> ids;
    EXPECT_TRUE(eventually([&] { return !(ids = windows("^Wine System Tray$")).empty(); }, 20s)) << log();
    return ids.empty() ? 0 : ids[0];
  }
  // Clicks our icon, the first in the notification area.
  void clickTray(int button) {
    const std::string area = std::to_string(trayArea());
    ASSERT_EQ(xdotool({"mousemove", "--window", area, "10", "10", "click", std::to_string(button)}), 0);
  }
  // A key pressed in that window: without a window manager, keys go to the
  // window under the pointer.
  void press(unsigned long window, const std::string& key) {
    ASSERT_EQ(xdotool({"mousemove", "--window", std::to_string(window), "10", "10"}), 0);
    ASSERT_EQ(xdotool({"key", key}), 0);
  }
  int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    return testing::runProgram(args, home.path(), 10s);
  }
  // The menu's last item, Quit, as a user clicks it; shot names a picture of
  // the menu.
  void chooseQuit(const std::string& shot = "") {
    // The menu is the program's window that the click brings: the first
    // close's balloon, which may come up late on a busy desktop, is
    // Explorer's, and clicking it would close the menu. A click that a busy
    // desktop lost is made again.
    std::vector<unsigned long> menu;
    for (int attempt = 0; attempt < 3 && menu.empty(); ++attempt) {
      const auto before = testing::windowIds(display_, "", home.path());
      clickTray(3);
      eventually(
          [&] {
            menu = programWindows();
            std::erase_if(menu, [&](unsigned long w) {
              return std::find(before.begin(), before.end(), w) != before.end() || !isMenu(w);
            });
            return !menu.empty();
          },
          10s);
    }
    ASSERT_FALSE(menu.empty()) << "the tray's menu never showed";
    // Where it stands once Wine has placed it: the same twice in a row.
    std::string geometry, last;
    eventually(
        [&] {
          last = geometry;
          geometry.clear();
          testing::runProgram(
              {"env", "DISPLAY=" + display_, "xdotool", "getwindowgeometry", "--shell", std::to_string(menu[0])},
              home.path(), 10s, nullptr, &geometry);
          return !geometry.empty() && geometry == last;
        },
        5s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(geometry, m, std::regex("X=(-?\\d+)\\nY=(-?\\d+)\\nWIDTH=(\\d+)\\nHEIGHT=(\\d+)")))
        << geometry;
    const int x = std::stoi(m[1]) + 20, y = std::stoi(m[2]) + std::stoi(m[4]) - 10;
    if (!shot.empty()) screenshot(shot);
    ASSERT_EQ(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  }
  // The visible windows of lagwell.exe's process: Wine names the program in
  // each window's class hint.
  std::vector<unsigned long> programWindows() {
    std::string out;
    testing::runProgram({"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible", "--classname",
                         "^" + exe_.filename().string() + "$"},
                        home.path(), 10s, nullptr, &out);
    std::vector<unsigned long> ids;
    std::istringstream in(out);
    for (unsigned long id = 0; in >> id;) ids.push_back(id);
    return ids;
  }
  // Wine's popup menus have no title, and stand taller than the tray's area
  // but far smaller than the screen (the root window has no title either).
  bool isMenu(unsigned long w) {
    std::string name, geometry;
    testing::runProgram({"env", "DISPLAY=" + display_, "xdotool", "getwindowname", std::to_string(w)}, home.path(), 10s,
                        nullptr, &name);
    if (name != "\n" && !name.empty()) return false;
    testing::runProgram({"env", "DISPLAY=" + display_, "xdotool", "getwindowgeometry", "--shell", std::to_string(w)},
                        home.path(), 10s, nullptr, &geometry);
    std::smatch m;
    if (!std::regex_search(geometry, m, std::regex("WIDTH=(\\d+)\\nHEIGHT=(\\d+)"))) return false;
    return std::stoi(m[1]) < 600 && std::stoi(m[2]) > 30 && std::stoi(m[2]) < 300;
  }
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("LAGWELL_SCREENSHOTS");
    testing::screenshot(display_, "1600x1000",
                        fs::path(dir != nullptr ? dir : (home / "shots").string()) / (name + ".png"), home.path());
  }
  std::unique_ptr<Child> publishTo(const std::string& path) {
    return std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                                                            "-stream_loop", "-1", "-i", testing::sampleFlv().string(),
                                                            "-c", "copy", "-f", "flv", "rtmp://" + rtmp + "/" + path},
                                   home.path());
  }

  TempDir home;
  fs::path exe_, tools_, prefix_, user_;
  std::string display_;
  int httpPort = testing::freePort();
  std::string http = "127.0.0.1:" + std::to_string(httpPort);
  std::string rtmp = "127.0.0.1:" + std::to_string(testing::freePort());
  std::unique_ptr<Child> lagwell, obs;
};

// The tray opens the one window, in Edge's app mode with a profile of the
// program's own; a destination's editor opens in it; closing it leaves the
// program in the tray, which says so once; Quit ends it.
TEST_F(WindowsDesktop, TrayOpensOneWindowAndQuits) {
  lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  trayArea();
  screenshot("windows-tray");
  EXPECT_TRUE(windows().empty()) << "-noopen starts in the tray";

  clickTray(1);
  ASSERT_TRUE(eventually([&] { return windows().size() == 1; }, 20s)) << browserLog() << log();
  const auto starts = browserSaid("start");
  ASSERT_EQ(starts.size(), 1u) << browserLog();
  const std::string page = "http://lagwell.localhost:" + std::to_string(httpPort) + "/" + token() + "/";
  for (const std::string& arg :
       {"--app=" + page,
        "--user-data-dir=C:\\users\\" + user_.filename().string() + "\\AppData\\Local\\Lagwell\\webview",
        std::string("--window-size=1280,860"), std::string("--window-position=160,70"),
        std::string("--no-first-run")}) {
    EXPECT_NE(starts[0].find("\t" + arg), std::string::npos) << arg << " in " << starts[0];
  }
  screenshot("windows-window");

  // Again: the same window comes to the front.
  const size_t fronts = browserSaid("active").size();
  clickTray(1);
  EXPECT_TRUE(eventually([&] { return browserSaid("active").size() > fronts; }, 10s)) << browserLog();
  EXPECT_EQ(browserSaid("start").size(), 1u) << "no second start: " << browserLog();

  // A destination's editor: the page moves, still in one window.
  auto r = api().Post(("/" + token() + "/open?dest=custom").c_str(), "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  ASSERT_TRUE(eventually([&] { return browserSaid("handoff").size() == 1; }, 20s)) << browserLog();
  EXPECT_EQ(browserSaid("handoff")[0], "handoff " + page + "#dest=custom");
  EXPECT_TRUE(eventually([&] { return browserSaid("closed").size() == 1 && windows().size() == 1; }, 10s))
      << browserLog();

  // Closed, it leaves Lagwell in the tray, which says so the first time.
  ASSERT_TRUE(testing::askToClose(display_, windows().at(0)));
  ASSERT_TRUE(eventually([&] { return windows().empty(); }, 10s)) << browserLog();
  EXPECT_TRUE(eventually([&] { return fs::exists(programDir() / "tray-hint-shown"); }, 10s));
  screenshot("windows-tray-hint");
  EXPECT_TRUE(lagwell->running());

  chooseQuit("windows-tray-menu");
  EXPECT_EQ(lagwell->wait(20s), 0) << log();
  EXPECT_NE(log().find("Lagwell stops (quit)"), std::string::npos) << log();
}

// While OBS sends, Quit asks first; No keeps everything running, Yes ends it.
TEST_F(WindowsDesktop, QuitWhileLiveAsksFirst) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  lagwell = start({"-noopen", "-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  obs = publishTo("cam/key");
  ASSERT_TRUE(eventually([&] { return log().find("OBS connected") != std::string::npos; }, 20s)) << log();

  for (const char* answer : {"Return", "y"}) {
    chooseQuit();
    std::vector<unsigned long> box;
    ASSERT_TRUE(eventually([&] { return !(box = windows("^Quit Lagwell\\?$")).empty(); }, 20s)) << log();
    if (std::string(answer) == "Return") screenshot("windows-quit-question");
    press(box[0], answer);
    if (std::string(answer) == "Return") {
      // No is the default: nothing ends.
      EXPECT_TRUE(eventually([&] { return windows("^Quit Lagwell\\?$").empty(); }, 10s));
      EXPECT_FALSE(lagwell->wait(1s).has_value()) << log();
      EXPECT_TRUE(obs->running());
    }
  }
  EXPECT_EQ(lagwell->wait(30s), 0) << log();
  EXPECT_NE(log().find("Lagwell stops (quit)"), std::string::npos) << log();
}

// The end of the session (log-off, shutdown) stops the program in order, as
// Ctrl-C does in a console: the platform's stream ends properly. A cancelled
// shutdown changes nothing.
TEST_F(WindowsDesktop, SessionEndStopsInOrder) {
  TempDir peers;
  testing::NginxRtmp nginx(peers / "target");
  lagwell = start({"-noopen", "-target", "cam=rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  trayArea();
  obs = publishTo("cam/cut");
  ASSERT_TRUE(eventually(
      [&] {
        auto r = api().Get(("/" + token() + "/status").c_str());
        return r && r->body.find("\"state\":\"sending\"") != std::string::npos;
      },
      20s))
      << log();
  std::this_thread::sleep_for(2s);

  const auto sessionEnd = [&](const char* ends) {
    return testing::runProgram({"wine", (tools_ / "session_end.exe").string(), ends}, home.path(), 60s);
  };
  EXPECT_EQ(sessionEnd("0"), 0);
  EXPECT_FALSE(lagwell->wait(2s).has_value()) << "a cancelled shutdown ends nothing: " << log();
  EXPECT_EQ(sessionEnd("1"), 0);
  EXPECT_EQ(lagwell->wait(30s), 0) << log();
  EXPECT_NE(log().find("Lagwell stops (session end)"), std::string::npos) << log();
  std::string err;
  EXPECT_EQ(
      testing::runProgram({"ffprobe", "-v", "error", (nginx.recordDir / "cut.flv").string()}, peers.path(), 30s, &err),
      0)
      << err;
}

// A port already taken: the program says so in a box before it ends.
TEST_F(WindowsDesktop, APortTakenIsShownBeforeTheProgramEnds) {
  auto taken = platform::TcpListener::listen(rtmp);
  ASSERT_TRUE(taken.ok());
  lagwell = start({});
  std::vector<unsigned long> box;
  ASSERT_TRUE(eventually([&] { return !(box = windows("^Lagwell can't start$")).empty(); }, 60s)) << log();
  screenshot("windows-cant-start");
  EXPECT_TRUE(lagwell->running()) << "it waits for the user to read it";
  press(box[0], "Return");
  EXPECT_EQ(lagwell->wait(20s), 1);
  EXPECT_NE(log().find("can't listen on " + rtmp + ": port " + rtmp.substr(rtmp.rfind(':') + 1) + " is taken"),
            std::string::npos)
      << log();
}

// The folder dialog the settings' Browse opens: the folder typed into it is
// the page's answer; a second request meanwhile is told it is busy.
TEST_F(WindowsDesktop, TheFolderDialogAnswersThePage) {
  lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  auto picked = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", httpPort);
    c.set_read_timeout(120, 0);
    auto r = c.Post(("/" + token() + "/browse").c_str(), "", "");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  });
  std::vector<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] { return !(dialog = windows("^Pick a folder for Lagwell$")).empty(); }, 30s)) << log();
  auto busy = api().Post(("/" + token() + "/browse").c_str(), "", "");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "A folder picker is already open.\n");
  screenshot("windows-folder-dialog");

  // The name box sits at the dialog's foot, left of the buttons.
  std::string geometry;
  testing::runProgram(
      {"env", "DISPLAY=" + display_, "xdotool", "getwindowgeometry", "--shell", std::to_string(dialog[0])}, home.path(),
      10s, nullptr, &geometry);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex("X=(-?\\d+)\\nY=(-?\\d+)\\nWIDTH=(\\d+)\\nHEIGHT=(\\d+)")));
  const int x = std::stoi(m[1]) + std::stoi(m[3]) - 250, y = std::stoi(m[2]) + std::stoi(m[4]) - 44;
  ASSERT_EQ(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  const std::string folder = "C:\\users\\" + user_.filename().string() + "\\Documents";
  ASSERT_EQ(xdotool({"type", "--delay", "20", folder}), 0);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(picked.get(), "200 {\"path\":\"" + std::regex_replace(folder, std::regex("\\\\"), "\\\\") + "\"}\n");
  EXPECT_TRUE(windows("^Pick a folder for Lagwell$").empty());
}

// Without Edge or Chrome the dashboard opens in the default browser, which
// Wine's browser setting names here (a script that notes the address).
TEST_F(WindowsDesktop, WithoutEdgeOrChromeTheDefaultBrowserShowsIt) {
  fs::remove(edge());
  const fs::path script = home / "browser.sh";
  testing::writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + (home / "default-browser.log").string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_EQ(testing::runProgram({"wine", "reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d",
                                 script.string(), "/f"},
                                home.path(), 60s),
            0);
  lagwell = start({});
  ASSERT_TRUE(eventually([&] { return ready(); }, 60s)) << lagwell->err();
  EXPECT_TRUE(eventually(
      [&] { return log().find("window: no Edge or Chrome found, opening the browser instead") != std::string::npos; },
      20s))
      << log();
  const std::string page = "http://lagwell.localhost:" + std::to_string(httpPort) + "/" + token() + "/";
  EXPECT_TRUE(eventually([&] { return testing::readFile(home / "default-browser.log") == page + "\n"; }, 30s))
      << testing::readFile(home / "default-browser.log");
  EXPECT_EQ(api().Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  EXPECT_EQ(lagwell->wait(20s), 0) << log();
  testing::runProgram({"wine", "reg", "delete", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/f"},
                      home.path(), 60s);
}

// Without Edge or Chrome and with no program for web addresses at all, the
// window's request says why nothing opens and where the dashboard is.
TEST_F(WindowsDesktop, WithNoBrowserAtAllItSaysWhereTheDashboardIs) {
  fs::remove(edge());
  const fs::path saved = home / "http.reg";
  ASSERT_EQ(testing::runProgram({"wine", "reg", "export", "HKLM\\Software\\Classes\\http", saved.string(), "/y"},
                                home.path(), 60s),
            0);
  ASSERT_EQ(testing::runProgram({"wine", "reg", "delete", "HKLM\\Software\\Classes\\http", "/f"}, home.path(), 60s), 0);
  lagwell = start({});
  std::vector<unsigned long> box;
  EXPECT_TRUE(eventually([&] { return !(box = windows("^Lagwell can't show its dashboard$")).empty(); }, 60s)) << log();
  screenshot("windows-no-browser");
  EXPECT_NE(log().find("can't open the browser: Windows has no default browser"), std::string::npos) << log();
  if (!box.empty()) press(box[0], "Return");
  EXPECT_TRUE(eventually([&] { return windows("^Lagwell can't show its dashboard$").empty(); }, 10s));
  EXPECT_EQ(api().Post(("/" + token() + "/quit").c_str(), "", "")->status, 204);
  EXPECT_EQ(lagwell->wait(20s), 0) << log();
  testing::runProgram({"wine", "reg", "import", saved.string()}, home.path(), 60s);
}

}  // namespace
}  // namespace lagwell
