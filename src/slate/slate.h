// Delay-screen clips: a still page with an animated spinner over it, encoded
// once per stream format (codec, size, frame rate, profile, level, pixel
// format, colours) so it can stand in for a track inside the same outgoing
// stream while the delay builds. Clips are cached on disk by a key of all that.
// The steps that make one (probing, encoder choice, filter graphs, clip files)
// are in slate_parts.h.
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
#include "media/flv.h"

namespace lagwell::relay {

namespace fs = std::filesystem;

// What ffprobe says of a video stream ("codec_name", "width", "pix_fmt", ...).
using Props = std::map<std::string, std::string>;

// How a clip was made.
struct ClipSource {
  fs::path png;     // the page
  Props v;          // the probe of the stream's sample
  std::string fps;  // frame-rate text
  int turn = 0;     // frames per spinner turn
};

struct Clip {
  SharedBytes config;               // sequence start to send before the clip
  std::vector<SharedBytes> frames;  // key frames carry their parameter sets in-band
  Duration frame{};                 // display time of one frame
  std::shared_ptr<const ClipSource> src;
  SharedBytes like;  // the track configuration the clip was fitted to

  // A copy in the tag form of the given track configuration.
  Result<Clip> fit(const SharedBytes& like) const;
};

// The sample of one track that a clip is made from.
struct TrackSample {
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

  fs::path dir;                         // the clip cache
  RenderFn render;                      // draws the delay-screen page into a PNG
  std::function<std::string()> design;  // identifies the page design

  // Makes (or finds in the cache) the clip for a sample. Tools started for it
  // end with ctx.
  Result<relay::Clip> clip(const TrackSample& s, const Context& ctx = Context());
  // Draws the page and the spinner for a track from its first frames, while
  // the sample for its clip is still being collected: fps is the rate those
  // frames show.
  Status prepare(const SharedBytes& config, const SharedBytes& key, const std::string& fps,
                 const Context& ctx = Context());

  // What ffprobe says of a track from its configuration and a key frame,
  // asked once per configuration: the track's description, the drawing
  // ahead and the clip all need it.
  Result<Props> probeTrack(const SharedBytes& config, const SharedBytes& key);

  // Work this maker did: pages drawn and clips encoded (what its cache saves).
  std::atomic<int> renders{0};
  std::atomic<int> encodes{0};

 private:
  Status page(int w, int h, const fs::path& png, const Context& ctx) REQUIRES(mu_);
  // The page of a size into png and the spinner's frames for a ring of d
  // pixels in turn frames, those not drawn yet, at the same time.
  Status drawParts(int w, int h, const fs::path& png, int d, int turn, const Context& ctx) REQUIRES(mu_);
  fs::path spinnerFolder(int d, int turn) const;
  // Spinner frames are only needed while a clip is encoded: once it is made
  // or found, these go, with any that a stop half-way or a wrong guess of
  // the frame rate left.
  void dropSpinners() REQUIRES(mu_);

  std::optional<Props> probed(const SharedBytes& config);

  Mutex mu_;  // one clip at a time, process-wide
  Mutex probeMu_;
  std::map<std::string, Props> probes_ GUARDED_BY(probeMu_);  // by configuration bytes
};

}  // namespace lagwell::relay
