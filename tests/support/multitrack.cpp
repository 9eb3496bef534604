#include "support/multitrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/support.h"

namespace lagwell::testing {
namespace {

constexpr uint8_t kAvcCodecId = 7;
constexpr uint8_t kMultitrackPacket = 6;
constexpr uint8_t kFourCc[4] = {'a', 'v', 'c', '1'};
constexpr uint8_t kAacLegacy = 0xAF;        // AAC, 44 kHz, 16 bit, stereo: what every AAC body says
constexpr uint8_t kAudioMultitrack = 0x95;  // extended header, multitrack packet
constexpr uint8_t kAudioFourCc[4] = {'m', 'p', '4', 'a'};

void put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put24(out, v >> 8);
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<std::vector<uint8_t>> toMultitrack(std::span<const uint8_t> legacy, uint8_t track) {
  if (legacy.size() < 2 || (legacy[0] & 0x80) != 0 || (legacy[0] & 0x0f) != kAvcCodecId) {
    return Error("not a legacy AVC video body");
  }
  const uint8_t frameType = (legacy[0] >> 4) & 0x07;
  const uint8_t packetType = legacy[1];
  if (packetType > 2) return errorf("unknown AVC packet type {}", packetType);
  if (packetType != 2 && legacy.size() < 5) return Error("short AVC video body");
  std::vector<uint8_t> out;
  out.reserve(legacy.size() + 5);
  out.push_back(static_cast<uint8_t>(0x80 | frameType << 4 | kMultitrackPacket));
  // Multitrack type 0 (one track) in the high nibble; the AVC packet types
  // 0, 1 and 2 have the numbers of sequence start, coded frames and end.
  out.push_back(packetType);
  out.insert(out.end(), std::begin(kFourCc), std::end(kFourCc));
  out.push_back(track);
  if (packetType == 1) out.insert(out.end(), legacy.begin() + 2, legacy.begin() + 5);
  if (packetType != 2) out.insert(out.end(), legacy.begin() + 5, legacy.end());
  return out;
}

Result<std::vector<uint8_t>> toLegacy(std::span<const uint8_t> mt) {
  if (mt.size() < 7 || (mt[0] & 0x80) == 0 || (mt[0] & 0x0f) != kMultitrackPacket) {
    return Error("not a one-track multitrack video body");
  }
  if ((mt[1] >> 4) != 0) return errorf("multitrack type {} carries several tracks", mt[1] >> 4);
  if (!std::equal(std::begin(kFourCc), std::end(kFourCc), mt.begin() + 2)) return Error("not an avc1 track");
  const auto first = static_cast<uint8_t>((mt[0] & 0x70) | kAvcCodecId);
  std::vector<uint8_t> out{first};
  switch (mt[1] & 0x0f) {
    case 0:  // sequence start: the configuration record
      out.insert(out.end(), {0, 0, 0, 0});
      out.insert(out.end(), mt.begin() + 7, mt.end());
      break;
    case 1:  // coded frames with their composition time
      if (mt.size() < 10) return Error("short coded frames body");
      out.push_back(1);
      out.insert(out.end(), mt.begin() + 7, mt.end());
      break;
    case 2:
      out.insert(out.end(), {2, 0, 0, 0});
      break;
    case 3:  // coded frames without composition time
      out.insert(out.end(), {1, 0, 0, 0});
      out.insert(out.end(), mt.begin() + 7, mt.end());
      break;
    default:
      return errorf("no legacy form for packet type {}", mt[1] & 0x0f);
  }
  return out;
}

int multitrackTrack(std::span<const uint8_t> body) {
  if (body.size() < 7 || (body[0] & 0x80) == 0 || (body[0] & 0x0f) != kMultitrackPacket) return -1;
  return body[6];
}

Result<std::vector<FlvTag>> mergeMultitrack(const std::vector<FlvTag>& a, const std::vector<FlvTag>& b) {
  std::vector<FlvTag> second;
  for (const auto& t : b) {
    if (t.type != 9) continue;
    auto body = toMultitrack(t.body, 1);
    if (!body) return Error::wrap(fmt::format("second file, video at {} ms", t.timestamp), body.error());
    second.push_back({t.type, t.timestamp, std::move(*body)});
  }
  std::vector<FlvTag> out;
  size_t j = 0;
  int64_t shift = 0;
  for (const auto& t : a) {
    if (t.type != 9) {
      out.push_back(t);
      continue;
    }
    auto body = toMultitrack(t.body, 0);
    if (!body) return Error::wrap(fmt::format("first file, video at {} ms", t.timestamp), body.error());
    out.push_back({t.type, t.timestamp, std::move(*body)});
    // The encoder hands out both canvases' pictures of one moment together:
    // the other file's next picture goes right behind, at this time. Files
    // made apart need not agree on their timestamps (an audio encoder's
    // delay shifts a whole file), but with one rate and GOP their pictures
    // pair up in order.
    if (j < second.size()) {
      shift = int64_t{t.timestamp} - second[j].timestamp;
      second[j].timestamp = t.timestamp;
      out.push_back(std::move(second[j++]));
    }
  }
  for (; j < second.size(); ++j) {
    second[j].timestamp = static_cast<uint32_t>(std::max<int64_t>(0, second[j].timestamp + shift));
    out.push_back(std::move(second[j]));
  }
  return out;
}

Result<std::vector<uint8_t>> toMultitrackAudio(std::span<const uint8_t> legacy, uint8_t track) {
  if (legacy.size() < 2 || legacy[0] != kAacLegacy) return Error("not a legacy AAC audio body");
  // AAC's packet types 0 and 1 have the numbers of sequence start and coded frames.
  if (legacy[1] > 1) return errorf("unknown AAC packet type {}", legacy[1]);
  std::vector<uint8_t> out{kAudioMultitrack, legacy[1]};
  out.insert(out.end(), std::begin(kAudioFourCc), std::end(kAudioFourCc));
  out.push_back(track);
  out.insert(out.end(), legacy.begin() + 2, legacy.end());
  return out;
}

Result<std::vector<FlvTag>> addAudioTrack(const std::vector<FlvTag>& stream, const std::vector<FlvTag>& audio,
                                          uint8_t track) {
  std::vector<FlvTag> added;
  for (const auto& t : audio) {
    if (t.type != 8) continue;
    auto body = toMultitrackAudio(t.body, track);
    if (!body) return Error::wrap(fmt::format("audio at {} ms", t.timestamp), body.error());
    added.push_back({t.type, t.timestamp, std::move(*body)});
  }
  std::vector<FlvTag> out;
  out.reserve(stream.size() + added.size());
  std::merge(stream.begin(), stream.end(), added.begin(), added.end(), std::back_inserter(out),
             [](const FlvTag& a, const FlvTag& b) { return a.timestamp < b.timestamp; });
  return out;
}

Status writeFlv(const std::filesystem::path& file, const std::vector<FlvTag>& tags) {
  bool audio = false, video = false;
  for (const auto& t : tags) {
    audio = audio || t.type == 8;
    video = video || t.type == 9;
  }
  std::vector<uint8_t> out{'F', 'L', 'V', 1, static_cast<uint8_t>((audio ? 4 : 0) | (video ? 1 : 0))};
  put32(out, 9);
  put32(out, 0);
  for (const auto& t : tags) {
    if (t.body.size() > 0xffffff) return errorf("tag of {} bytes is too large for FLV", t.body.size());
    out.push_back(t.type);
    put24(out, static_cast<uint32_t>(t.body.size()));
    put24(out, t.timestamp & 0xffffff);
    out.push_back(static_cast<uint8_t>(t.timestamp >> 24));
    put24(out, 0);
    out.insert(out.end(), t.body.begin(), t.body.end());
    put32(out, static_cast<uint32_t>(t.body.size() + 11));
  }
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  f.close();
  if (!f) return errorf("write {}: failed", file.string());
  return okStatus();
}

Status makeSampleFlv(const std::filesystem::path& file, int width, int height, int seconds, bool audio) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       fmt::format("testsrc=size={}x{}:rate=25", width, height)};
  if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  argv.insert(argv.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf",
                           "0", "-pix_fmt", "yuv420p"});
  if (audio) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2"});
  argv.insert(argv.end(), {"-f", "flv", file.string()});
  std::string err;
  const int rc = runProgram(argv, file.parent_path(), std::chrono::seconds(120), &err);
  if (rc != 0) return errorf("ffmpeg ({}): {}", rc, err);
  return okStatus();
}

Status makeObsFlv(const std::filesystem::path& file, const std::string& size, int toneHz, int seconds) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  if (!size.empty()) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}:rate=30,noise=alls=30:allf=t", size)});
  }
  if (toneHz > 0) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:sample_rate=48000", toneHz)});
  }
  argv.insert(argv.end(), {"-t", std::to_string(seconds)});
  if (!size.empty()) {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p"});
  }
  if (toneHz > 0) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2"});
  argv.insert(argv.end(), {"-f", "flv", file.string()});
  std::string err;
  const int rc = runProgram(argv, file.parent_path(), std::chrono::seconds(120), &err);
  if (rc != 0) return errorf("ffmpeg ({}): {}", rc, err);
  return okStatus();
}

const TrackPair& multitrackSamples() {
  static TempDir dir;
  static const TrackPair pair = [] {
    TrackPair p{dir / "horizontal.flv", dir / "vertical.flv"};
    if (auto st = makeSampleFlv(p.a, 1920, 1080, 2, true); !st) ADD_FAILURE() << st.error().message();
    if (auto st = makeSampleFlv(p.b, 1080, 1920, 2, false); !st) ADD_FAILURE() << st.error().message();
    return p;
  }();
  return pair;
}

}  // namespace lagwell::testing
