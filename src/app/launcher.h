// What start-up does before the program serves anything: moving the old
// folder over, finding a running copy, talking to it, naming addresses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::app {

// Copies the older release's folder into the program folder once, when only
// the old one exists. Errors are ignored: the program starts fresh then.
void migrateOldFolder(const std::filesystem::path& oldDir, const std::filesystem::path& programDir);

// The loopback name the control page and OBS server are shown under.
inline constexpr const char* kLoopbackName = "lagwell.localhost";

// "127.0.0.1:port" becomes the loopback name (with ":port" unless it is the
// default port); any other address is returned unchanged.
std::string localName(std::string_view address, std::string_view defaultPort);

// The "[::1]" twin of an address on host 127.0.0.1, or empty.
std::string ipv6Twin(std::string_view address);

// True when a copy answers GET /ping.gif on the HTTP address within 500 ms.
bool pingRunning(std::string_view httpAddress);

// Asks the running copy to quit. Without wait, once: a live copy refuses.
// With wait (OBS closing), it asks the copy to end by itself once the stream
// has played out, and returns.
void quitRunning(std::string_view httpAddress, std::string_view token, bool wait);

// Brings the running copy's window up, or opens its page in the browser.
void showRunning(std::string_view httpAddress, std::string_view token);

}  // namespace lagwell::app
