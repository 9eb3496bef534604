// What the settings file holds: encoders, destinations, the general options
// and what OBS last sent, with the JSON shapes they are written in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"

namespace lagwell::settings {

using json::Json;

// Current layout version of the file.
inline constexpr int64_t kLayoutVersion = 2;

// One RTMP application name OBS publishes to.
struct Encoder {
  std::string name;
  std::string label;  // as the user typed it, trimmed, at most 40 characters
  bool enhanced = false;
  bool vertical = false;  // only ever true together with enhanced
};

// Which encoder, and which picture of it, feeds a destination.
struct Source {
  std::string encoder;
  std::string pick;  // "" the default picture, "vertical" the vertical canvas
};

struct Record {
  std::string folder;  // absolute; empty means the default record folder
  bool includeDelay = false;
  std::string format;  // "mp4" or "mkv"
};

struct Destination {
  std::string id;
  std::string platform;
  Source source;
  std::string server;     // empty means the platform's default server
  std::string sealedKey;  // the own stream key, encrypted ("key_dpapi"); empty: the key OBS sends
  bool manual = false;
  std::optional<settings::Record> record;  // for "record" destinations
};

struct SeenTrack {
  int64_t track = 0;
  std::string codec;
  int64_t width = 0;
  int64_t height = 0;
};

// What OBS last sent on one encoder.
struct Seen {
  std::string at;  // RFC 3339, local offset, whole seconds
  std::vector<SeenTrack> tracks;
};

using SeenMap = std::map<std::string, Seen>;

// The whole file.
struct RecordsFile {
  int64_t v = kLayoutVersion;
  std::vector<Encoder> encoders;
  std::vector<Destination> destinations;
  // A list that was never filled is written as null, one that was emptied as [].
  bool encodersFilled = false;
  bool destinationsFilled = false;
  int64_t ramCapMB = 0;
  bool driveOnly = false;
  std::string bufferFolder;
  bool windowOpen = false;
  int64_t delayS = 0;
  SeenMap seen;
  bool noUpdateCheck = false;
  std::string skippedVersion;
  std::string offMode;
  std::string buildMode;       // empty: "screen"
  std::string rebuildMode;     // empty: "screen"
  int64_t speedChangePct = 0;  // 0: the default
};

// A missing file, and the state after a reset: one encoder "main".
RecordsFile defaults();

// Decoding keeps what the JSON leaves out; a null object is no change; a
// value of another type is an error.
Status decode(const Json& v, Encoder& out);
Status decode(const Json& v, Source& out);
Status decode(const Json& v, Record& out);
Status decode(const Json& v, Destination& out);
Status decode(const Json& v, SeenTrack& out);
Status decode(const Json& v, Seen& out);
Status decode(const Json& v, SeenMap& out);
Status decode(const Json& v, RecordsFile& out);

Json toJson(const Encoder& e);
Json toJson(const Source& s);
Json toJson(const Record& r);
Json toJson(const Destination& d);
Json toJson(const Seen& s);
Json toJson(const SeenMap& seen);
Json toJson(const RecordsFile& d);

Status fromJson(const Json& v, Source& out);

}  // namespace lagwell::settings
