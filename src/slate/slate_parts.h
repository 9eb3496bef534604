// The steps SlateMaker takes to make a delay-screen clip, one group per file:
// probing the stream (slate_probe.cpp), choosing and setting up the encoder
// (slate_encoders.cpp), the spinner's filter graphs (slate_graphs.cpp), and
// encoding and reading the clip files (slate_clips.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "slate/slate.h"

namespace lagwell::relay {

// Tool time-outs.
inline constexpr auto kProbeTimeout = std::chrono::seconds(10);
inline constexpr auto kEncodeTimeout = std::chrono::seconds(60);

// --- probing (slate_probe.cpp) ---------------------------------------------

Result<Props> probeVideo(const fs::path& path, const Context& ctx = Context());
// Probes one key frame with its configuration through a temporary file in dir.
Result<Props> probeKey(const SharedBytes& config, const SharedBytes& key, const fs::path& dir);

std::string frameRate(const std::vector<Duration>& times);
// Every rate frameRate gives.
std::vector<std::string> frameRates();
Duration fpsDuration(const std::string& fps);
// Every property a clip must match, in a fixed form: part of the cache's key,
// so it never changes for a given stream.
std::string describe(const Props& p);
// The same for a person: what the probe didn't say is left out.
std::string describeReadably(const Props& p);
// Codec, profile and size: how the log names a track.
std::string describeBriefly(const Props& p);

// --- encoder arguments (slate_encoders.cpp) ----------------------------------

std::vector<std::string> matchArgs(const Props& p);
std::vector<std::string> colourTags(const Props& p);
std::vector<std::string> quality(const std::string& encoder);
// Encoders per codec name, in the order they are tried.
const std::vector<std::string>& encoders(const std::string& codec);
// ffmpeg's output options that encode part of the stream's own picture
// again to match it, at about its bit rate (0: not known), with the
// system's software encoder; empty when it has none for the codec.
std::vector<std::string> resumeEncoding(const Props& p, int bitRate);

// --- filter graphs (slate_graphs.cpp) ----------------------------------------

// Side of the (square) spinner and its top-left corner on the page.
struct RingPlace {
  int d = 0, x = 0, y = 0;
};
RingPlace ringPlacement(int w, int h);
// The options that convert a picture to the stream's colour matrix and range.
std::string colourOptions(const Props& p);
// The clip's graph, for the page as input 0 and one turn of spinner frames
// as input 1, ending in pixFmt; and the encoder's pixel format.
std::string clipGraph(const Props& p, int turn, const std::string& fps, const std::string& pixFmt);
std::string pixelFormat(const Props& p, const std::string& encoder);

// --- clip files (slate_clips.cpp) --------------------------------------------

struct Encoded {
  std::string encoder;
  relay::Clip clip;
};
// inputs are ffmpeg's input options; graph gives the filter graph for the
// encoder's pixel format, ending where its output is named.
Result<Encoded> encode(const std::vector<std::string>& inputs,
                       const std::function<std::string(const std::string&)>& graph, int frames, const Props& p,
                       const std::string& fps, const fs::path& out, const Context& ctx = Context());

Result<Clip> readClip(std::span<const uint8_t> bytes, const std::string& fps);
std::vector<uint8_t> writeFLV(const std::vector<SharedBytes>& bodies, Duration start,
                              const std::vector<Duration>& times);

}  // namespace lagwell::relay
