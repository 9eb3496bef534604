// The maker: finds a stream format's clip in the cache, or draws the page and
// the spinner and encodes one, one clip at a time.
#include "slate/slate.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/this_process.h"
#include "slate/slate_helpers.h"
#include "slate/slate_parts.h"
#include "slate/spinner.h"

namespace lagwell::relay {

using namespace slate_helpers;

namespace {

// Part of every cache key: a new spinner design makes new clips.
constexpr std::string_view kSpinnerDesign = "spinner-3";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string digest(const std::string& text) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
  return encodeHex(std::span(d, 8));
}

std::string cacheKey(const Props& v, const std::string& fps, const std::string& look) {
  return digest(fmt::format("{}|{}|{}|{}|{}", kSpinnerDesign, describe(v), fps, prop(v, "pix_fmt"), look));
}

// The page depends on its size and design only, so every format of one size
// shares it, and it can be drawn before the stream's format is known.
std::string pageKey(int w, int h, const std::string& look) { return digest(fmt::format("page|{}x{}|{}", w, h, look)); }

// Frames per turn of the spinner: one turn a second.
int turnOf(const std::string& fps) {
  const Duration frame = fpsDuration(fps);
  return frame > Duration::zero() ? static_cast<int>(std::lround(1e9 / static_cast<double>(frame.count()))) : 30;
}

}  // namespace

Status SlateMaker::page(int w, int h, const fs::path& png, const Context& ctx) {
  if (present(png)) return {};
  ++renders;
  if (!render) return Error("draw delay screen: no page renderer");
  // Drawn aside first: a picture cut off half-way must not stand in the cache.
  fs::path part = png;
  part += ".part.png";
  if (auto st = render(w, h, part, ctx); !st) {
    removeFile(part);
    return Error::wrap("draw delay screen", st.error());
  }
  std::error_code ec;
  fs::rename(part, png, ec);
  if (ec) {
    removeFile(part);
    return Error::system(fmt::format("rename {}", utf8FromPath(part)), ec);
  }
  return {};
}

namespace {
std::string bytesKey(const SharedBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
}  // namespace

std::optional<Props> SlateMaker::probed(const SharedBytes& config) {
  MutexLock lock(probeMu_);
  const auto it = probes_.find(bytesKey(config));
  if (it == probes_.end()) return std::nullopt;
  return it->second;
}

Result<Props> SlateMaker::probeTrack(const SharedBytes& config, const SharedBytes& key) {
  if (auto p = probed(config)) return std::move(*p);
  if (auto st = platform::makeDirs(dir, fs::perms(0755)); !st) return st.error();
  auto p = probeKey(config, key, dir);
  if (!p) return p;
  MutexLock lock(probeMu_);
  probes_[bytesKey(config)] = *p;
  return p;
}

Status SlateMaker::prepare(const SharedBytes& config, const SharedBytes& key, const std::string& fps,
                           const Context& ctx) {
  MutexLock lock(mu_);
  if (auto st = platform::makeDirs(dir, fs::perms(0755)); !st) return st;
  auto v = probeTrack(config, key);
  if (!v) return v.error();
  const int w = toInt(prop(*v, "width")), h = toInt(prop(*v, "height"));
  if (w <= 0 || h <= 0) return Error("no picture size");
  const std::string look = design ? design() : std::string();
  // The clip for this format is likely in the cache already: nothing to
  // draw. A few frames tell 60 from 59.94 poorly, so any rate of the same
  // spinner turn counts.
  const int turn = turnOf(fps), d = ringPlacement(w, h).d;
  for (const std::string& rate : frameRates()) {
    if (turnOf(rate) == turn && present(dir / (cacheKey(*v, rate, look) + ".flv"))) return {};
  }
  return drawParts(w, h, dir / (pageKey(w, h, look) + ".png"), d, turn, ctx);
}

Status SlateMaker::drawParts(int w, int h, const fs::path& png, int d, int turn, const Context& ctx) {
  const fs::path frames = spinnerFolder(d, turn);
  if (present(frames)) return page(w, h, png, ctx);
  // The spinner beside the browser, which leaves a core mostly idle while it
  // starts; a page that can't be drawn stops it.
  const Context spinCtx = ctx.child();
  Status spun;
  std::thread spinner([&] {
    platform::lowerThreadPriority();
    // What this thread throws would end the process: it becomes the error.
    try {
      spun = drawSpinner(d, turn, frames, spinCtx);
    } catch (const std::exception& e) {
      spun = Error(e.what());
    }
  });
  Status drawn = page(w, h, png, ctx);
  if (!drawn) spinCtx.cancel();
  spinner.join();
  if (!drawn) return drawn;
  if (!spun) return Error::wrap("draw spinner", spun.error());
  return {};
}

void SlateMaker::dropSpinners() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (startsWith(utf8FromPath(e.path().filename()), "spinner-")) fs::remove_all(e.path(), ec);
  }
}

