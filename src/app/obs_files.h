// The two files that tie Lagwell to OBS without a plug-in: the dock page OBS
// shows as a custom browser dock, and the script that starts Lagwell with OBS
// and closes it with OBS. Both are rewritten at every normal start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::app {

// Replaces every occurrence of what (all) or only the first.
std::string fill(std::string text, std::string_view what, std::string_view with, bool all);

// Writes "dock.html" into dir with the control and ping addresses; returns
// its file:// address.
Result<std::string> writeDock(const std::filesystem::path& dir, std::string_view control, std::string_view ping);
// Writes "lagwell.lua" into dir, naming exe, in this system's form; returns
// its path.
Result<std::filesystem::path> writeScript(const std::filesystem::path& dir, const std::filesystem::path& exe);

}  // namespace lagwell::app
