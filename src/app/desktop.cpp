#include "app/desktop.h"

#include "app/app.h"
#include "app/embedded.h"
#include "app/window.h"
#include "base/log.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace lagwell::app {
namespace {

// The hint shows once per user, ever: an empty marker file remembers it.
void hintOnce(const std::filesystem::path& programDir) {
  const auto marker = programDir / "tray-hint-shown";
  if (std::filesystem::exists(marker)) return;
  (void)platform::writeFile(marker, "", platform::FileMode::Private);
  platform::shell::notify(
      "Lagwell is still running",
      "It keeps relaying your stream. Click this icon to open it again; right-click > Quit to close it.");
}

}  // namespace

std::filesystem::path localDir() {
  if (auto c = platform::cacheDir()) return *c / "Lagwell";
  return platform::tempDir() / "Lagwell";
}

bool App::trayQuit() {
  const std::string warning = liveWarning();
  if (!warning.empty() && !platform::shell::askYesNo("Quit Lagwell?", warning)) return false;
  exit();
}

bool startDesktop(App& app, Window& window, const std::string& title, const std::filesystem::path& programDir) {
  if (!platform::shell::start()) {
    logLine("window: no desktop to show a window on, the dashboard opens in the browser");
    return false;
  }
  platform::shell::mainThread.assertHeld();
  // The tray's icon, where the icon theme lookup finds it.
  const auto icons = localDir() / "icons";
  if (platform::makeDirs(icons, std::filesystem::perms::owner_all)) {
    if (const EmbeddedFile* svg = webFile("lagwell.svg")) {
      if (!platform::writeFile(icons / "lagwell.svg", svg->bytes, platform::FileMode::Private))
        logLine("tray: can't write its icon");
    }
  }
  const bool host = platform::shell::startTray(
      title, icons, [&window] { window.open(""); }, [&app] { (void)app.trayQuit(); });
  if (!host) logLine("tray: no tray on this desktop; start Lagwell again to bring its window back");
  window.firstClosed = [programDir] { hintOnce(programDir); };
  return true;
}

}  // namespace lagwell::app
