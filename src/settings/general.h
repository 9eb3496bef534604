// The general options: buffer memory and folder, window, update checks, what
// turning the delay off does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/records.h"

namespace lagwell::settings {

inline constexpr int64_t kDefaultRamCapMB = 768;
inline constexpr int64_t kMinRamCapMB = 64;
inline constexpr int64_t kMaxRamCapMB = 16384;
// The dashboard's RAM slider: 128 MB steps up to 4 GB, so that a drag lands on
// sizes that matter; the settings file and the API take the whole range above.
inline constexpr int64_t kRamSliderMinMB = 128;
inline constexpr int64_t kRamSliderMaxMB = 4096;
inline constexpr int64_t kRamSliderStepMB = 128;
// The delay lengths the program takes, in whole seconds.
inline constexpr int64_t kMinDelayS = 5;
inline constexpr int64_t kMaxDelayS = 600;
// How much slower the stream plays while the delay builds by speed, and
// faster while it is left that way, in percent.
inline constexpr int64_t kMinSpeedChangePct = 2;
inline constexpr int64_t kMaxSpeedChangePct = 25;
inline constexpr int64_t kDefaultSpeedChangePct = 7;

// The options as shown, defaults filled in.
struct General {
  int64_t ramCapMB = kDefaultRamCapMB;
  bool driveOnly = false;
  std::string bufferFolder;
  bool windowOpen = false;
  bool updateCheck = true;
  std::string offMode = "cut";       // "cut", "catchup" or "speedup"
  std::string buildMode = "screen";  // "screen" (the delay screen) or "stretch" (playing slower)
  // After a dump: "screen" (it plays where the cut was, the delay stays),
  // "stretch" (straight on, the delay builds again by playing slower) or
  // "none" (straight on, the delay stays shorter).
  std::string rebuildMode = "screen";
  int64_t speedChangePct = kDefaultSpeedChangePct;
};

// A change: absent fields stay as they are.
struct GeneralChange {
  std::optional<int64_t> ramCapMB;
  std::optional<bool> driveOnly;
  std::optional<std::string> bufferFolder;
  std::optional<bool> windowOpen;
  std::optional<bool> updateCheck;
  std::optional<std::string> offMode;
  std::optional<std::string> buildMode;
  std::optional<std::string> rebuildMode;
  std::optional<int64_t> speedChangePct;

  // Touches the buffer storage, which can't change while a stream is live.
  bool storageChange() const { return ramCapMB || driveOnly || bufferFolder; }
};

Status fromJson(const Json& v, GeneralChange& out);
Json toJson(const General& g);

}  // namespace lagwell::settings
