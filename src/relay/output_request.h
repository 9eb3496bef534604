// What the relay is asked to send for one output of an input: to an RTMP or
// RTMPS server with a stream key, or into a recording; and the small helpers
// for stream keys in logs and URLs.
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

// A recording's file: its folder (resolved, never empty), whether it starts
// at the live edge or with the delay, MP4 or else MKV.
struct Recording {
  std::string dir;
  bool includeDelay = false;
  bool mp4 = false;
};

// Made once from a stored destination (or a test target); the sender is
// given it as it is.
struct OutputRequest {
  std::string name;
  std::optional<Url> url;  // the stream key travels as the fragment
  bool split = false;
  uint8_t track = 0;
  bool vertical = false;
  bool horizontal = false;
  std::string platform;
  std::function<Result<Url>()> resolve;  // wins over URL when set
  std::string yieldTo;
  bool manual = false;
  std::optional<Recording> record;
  std::function<Status()> ready;
};

// A key as logs may show it: never the key itself.
std::string maskKey(std::string_view key);
// The key with Twitch's bandwidth-test option, added once.
std::string bandwidthTest(std::string_view key);
// The request with its key (and what Resolve gives) in bandwidth-test mode.
OutputRequest withBandwidthTest(const OutputRequest& r);
// "/main/KEY?x=1" -> ("main", "KEY"); the caller appends the query.
std::pair<std::string, std::string> splitPath(std::string_view path);

}  // namespace lagwell::relay
