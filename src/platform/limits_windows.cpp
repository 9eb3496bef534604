#include "platform/limits.h"

namespace lagwell::platform {

// Windows sets no per-process limit on handles or sockets that a program
// could raise; the numbers say so by being equal.
Result<OpenFileLimit> raiseOpenFileLimit() { return OpenFileLimit{0, 0}; }

}  // namespace lagwell::platform
