// What ffprobe reads from a media file: the verdict tests give on recordings.
#pragma once

#include <filesystem>
#include <string>

namespace lagwell::testing {

struct Probe {
  bool ok = false;         // ffprobe read the file without an error
  std::string error;       // what it said otherwise
  double duration = 0;     // of the container, seconds
  std::string videoCodec;  // "h264", "hevc", "av1"
  std::string videoTag;    // "avc1", "hvc1", "av01" (MP4)
  long videoFrames = 0;    // decoded frames of the first video stream
  std::string audioCodec;  // "aac", or empty without audio
};

// Runs Debian's ffprobe on the file, decoding every video frame.
Probe probe(const std::filesystem::path& file);

// The built tools (scripts/ffmpeg.sh) when this build knows them, else "".
std::string builtTool(const std::string& name);

}  // namespace lagwell::testing
