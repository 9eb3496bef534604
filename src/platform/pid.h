// Process ids, for names that say which run made a file.
#pragma once

#include <cstdint>

namespace lagwell::platform {

int64_t currentProcessId();
// Whether a process with that id runs now (any user's).
bool processRunning(int64_t pid);
// Ends a process at once, without asking (SIGKILL); nothing when it can't.
void killProcess(int64_t pid);

}  // namespace lagwell::platform
