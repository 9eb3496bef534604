// Delay-screen clips: a still page with an animated spinner over it, encoded
// once per stream format (codec, size, frame rate, profile, level, pixel
// format, colours) so it can stand in for a track inside the same outgoing
// stream while the delay builds. Clips are cached on disk by a key of all that.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "relay/flv.h"

namespace lagwell::relay {

namespace fs = std::filesystem;

// What ffprobe says of a video stream ("codec_name", "width", "pix_fmt", ...).
using Props = std::map<std::string, std::string>;

// How a clip was made.
struct clipSource {
  fs::path png, outer, inner;
  Props v;          // the probe of the stream's sample
  std::string fps;  // frame-rate text
  int turn = 0;     // frames per spinner turn
};

struct Clip {
  SharedBytes Config;               // sequence start to send before the clip
  std::vector<SharedBytes> Frames;  // key frames carry their parameter sets in-band
  Duration Frame{};                 // display time of one frame
  std::shared_ptr<const clipSource> src;
  SharedBytes like;  // the track configuration the clip was fitted to

  // A copy in the tag form of the given track configuration.
  Result<Clip> fit(const SharedBytes& like) const;
};

// The sample of one track that a clip is made from.
struct trackSample {
  bool done = false;
  std::atomic<bool> failed{false};
  int tries = 0;
  Duration wait{};
  SharedBytes config;
  std::vector<SharedBytes> frames;
  std::vector<Duration> times;
};

// Attempts per track configuration before it freezes for good.
inline constexpr int kClipTries = 3;

class SlateMaker {
 public:
  using RenderFn = std::function<Status(int width, int height, const fs::path& png, const Context& ctx)>;

  fs::path Dir;                      // the clip cache
  RenderFn Render;                   // draws the delay-screen page into a PNG
  std::function<std::string()> Look; // identifies the page design

  // Makes (or finds in the cache) the clip for a sample. Tools started for it
  // end with ctx.
  Result<relay::Clip> Clip(const trackSample& s, const Context& ctx = Context());

  // Counts for tests and logs: pages drawn and clips encoded by this maker.
  std::atomic<int> renders{0};
  std::atomic<int> encodes{0};

 private:
  Mutex mu_;  // one clip at a time, process-wide
};

// Tool time-outs.
inline constexpr auto kProbeTimeout = std::chrono::seconds(10);
inline constexpr auto kRingsTimeout = std::chrono::seconds(30);
inline constexpr auto kEncodeTimeout = std::chrono::seconds(60);

Result<Props> probeVideo(const fs::path& path, const Context& ctx = Context());
// Probes one key frame with its configuration through a temporary file in dir.
Result<Props> probeKey(const SharedBytes& config, const SharedBytes& key, const fs::path& dir);

std::string frameRate(const std::vector<Duration>& times);
Duration fpsDuration(const std::string& fps);
std::string describe(const Props& p);
std::vector<std::string> matchArgs(const Props& p);
std::vector<std::string> colourTags(const Props& p);
std::vector<std::string> quality(const std::string& encoder);
// Encoders per codec name, in the order they are tried.
const std::vector<std::string>& encoders(const std::string& codec);

// Side of the (square) spinner rings and their top-left corner on the page.
struct ringPlace {
  int d = 0, x = 0, y = 0;
};
ringPlace ringPlacement(int w, int h);
// The filter graph that draws the two rings, and drawing them.
std::string ringsGraph(int w, int h);
Status spinnerRings(int w, int h, const fs::path& outer, const fs::path& inner, const Context& ctx = Context());
std::string spinnerGraph(int w, int h, int turn, int rings, int offset, const std::string& tail);
// The scale and format filters that end the clip's graph, and the pixel format.
std::string pixelFormat(const Props& p, const std::string& encoder);
std::string tailFilter(const Props& p, const std::string& pixFmt);

struct encoded {
  std::string encoder;
  relay::Clip clip;
};
// graph gives the filter graph for a tail filter (which ends in the
// encoder's pixel format).
Result<encoded> encode(const std::vector<fs::path>& inputs, const std::function<std::string(const std::string&)>& graph,
                       int frames, const Props& p, const std::string& fps, const fs::path& out,
                       const Context& ctx = Context());

Result<Clip> readClip(std::span<const uint8_t> bytes, const std::string& fps);
std::vector<uint8_t> writeFLV(const std::vector<SharedBytes>& bodies, Duration start, const std::vector<Duration>& times);

}  // namespace lagwell::relay
