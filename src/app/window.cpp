#include "app/window.h"

#include "base/log.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "platform/this_process.h"

namespace lagwell::app {

void Window::open(std::string_view dest) {
  if (testRun_) return;
  const std::string url = dest.empty() ? page_ : page_ + "#dest=" + std::string(dest);
  if (!platform::shell::started()) {
    if (auto st = platform::openBrowser(url); !st) logf("can't open the browser: {}", st.error().message());
    return;
  }
  {
    // A request while one is being opened is dropped: one window at a time.
    MutexLock lock(mu_);
    if (opening_) return;
    opening_ = true;
  }
  platform::shell::post([this, url, navigate = !dest.empty()] {
    platform::shell::mainThread.assertHeld();
    if (platform::shell::windowOpen()) {
      if (navigate) {
        platform::shell::navigate(url);
      } else {
        platform::shell::present();
      }
    } else {
      show(url);
    }
    MutexLock lock(mu_);
    opening_ = false;
  });
}

bool Window::isOpen() { return platform::shell::started() && platform::shell::windowOpen(); }

void Window::show(const std::string& url) {
  const Status st = platform::shell::openWindow({.title = title_, .url = url, .dataDir = dataDir_, .closed = [this] {
                                                   bool first = false;
                                                   {
                                                     MutexLock lock(mu_);
                                                     first = !shown_;
                                                     shown_ = true;
                                                   }
                                                   if (first && firstClosed) firstClosed();
                                                 }});
  if (!st) {
    logf("window: {}, opening the browser instead", st.error().message());
    if (auto opened = platform::openBrowser(url); !opened) {
      logf("can't open the browser: {}", opened.error().message());
      // A click that shows nothing at all leaves the user guessing: say why,
      // and where the dashboard is.
      platform::messageBox("Lagwell can't show its dashboard",
                           fmt::format("Lagwell can't show its dashboard: {}, and {}. Open it in any browser at\n{}",
                                       st.error().message(), opened.error().message(), url),
                           platform::kMessageBoxError);
    }
  }
}

void Window::run() {
  if (platform::shell::started()) platform::shell::run();
  platform::waitForever();
}

}  // namespace lagwell::app
