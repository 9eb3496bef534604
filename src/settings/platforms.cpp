#include "settings/platforms.h"

#include <algorithm>

namespace lagwell::settings {

const TextMap& platformNames() {
  static const TextMap names = {
      {"twitch", "Twitch"}, {"youtube", "YouTube"},     {"shorts", "YouTube Shorts"}, {"tiktok", "TikTok"},
      {"kick", "Kick"},     {"custom", "Other server"}, {"record", "Record to file"},
  };
  return names;
}

const TextMap& platformServers() {
  static const TextMap servers = {
      {"twitch", "rtmp://live.twitch.tv/app"},
      {"youtube", "rtmp://a.rtmp.youtube.com/live2"},
      {"shorts", "rtmp://a.rtmp.youtube.com/live2"},
  };
  return servers;
}

bool validPlatform(std::string_view id) {
  return std::find(kPlatformIDs.begin(), kPlatformIDs.end(), id) != kPlatformIDs.end();
}

std::string platformName(std::string_view id) {
  const auto it = platformNames().find(id);
  return it == platformNames().end() ? std::string() : it->second;
}

std::string defaultServer(std::string_view id) {
  const auto it = platformServers().find(id);
  return it == platformServers().end() ? std::string() : it->second;
}

}  // namespace lagwell::settings
