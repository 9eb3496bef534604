// Inputs the whole-relay benchmarks share.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/support.h"

namespace lagwell::bench {

// A 1080p stream as OBS sends one: H.264 with a key frame every two
// seconds, and AAC. The default is a steady 20 Mbit/s at 30 fps.
struct SampleSpec {
  int mbps = 20;
  int fps = 30;
  int seconds = 10;
  bool steady = true;                // the bit rate held every second, as a platform's limit asks
  bool everyPictureDiffers = false;  // as a camera's pictures do
  const char* audio = "anoisesrc=sample_rate=48000";
  int audioKbps = 0;  // 0: ffmpeg's choice
};

inline std::filesystem::path make1080pSample(const testing::TempDir& dir, const SampleSpec& s) {
  using namespace std::chrono_literals;
  const auto file = dir / fmt::format("{}mbps{}fps.flv", s.mbps, s.fps);
  const std::string rate = fmt::format("{}M", s.mbps);
  std::string picture = fmt::format("testsrc2=size=1920x1080:rate={}", s.fps);
  if (s.everyPictureDiffers) picture += ",noise=alls=6:allf=t";
  std::vector<std::string> args{
      "ffmpeg", "-nostdin", "-loglevel", "error",     "-f",    "lavfi", "-i",
      picture,  "-f",       "lavfi",     "-i",        s.audio, "-t",    std::to_string(s.seconds),
      "-c:v",   "libx264",  "-preset",   "ultrafast", "-b:v",  rate};
  if (s.steady) args.insert(args.end(), {"-minrate", rate, "-maxrate", rate, "-bufsize", rate});
  args.insert(args.end(), {"-g", std::to_string(2 * s.fps), "-pix_fmt", "yuv420p", "-c:a", "aac"});
  if (s.audioKbps > 0) args.insert(args.end(), {"-b:a", fmt::format("{}k", s.audioKbps)});
  args.insert(args.end(), {"-f", "flv", file.string()});
  testing::Child enc(args, dir.path());
  (void)enc.wait(600s);
  return file;
}

}  // namespace lagwell::bench
