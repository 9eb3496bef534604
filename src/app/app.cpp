#include "app/app.h"

#include <unistd.h>

#include "relay/storage.h"
#include "settings/settings.h"

namespace lagwell::app {

void App::applyStorage() {
  const auto g = store->General();
  storage->Configure(g.ramCapMB * 1024 * 1024, g.driveOnly, g.bufferFolder);
}

void App::exit() {
  // Ends at once: tasks still running must not see objects destroyed.
  ::_exit(0);
}

}  // namespace lagwell::app
