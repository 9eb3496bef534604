// A test tone as OBS would send it (AAC LC frames and their configuration,
// made by Debian's ffmpeg or read from a file), and AAC
// decoded back to samples to judge what a stretch made of it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/adts.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell::testing {

struct AacTrack {
  relay::AacFormat format;
  std::vector<uint8_t> config;  // the bytes after a sequence header's prefix
  std::vector<std::vector<uint8_t>> frames;
};

// Runs Debian's ffmpeg; false (with a test failure) when it fails.
inline bool runFfmpeg(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  Child c(args, dir);
  const auto rc = c.wait(std::chrono::seconds(60));
  EXPECT_EQ(rc, 0) << c.err();
  return rc == 0;
}

// An ADTS stream cut into frames, with the configuration its first header
// says.
inline AacTrack aacFromAdts(std::string_view bytes) {
  AacTrack t;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  relay::AdtsReader r;
  EXPECT_TRUE(r.feed(std::span(b, bytes.size()), t.frames).ok());
  if (bytes.size() < relay::kAdtsHeaderSize) return t;
  const int objectType = (b[2] >> 6) + 1, rateIndex = (b[2] >> 2) & 0x0F, ch = ((b[2] & 1) << 2) | (b[3] >> 6);
  t.config = {static_cast<uint8_t>((objectType << 3) | (rateIndex >> 1)),
              static_cast<uint8_t>(((rateIndex & 1) << 7) | (ch << 3))};
  t.format = {objectType, rateIndex, relay::kAacRates[rateIndex], ch};
  return t;
}

// AAC of what a lavfi source graph plays, made by Debian's ffmpeg.
inline AacTrack aacOf(const std::filesystem::path& dir, const std::string& source, int channels, int bitRate) {
  const auto file = dir / "source.aac";
  if (!runFfmpeg(dir, {"-f", "lavfi", "-i", source, "-ac", std::to_string(channels), "-c:a", "aac", "-b:a",
                       std::to_string(bitRate), "-f", "adts", file.string()}))
    return {};
  return aacFromAdts(readFile(file));
}

// A sine of freq Hz faded in and out over 20 ms, so that the tone itself
// has no click at either end.
inline AacTrack aacTone(const std::filesystem::path& dir, int rate, int channels, double seconds, int bitRate,
                        int freq = 1000) {
  return aacOf(dir,
               fmt::format("sine=frequency={}:sample_rate={}:duration={},afade=t=in:d=0.02,afade=t=out:st={}:d=0.02",
                           freq, rate, seconds, seconds - 0.02),
               channels, bitRate);
}

// Raw frames of format, decoded by Debian's ffmpeg: interleaved samples.
inline std::vector<float> decodeAac(const std::filesystem::path& dir, const relay::AacFormat& format,
                                    const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> adts;
  for (const auto& f : frames) EXPECT_TRUE(relay::appendAdts(adts, format, f).ok());
  const auto in = dir / "decode.aac", out = dir / "decode.f32";
  writeFile(in, std::string_view(reinterpret_cast<const char*>(adts.data()), adts.size()));
  if (!runFfmpeg(dir, {"-f", "aac", "-i", in.string(), "-f", "f32le", out.string()})) return {};
  const std::string pcm = readFile(out);
  std::vector<float> s(pcm.size() / sizeof(float));
  std::memcpy(s.data(), pcm.data(), s.size() * sizeof(float));
  return s;
}

// One channel of interleaved samples.
inline std::vector<float> channel(const std::vector<float>& s, int channels, int c) {
  std::vector<float> out;
  for (size_t i = static_cast<size_t>(c); i < s.size(); i += static_cast<size_t>(channels)) out.push_back(s[i]);
  return out;
}

// The frequency from the rising zero crossings between from and to.
inline double toneFrequency(const std::vector<float>& x, size_t from, size_t to, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < to && i < x.size(); i++) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      crossings++;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

inline float largestStep(const std::vector<float>& x) {
  float most = 0;
  for (size_t i = 1; i < x.size(); i++) most = std::max(most, std::abs(x[i] - x[i - 1]));
  return most;
}

// Where the tone last has half its amplitude, in its fade-out (atempo
// hears an onset early, an end on time).
inline size_t toneEnd(const std::vector<float>& x, float amplitude) {
  for (size_t i = x.size(); i > 0; i--) {
    if (std::abs(x[i - 1]) >= amplitude / 2) return i - 1;
  }
  return 0;
}

inline float peak(const std::vector<float>& x) {
  float most = 0;
  for (float v : x) most = std::max(most, std::abs(v));
  return most;
}

}  // namespace lagwell::testing
