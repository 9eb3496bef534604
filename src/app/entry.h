#pragma once

#include <string>
#include <vector>

namespace lagwell::app {

// The whole start-up; returns the exit status when the process ends early
// (otherwise the window loop keeps the main thread until exit).
int run(const std::vector<std::string>& args);

}  // namespace lagwell::app
