// What the relay asks of the settings when OBS connects: one route
// description per destination, with the stream key adapted to its platform.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "settings/records.h"

namespace lagwell::settings {

// One destination as the relay will send to it (toRoute makes the relay's
// Route of it). Resolve and Ready read the settings each time
// they run (an edit takes effect at the next connection attempt); they are
// empty for recordings. They hold the store, which lives for the process.
struct DestinationRoute {
  std::string ID;
  std::string Platform;
  bool Vertical = false;    // takes the vertical picture
  bool Horizontal = false;  // takes the horizontal picture alone (no pick, not Twitch)
  bool Manual = false;
  std::optional<settings::Record> Record;
  // The server address with the stream key, exactly, as its fragment.
  std::function<Result<Url>()> Resolve;
  std::function<Status()> Ready;
};

inline constexpr const char* kNeedsKey =
    "needs its own stream key: OBS sends one key, and it goes to another destination";

// The key OBS sent, adapted for a destination without a key of its own:
// Twitch takes it whole; a Twitch key never goes elsewhere; other platforms
// lose Twitch's query items.
std::string streamKeyFor(std::string_view platform, std::string_view key);

// The value of key in [section] of an INI file; empty when the file or the
// key is missing.
std::string iniValue(const std::filesystem::path& path, std::string_view section, std::string_view key);

// Whether OBS (configuration in obsFolder) streams to Twitch in bandwidth-test mode.
bool obsTwitchTestIn(const std::filesystem::path& obsFolder);

}  // namespace lagwell::settings
