// The platforms a destination can send to, in the order the dashboard lists
// them, with their display names and default ingest servers.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace lagwell::settings {

inline constexpr std::array<std::string_view, 7> kPlatformIDs = {"twitch", "youtube", "shorts", "tiktok",
                                                                 "kick",   "record",  "custom"};

using TextMap = std::map<std::string, std::string, std::less<>>;

// Platform id to display name.
const TextMap& platformNames();
// Platform id to default server; platforms without one are absent.
const TextMap& platformServers();

bool validPlatform(std::string_view id);
// Display name, empty for an id outside the table.
std::string platformName(std::string_view id);
// Default server, empty when the platform has none.
std::string defaultServer(std::string_view id);

// Where Twitch takes Enhanced Broadcasting (several video tracks).
inline constexpr std::string_view kTwitchEnhancedServer = "rtmp://ingest.global-contribute.live-video.net/app";
// Recognises a YouTube server in settings of the older layout.
inline constexpr std::string_view kYouTubeDomain = "youtube.com";

}  // namespace lagwell::settings
