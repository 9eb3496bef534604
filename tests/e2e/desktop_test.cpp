// The program on a desktop: an X server of the test's own (Xvfb) and a
// session bus, with the dashboard in the program's own window.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e/lagwell_process.h"
#include "platform/tcp_listener.h"
#include "support/child.h"
#include "support/rtmp_peers.h"
#include "support/support.h"

// Last: it brings Xlib, whose macros would clash with the headers above.
#include "e2e/x_display.h"

namespace lagwell {
namespace {

using testing::askToClose;

// A tray host on the test's bus: it owns the watcher's name, takes item
// registrations, and can click a menu item of a registered item.
class TrayHost {
 public:
  explicit TrayHost(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/></interface></node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            auto* h = static_cast<TrayHost*>(self);
            std::lock_guard lock(h->mu_);
            h->sender_ = sender;
            h->item_ = item;
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) -> GVariant* {
          if (std::string(prop) == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (std::string(prop) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    });
  }
  ~TrayHost() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool registered() {
    std::lock_guard lock(mu_);
    return !sender_.empty();
  }
  // Clicks the item's menu entry with that label, as a tray host does.
  bool click(const std::string& label) {
    std::string sender, path;
    {
      std::lock_guard lock(mu_);
      sender = sender_;
      path = item_.empty() || item_[0] != '/' ? "/StatusNotifierItem" : item_;
    }
    GVariant* menuProp =
        g_dbus_connection_call_sync(bus_, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (menuProp == nullptr) return false;
    GVariant* inner = nullptr;
    g_variant_get(menuProp, "(v)", &inner);
    const std::string menu = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menuProp);
    GVariant* layout =
        g_dbus_connection_call_sync(bus_, sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (layout == nullptr) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    int id = -1;
    for (gsize i = 0; i < g_variant_n_children(children) && id < 0; i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      const char* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) seen_ += std::string(text) + "|";
      if (text != nullptr && label == text) {
        id = g_variant_get_int32(g_variant_get_child_value(child, 0));
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (id < 0) return false;
    GVariant* r = g_dbus_connection_call_sync(bus_, sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* bus_;
  std::thread thread_;
  std::mutex mu_;  // guards sender_ and item_
  std::string sender_, item_;

 public:
  std::string seen_;  // labels met while clicking, for failure messages
};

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
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        home.path());
    ASSERT_TRUE(eventually([&] { return x->out().find('\n') != std::string::npos; }, 10s)) << x->err();
    display = ":" + x->out().substr(0, x->out().find('\n'));
    // A session bus of the test's own.
    bus = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                  home.path());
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
    return std::make_unique<Child>(
        argv, home.path(),
        std::map<std::string, std::optional<std::string>>{{"HOME", home.path().string()},
                                                          {"DISPLAY", display},
                                                          {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"XDG_CONFIG_HOME", std::nullopt},
                                                          {"XDG_CACHE_HOME", std::nullopt},
                                                          {"LAGWELL_SHOW", std::nullopt}});
  }
  std::vector<unsigned long> windowIds(const std::string& title = "^Lagwell$") {
    return testing::windowIds(display, title, home.path());
  }
  int windows() { return static_cast<int>(windowIds().size()); }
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
  ASSERT_TRUE(eventually([&] { return windows() == 1; }, 60s))
      << "display " << display << " windows " << windows() << log() << lagwell->err();
  // A second start brings the first copy's window up and ends.
  auto second = start({});
  EXPECT_EQ(second->wait(20s), 0) << second->err();
  EXPECT_NE(second->err().find("Lagwell is already running."), std::string::npos) << second->err();
  EXPECT_FALSE(eventually([&] { return windows() > 1; }, 1s)) << "no second window";
  // Opening on a destination uses the same window.
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post(("/" + token() + "/open?dest=custom").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The request is handled on the window's own thread, later: give a second
  // window the time to show up if one were made.
  EXPECT_FALSE(eventually([&] { return windows() != 1; }, 2s));
  testing::screenshot(display, "1600x1000",
                      std::filesystem::path(LAGWELL_SOURCE_DIR) / "build" / "screenshots" / "window.png", home.path());
  // Closing the window only hides Lagwell: it keeps running, and opens again.
  ASSERT_TRUE(askToClose(display, windowIds().at(0)));
  ASSERT_TRUE(eventually([&] { return windows() == 0; }, 10s));
  EXPECT_FALSE(lagwell->wait(500ms).has_value()) << "closing the window ends nothing";
  r = c.Post(("/" + token() + "/open").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(eventually([&] { return windows() == 1; }, 60s));
  // Quitting through the API ends the program with its window.
  r = c.Post(("/" + token() + "/quit").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(lagwell->wait(10s), 0);
}

TEST_F(Desktop, TrayRegistersAndQuits) {
  auto host = std::make_unique<TrayHost>(busAddress);
  auto lagwell = start({});
  ASSERT_TRUE(eventually([&] { return host->registered(); }, 60s)) << log() << lagwell->err();
  EXPECT_EQ(log().find("tray: no tray"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return windows() == 1; }, 60s));
  // Open brings the window up; Quit ends the program when nothing is live.
  EXPECT_TRUE(host->click("Open Lagwell"));
  // The program ends before it answers the click.
  host->click("Quit");
  EXPECT_NE(host->seen_.find("Quit"), std::string::npos) << host->seen_;
  EXPECT_EQ(lagwell->wait(10s), 0) << log();
}

TEST_F(Desktop, TrayQuitAsksFirstWhileLive) {
  if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  auto host = std::make_unique<TrayHost>(busAddress);
  auto lagwell = start({});
  ASSERT_TRUE(eventually([&] { return host->registered(); }, 60s)) << log();
  Child obs({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
             testing::sampleFlv().string(), "-c", "copy", "-f", "flv", "rtmp://" + rtmp + "/main/key"},
            home.path());
  ASSERT_TRUE(eventually([&] { return log().find("OBS connected") != std::string::npos; }, 60s)) << log();
  // Joined however the test ends: the click returns once the question is answered.
  std::jthread click([&] { host->click("Quit"); });
  // The question comes up; closing it keeps Lagwell and the stream running.
  std::vector<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] { return !(dialog = windowIds("^Quit Lagwell\\?$")).empty(); }, 60s));
  ASSERT_TRUE(askToClose(display, dialog[0]));
  click.join();
  EXPECT_FALSE(lagwell->wait(1s).has_value()) << "a closed question is no yes";
  EXPECT_TRUE(obs.running());
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/ping.gif")->status, 200);
}

TEST_F(Desktop, WithoutATrayHostItRunsOnAndSaysSo) {
  auto lagwell = start({});
  ASSERT_TRUE(eventually([&] { return log().find("tray: no tray on this desktop") != std::string::npos; }, 60s))
      << log() << lagwell->err();
  ASSERT_TRUE(eventually([&] { return windows() == 1; }, 60s));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post(("/" + token() + "/quit").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(lagwell->wait(10s), 0);
}

TEST_F(Desktop, APortTakenIsShownBeforeTheProgramEnds) {
  auto taken = platform::TcpListener::listen(rtmp);
  ASSERT_TRUE(taken.ok());
  auto lagwell = start({});
  std::vector<unsigned long> box;
  ASSERT_TRUE(eventually([&] { return !(box = windowIds("^Lagwell can't start$")).empty(); }, 60s)) << lagwell->err();
  EXPECT_TRUE(lagwell->running()) << "it waits for the user to read it";
  ASSERT_TRUE(askToClose(display, box[0]));
  EXPECT_EQ(lagwell->wait(10s), 1);
  EXPECT_NE(log().find("can't listen on " + rtmp + ": port " + rtmp.substr(rtmp.rfind(':') + 1) + " is taken"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("tray"), std::string::npos) << "no tray before the ports are had: " << log();
}

TEST_F(Desktop, ADamagedSettingsFileIsShownWhenOBSStartsIt) {
  testing::writeFile(home / ".config" / "Lagwell" / "settings.json", "{\"v\": 2,");
  auto lagwell = start({"lagwell:obs"});
  std::vector<unsigned long> box;
  ASSERT_TRUE(eventually([&] { return !(box = windowIds("^Lagwell can't start$")).empty(); }, 60s)) << lagwell->err();
  EXPECT_TRUE(lagwell->running()) << "it waits for the user to read it";
  ASSERT_TRUE(askToClose(display, box[0]));
  EXPECT_EQ(lagwell->wait(10s), 1);
  EXPECT_NE(log().find("settings.json is damaged: "), std::string::npos) << log();
  EXPECT_NE(log().find("No backup of it can be restored: move "), std::string::npos) << log();
}

TEST_F(Desktop, NoOpenStaysOutOfSight) {
  auto lagwell = start({"-noopen"});
  ASSERT_TRUE(eventually([&] { return log().find("Control page: ") != std::string::npos; }, 60s)) << lagwell->err();
  EXPECT_FALSE(eventually([&] { return windows() > 0; }, 1s));
}

}  // namespace
}  // namespace lagwell
