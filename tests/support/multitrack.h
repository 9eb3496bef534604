// The stream OBS sends with Enhanced Broadcasting, built from two ordinary
// single-track H.264 FLV files: the video of the first as track 0 and of the
// second as track 1, each in one-track multitrack packets, the first file's
// AAC audio in the legacy form and its onMetaData. Also the way back to the
// legacy form, an FLV writer, and sample inputs made with ffmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "support/rtmp_peers.h"

namespace lagwell::testing {

// A legacy AVC video body ([frame type << 4 | 7, AVC packet type, composition
// time, payload]) as a one-track multitrack body carrying the given track:
// [0x80 | frame type << 4 | 6, packet type, "avc1", track, (composition time
// for coded frames), payload].
Result<std::vector<uint8_t>> toMultitrack(std::span<const uint8_t> legacy, uint8_t track);

// The reverse: a one-track multitrack "avc1" body as a legacy AVC body.
Result<std::vector<uint8_t>> toLegacy(std::span<const uint8_t> multitrack);

// Track id of a one-track multitrack video body, or -1 for any other body.
int multitrackTrack(std::span<const uint8_t> body);

// Merges the tags of two single-track H.264 files of one frame rate and GOP:
// a's tags in their order, its video as track 0, and behind each video tag of
// a the next video tag of b as track 1, with a's timestamp (b's other tags
// are dropped; its video tags beyond a's keep their spacing).
Result<std::vector<FlvTag>> mergeMultitrack(const std::vector<FlvTag>& a, const std::vector<FlvTag>& b);

// Writes an FLV file (header, tags, previous-tag sizes).
Status writeFlv(const std::filesystem::path& file, const std::vector<FlvTag>& tags);

// Makes an H.264 FLV with ffmpeg's test source (libx264, 25 frames a second,
// a key frame every second), with AAC audio when asked.
Status makeSampleFlv(const std::filesystem::path& file, int width, int height, int seconds, bool audio);

// Two inputs for a multitrack stream, made once per test program: a is
// 1920x1080 with AAC audio, b is 1080x1920 without audio; same rate and GOP.
struct TrackPair {
  std::filesystem::path a;
  std::filesystem::path b;
};
const TrackPair& multitrackSamples();

}  // namespace lagwell::testing
