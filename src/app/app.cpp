#include "app/app.h"

#include <unistd.h>

namespace lagwell::app {

void App::exit() {
  // Ends at once: tasks still running must not see objects destroyed.
  ::_exit(0);
}

}  // namespace lagwell::app
