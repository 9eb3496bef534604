// What the relay asks of the settings when OBS connects: the stream key
// adapted to a destination's platform, and what OBS's own files say.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "settings/records.h"

namespace lagwell::settings {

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
