// The desktop around the dashboard: the tray icon, the window's web view
// storage, the one-time hint, and asking before quitting while live.
#pragma once

#include <filesystem>
#include <string>

namespace lagwell::app {

struct App;
class Window;

// Starts the desktop shell on the main thread with the tray; false when
// there is no desktop to show it on (the browser serves instead).
bool startDesktop(App& app, Window& window, const std::string& title, const std::filesystem::path& programDir);

// The folder for the web view's storage and the tray icon: the cache folder's
// "Lagwell", else the temporary folder's.
std::filesystem::path localDir();

}  // namespace lagwell::app
