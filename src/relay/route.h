// Where one input goes: an RTMP or RTMPS server with a stream key, or a
// recording; and the small helpers for stream keys in logs and URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/url.h"

namespace lagwell::relay {

struct Recording {
  std::string Dir;
  bool IncludeDelay = false;
  bool MP4 = false;
};

struct Route {
  std::string Name;
  std::optional<Url> URL;  // the stream key travels as the fragment
  bool Split = false;
  uint8_t Track = 0;
  bool Vertical = false;
  bool Horizontal = false;
  std::string Platform;
  std::function<Result<Url>()> Resolve;  // wins over URL when set
  std::string YieldTo;
  bool Manual = false;
  std::optional<Recording> Record;
  std::function<Status()> Ready;
};

// A key as logs may show it: never the key itself.
std::string maskKey(std::string_view key);
// The key with Twitch's bandwidth-test option, added once.
std::string bandwidthTest(std::string_view key);
// The route with its key (and what Resolve gives) in bandwidth-test mode.
Route withBandwidthTest(const Route& r);
// "/main/KEY?x=1" -> ("main", "KEY"); the caller appends the query.
std::pair<std::string, std::string> splitPath(std::string_view path);

}  // namespace lagwell::relay
