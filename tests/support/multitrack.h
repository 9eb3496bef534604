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

// A legacy AAC audio body ([0xAF, AAC packet type, payload]) as a one-track
// multitrack audio body carrying the given track, as OBS sends its second
// and later audio tracks: [0x90 | 5, packet type, "mp4a", track, payload].
Result<std::vector<uint8_t>> toMultitrackAudio(std::span<const uint8_t> legacy, uint8_t track);

// The stream's tags with the AAC audio of `audio` added as the given track,
// each tag in timestamp order behind the stream's own of that time.
Result<std::vector<FlvTag>> addAudioTrack(const std::vector<FlvTag>& stream, const std::vector<FlvTag>& audio,
                                          uint8_t track);

// Writes an FLV file (header, tags, previous-tag sizes).
Status writeFlv(const std::filesystem::path& file, const std::vector<FlvTag>& tags);

// Makes an H.264 FLV with ffmpeg's test source (libx264, 25 frames a second,
// a key frame every second), with AAC audio when asked.
Status makeSampleFlv(const std::filesystem::path& file, int width, int height, int seconds, bool audio);

// An FLV of OBS's shape made with ffmpeg: H.264 at 30 pictures a second
// with a key frame every 2 s, each picture different (noise over the test
// card, which repeats each second); a tone as 48 kHz stereo AAC at 160 kb/s.
// An empty size leaves the video out, a tone of 0 the audio.
Status makeObsFlv(const std::filesystem::path& file, const std::string& size, int toneHz, int seconds);

// Two inputs for a multitrack stream, made once per test program: a is
// 1920x1080 with AAC audio, b is 1080x1920 without audio; same rate and GOP.
struct TrackPair {
  std::filesystem::path a;
  std::filesystem::path b;
};
const TrackPair& multitrackSamples();

}  // namespace lagwell::testing
