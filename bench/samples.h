// Inputs the whole-relay benchmarks share.
#pragma once

#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/support.h"

namespace lagwell::bench {

// A 1080p30 stream at a steady 20 Mbit/s with AAC, made by ffmpeg.
inline std::filesystem::path make20MbpsSample(const testing::TempDir& dir, int seconds) {
  using namespace std::chrono_literals;
  const auto file = dir / "20mbps.flv";
  testing::Child enc({"ffmpeg",     "-nostdin",
                      "-loglevel",  "error",
                      "-f",         "lavfi",
                      "-i",         "testsrc2=size=1920x1080:rate=30",
                      "-f",         "lavfi",
                      "-i",         "anoisesrc=sample_rate=48000",
                      "-t",         std::to_string(seconds),
                      "-c:v",       "libx264",
                      "-preset",    "ultrafast",
                      "-b:v",       "20M",
                      "-minrate",   "20M",
                      "-maxrate",   "20M",
                      "-bufsize",   "20M",
                      "-g",         "60",
                      "-c:a",       "aac",
                      "-f",         "flv",
                      file.string()},
                     dir.path());
  (void)enc.wait(180s);
  return file;
}

}  // namespace lagwell::bench