fs::path SlateMaker::spinnerFolder(int d, int turn) const { return dir / fmt::format("spinner-{}-{}", d, turn); }

Result<relay::Clip> SlateMaker::clip(const TrackSample& s, const Context& ctx) {
  auto config = single(s.config);
  if (!config) return config.error();
  std::vector<SharedBytes> bodies = {*config};
  for (const auto& f : s.frames) {
    auto one = single(f);
    if (!one) return one.error();
    bodies.push_back(std::move(*one));
  }
  const std::string fps = frameRate(s.times);

  MutexLock lock(mu_);
  if (auto st = platform::makeDirs(dir, fs::perms(0755)); !st) return st.error();
  // The track was likely probed from its first key frame already, which
  // says what the whole sample would.
  Result<Props> v = Error("not probed");
  if (auto known = probed(s.config)) {
    v = std::move(*known);
  } else {
    const fs::path probe = dir / "probe.flv";
    const auto flv = writeFLV(bodies, s.times.empty() ? Duration::zero() : s.times.front(), s.times);
    if (auto st = platform::writeFile(probe, flv, platform::FileMode::Shared); !st) return st.error();
    v = probeVideo(probe, ctx);
    if (!v) return v.error();
  }
  const std::string codec = prop(*v, "codec_name");
  const int w = toInt(prop(*v, "width")), h = toInt(prop(*v, "height"));
  if ((codec != "h264" && codec != "hevc" && codec != "av1") || w <= 0 || h <= 0) {
    // A probe that found no video stream at all names nothing.
    if (codec.empty()) return Error("can't make a delay screen: the probe found no picture in the stream");
    return errorf("can't make a delay screen for {} {}x{}", codec, prop(*v, "width"), prop(*v, "height"));
  }
  const std::string look = design ? design() : std::string();
  const std::string key = cacheKey(*v, fps, look);
  const int turn = turnOf(fps);

  auto src = std::make_shared<ClipSource>();
  src->png = dir / (pageKey(w, h, look) + ".png");
  src->v = *v;
  src->fps = fps;
  src->turn = turn;
  const fs::path clipPath = dir / (key + ".flv");

  if (present(clipPath)) {
    if (const auto bytes = platform::readFile(clipPath)) {
      auto c = readClip(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), fps);
      if (c) {
        dropSpinners();
        c->src = src;
        return std::move(*c);
      }
    }
    removeFile(clipPath);
  }

  // The page and the spinner's frames were likely drawn from the first
  // frames, for the frame rate they showed.
  const int d = ringPlacement(w, h).d;
  const fs::path frames = spinnerFolder(d, turn);
  if (auto st = drawParts(w, h, src->png, d, turn, ctx); !st) return st.error();
  ++encodes;
  auto made = encode(
      {"-i", utf8FromPath(src->png), "-framerate", fps, "-i", spinnerPattern(frames)},
      [&](const std::string& pixFmt) { return clipGraph(*v, turn, fps, pixFmt); }, 2 * turn, *v, fps, clipPath, ctx);
  dropSpinners();
  if (!made) return made.error();
  made->clip.src = src;
  auto cv = probeVideo(clipPath, ctx);
  logf("delay screen made with {}, {} fps. Stream: {}. Clip: {}", made->encoder, fps, describeReadably(*v),
       cv ? describeReadably(*cv) : cv.error().message());
  return std::move(made->clip);
}

}  // namespace lagwell::relay
