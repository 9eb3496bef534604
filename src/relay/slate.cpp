// The maker: finds a stream format's clip in the cache, or draws the page and
// the spinner and encodes one, one clip at a time.
#include "relay/slate.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cmath>
#include <string_view>
#include <system_error>

#include "base/encoding.h"
#include "base/log.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "relay/slate_helpers.h"
#include "relay/slate_parts.h"

namespace lagwell::relay {

using namespace slate_helpers;

namespace {

// Part of every cache key: a new spinner design makes new clips.
constexpr std::string_view kSpinnerDesign = "spinner-2";

// The error_code overload keeps a failed lookup from throwing; an error counts as absent, so the
// caller falls through to making the clip.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Joins the spinner design, the probed format, the frame rate, the pixel format and the page's
// look, and keeps the first 8 digest bytes as 16 hex digits. A change in any part gives new file
// names, so old clips are never matched.
std::string cacheKey(const Props& v, const std::string& fps, const std::string& look) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}", kSpinnerDesign, describe(v), fps, prop(v, "pix_fmt"), look);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return encodeHex(std::span(digest, 8));
}

}  // namespace

Result<relay::Clip> SlateMaker::Clip(const trackSample& s, const Context& ctx) {
  auto config = single(s.config);
  if (!config) return config.error();
  std::vector<SharedBytes> bodies = {*config};
  for (const auto& f : s.frames) {
    auto one = single(f);
    if (!one) return one.error();
    bodies.push_back(std::move(*one));
  }
  const std::string fps = frameRate(s.times);

  // Held through probing, drawing and encoding: every call writes the same probe.flv, so a second
  // caller would overwrite the sample being probed.
  MutexLock lock(mu_);
  if (auto st = platform::makeDirs(Dir, fs::perms(0755)); !st) return st.error();
  const fs::path probe = Dir / "probe.flv";
  const auto flv = writeFLV(bodies, s.times.empty() ? Duration::zero() : s.times.front(), s.times);
  if (auto st = platform::writeFile(probe, flv, platform::FileMode::Shared); !st) return st.error();
  auto v = probeVideo(probe, ctx);
  if (!v) return v.error();
  const std::string codec = prop(*v, "codec_name");
  const int w = toInt(prop(*v, "width")), h = toInt(prop(*v, "height"));
  if ((codec != "h264" && codec != "hevc" && codec != "av1") || w <= 0 || h <= 0) {
    return errorf("can't make a delay screen for {} {}x{}", codec, prop(*v, "width"), prop(*v, "height"));
  }
  // Without a Look function the page adds nothing to the key, so a changed page would still find
  // the old clip.
  const std::string key = cacheKey(*v, fps, Look ? Look() : std::string());
  const Duration frame = fpsDuration(fps);
  // Frames in about one second, the time of one outer ring turn: a frame of 33,333,333 ns gives
  // 30. An unknown frame duration also falls back to 30, which avoids dividing by zero.
  const int turn =
      frame > Duration::zero() ? static_cast<int>(std::lround(1e9 / static_cast<double>(frame.count()))) : 30;

  auto src = std::make_shared<clipSource>();
  src->png = Dir / (key + ".png");
  src->outer = Dir / (key + "-outer.png");
  src->inner = Dir / (key + "-inner.png");
  src->v = *v;
  src->fps = fps;
  src->turn = turn;
  const fs::path clipPath = Dir / (key + ".flv");

  // A hit needs a readable clip and all three pictures, because src hands their paths on.
  // Otherwise the clip file goes and everything is made again.
  if (present(clipPath)) {
    if (const auto bytes = platform::readFile(clipPath)) {
      auto c = readClip(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), fps);
      if (c && present(src->png) && present(src->outer) && present(src->inner)) {
        c->src = src;
        return std::move(*c);
      }
    }
    removeFile(clipPath);
  }

  ++renders;
  if (!Render) return Error("draw delay screen: no page renderer");
  if (auto st = Render(w, h, src->png, ctx); !st) {
    removeFile(src->png);
    return Error::wrap("draw delay screen", st.error());
  }
  if (auto st = spinnerRings(w, h, src->outer, src->inner, ctx); !st) return st.error();
  ++encodes;
  // Input 0 is the page, 1 and 2 the rings. Over 2 * turn frames the outer ring turns twice and
  // the inner one half a turn back, so both end as they began and the clip can loop without a
  // jump.
  auto made = encode(
      {src->png, src->outer, src->inner}, [&](const std::string& tail) { return spinnerGraph(w, h, turn, 1, 0, tail); },
      2 * turn, *v, fps, clipPath, ctx);
  if (!made) return made.error();
  made->clip.src = src;
  // This probe only feeds the log line; if it fails, the clip is still returned.
  auto cv = probeVideo(clipPath, ctx);
  logf("delay screen made with {}, {} fps. Stream: {}. Clip: {}", made->encoder, fps, describe(*v),
       cv ? describe(*cv) : cv.error().message());
  return std::move(made->clip);
}

}  // namespace lagwell::relay
