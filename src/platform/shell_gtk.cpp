#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace lagwell::platform::shell {
namespace {

std::atomic<bool> running{false};
std::thread::id mainId;
std::atomic<bool> shown{false};  // the window, for other threads

// Main-thread state: GTK objects are only touched there.
GtkWidget* window = nullptr;
GtkWidget* view = nullptr;
AppIndicator* indicator = nullptr;
std::function<void()> trayOpen, trayQuit;

gboolean runPosted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

// Runs fn on the main thread and waits for its answer.
template <typename T>
T onMain(std::function<T()> fn) {
  // The tray's menu runs on the main thread already.
  if (std::this_thread::get_id() == mainId) return fn();
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  post([p, fn = std::move(fn)] { p->set_value(fn()); });
  return f.get();
}

}  // namespace

MainThread mainThread;

void MainThread::assertHeld() const { assert(std::this_thread::get_id() == mainId); }

bool start() {
  if (running) return true;
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  mainId = std::this_thread::get_id();
  running = true;
  return true;
}

bool started() { return running; }

void run() {
  for (;;) gtk_main();
}

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), nullptr);
}

const bool kTrayWithoutWindow = false;

Status openWindow(const WindowOptions& o) {
  if (window != nullptr) return {};
  auto* data = webkit_website_data_manager_new("base-data-directory", (o.dataDir / "data").c_str(),
                                               "base-cache-directory", (o.dataDir / "cache").c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  if (view == nullptr) return Error("the web view didn't start");
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // No browser context menu: the dashboard is the program's own interface.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  int mw = 0, mh = 0;
  if (GdkDisplay* display = gdk_display_get_default()) {
    if (GdkMonitor* m = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                 : gdk_display_get_monitor(display, 0)) {
      GdkRectangle geo{};
      gdk_monitor_get_geometry(m, &geo);
      mw = geo.width;
      mh = geo.height;
    }
  }
  const auto [w, h] = windowSize(mw, mh);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GtkSettings* gs = gtk_settings_get_default())
    g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  auto* closed = new std::function<void()>(o.closed);
  // Closing only hides Lagwell: the window goes, the process stays.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
        window = nullptr;
        view = nullptr;
        shown = false;
        auto* fn = static_cast<std::function<void()>*>(d);
        if (*fn) (*fn)();
      }),
      closed, [](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); }, GConnectFlags(0));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
  gtk_widget_show_all(window);
  shown = true;
  present();
  return {};
}

bool windowOpen() { return shown; }

void navigate(const std::string& url) {
  if (view != nullptr) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  present();
}

void present() {
  if (window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

// Whether anybody shows tray icons on this desktop.
bool trayHost() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean host = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &host);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return host;
}

bool startTray(const std::string& title, const std::filesystem::path& iconDir, std::function<void()> open,
               std::function<void()> quit) {
  // Without a host the indicator library falls back to an old-style status
  // icon that nothing shows; it isn't made at all then.
  if (!trayHost()) return false;
  trayOpen = std::move(open);
  trayQuit = std::move(quit);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* openItem = gtk_menu_item_new_with_label("Open Lagwell");
  GtkWidget* quitItem = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(openItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     if (trayOpen) trayOpen();
                   }),
                   nullptr);
  g_signal_connect(quitItem, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     if (trayQuit) trayQuit();
                   }),
                   nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), openItem);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quitItem);
  gtk_widget_show_all(menu);
  indicator = app_indicator_new("lagwell", "lagwell", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A left click opens the window.
  app_indicator_set_secondary_activate_target(indicator, openItem);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

// The indicator goes with the process.
void removeTray() {}

bool askYesNo(std::string_view title, std::string_view text) {
  std::function<bool()> ask = [t = std::string(title), x = std::string(text)] {
    GtkWidget* d =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s", x.c_str());
    gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
    const int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return r == GTK_RESPONSE_YES;
  };
  return onMain(std::move(ask));
}

void showError(std::string_view title, std::string_view text) {
  std::function<bool()> show = [t = std::string(title), x = std::string(text)] {
    GtkWidget* d =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", x.c_str());
    gtk_window_set_title(GTK_WINDOW(d), t.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return true;
  };
  onMain(std::move(show));
}

std::string pickFolder(std::string_view title) {
  std::function<std::string()> pick = [t = std::string(title)] {
    GtkWidget* d = gtk_file_chooser_dialog_new(t.c_str(), window != nullptr ? GTK_WINDOW(window) : nullptr,
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                               "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        path = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(d);
    return path;
  };
  return onMain(std::move(pick));
}

void notify(std::string_view title, std::string_view text) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Lagwell", 0u, "lagwell", std::string(title).c_str(),
                                       std::string(text).c_str(), nullptr, nullptr, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace lagwell::platform::shell
