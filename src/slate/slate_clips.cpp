// Clip files: encoding one with the first encoder that works, reading it back
// as tags, writing tags as FLV, and fitting a clip to a track's tag form.
#include <fmt/format.h>

#include <system_error>

#include "base/path.h"
#include "base/text.h"
#include "media/flv.h"
#include "platform/file.h"
#include "platform/video_encoders.h"
#include "slate/slate_helpers.h"
#include "slate/slate_parts.h"
#include "tools/tools.h"

namespace lagwell::relay {

using namespace slate_helpers;

// Tries the codec's encoders in list order and returns the first clip that readClip accepts,
// together with the encoder's name. Each failure is only noted, and the notes become the error
// once the list is exhausted.
Result<Encoded> encode(const std::vector<std::string>& inputs,
                       const std::function<std::string(const std::string&)>& graph, int frames, const Props& p,
                       const std::string& fps, const fs::path& out, const Context& ctx) {
  // Both names derive from out, so two runs for the same out would overwrite each other's files;
  // SlateMaker::clip calls this with its lock held. Being in the same folder, tmp can be renamed
  // onto out without copying.
  fs::path tmp = out, graphFile = out;
  tmp += ".tmp";
  graphFile += ".graph";
  std::vector<std::string> failures;
  auto cleanup = [&] {
    removeFile(tmp);
    removeFile(graphFile);
  };
  for (const std::string& enc : encoders(prop(p, "codec_name"))) {
    if (!platform::videoEncoderMayWork(enc)) {
      failures.push_back(enc + ": no driver for it");
      continue;
    }
    // Rebuilt for each encoder, because the pixel format depends on it. The label is what -map
    // picks below.
    const std::string filters = graph(pixelFormat(p, enc)) + "[v]";
    if (auto st = platform::writeFile(graphFile, filters, platform::FileMode::Shared); !st) {
      cleanup();
      return st.error();
    }
    // The first attempt asks for the stream's profile, level and colours; the second drops them,
    // for an encoder that refuses them.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ctx.done()) {
        cleanup();
        return ctx.error();
      }
      std::vector<std::string> a = {"-v", "error", "-y"};
      a.insert(a.end(), inputs.begin(), inputs.end());
      // No B-frames: readClip ignores tag times, so frames must be stored in display order. The
      // large -g leaves the clip without regular key frames after the first.
      a.insert(a.end(), {"-filter_complex_script", utf8FromPath(graphFile), "-map", "[v]", "-frames:v",
                         std::to_string(frames), "-r", fps, "-c:v", enc, "-threads", "2", "-g", "9999", "-bf", "0"});
      const auto q = quality(enc);
      a.insert(a.end(), q.begin(), q.end());
      if (attempt == 0) {
        const auto m = matchArgs(p);
        const auto c = colourTags(p);
        a.insert(a.end(), m.begin(), m.end());
        a.insert(a.end(), c.begin(), c.end());
      }
      // The format is named because the .tmp ending doesn't tell ffmpeg which one to write.
      a.insert(a.end(), {"-an", "-f", "flv", utf8FromPath(tmp)});
      RunResult r = run(kEncodeTimeout, "ffmpeg", a, ctx);
      if (!r.status) {
        failures.push_back(enc + ": " +
                           std::string(trimSpace(r.output.empty() ? r.status.error().message() : r.output)));
        continue;
      }
      // Read back before the rename, so output that ffmpeg reports as fine but readClip rejects
      // never reaches the cache under its final name.
      const auto bytes = platform::readFile(tmp);
      auto clip = bytes ? readClip(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), fps)
                        : Result<Clip>(Error("delay screen clip is unusable"));
      if (!clip) {
        failures.push_back(enc + ": " + clip.error().message());
        continue;
      }
      std::error_code ec;
      fs::rename(tmp, out, ec);
      cleanup();
      if (ec) return Error::system(fmt::format("rename {}", utf8FromPath(tmp)), ec);
      return Encoded{enc, std::move(*clip)};
    }
  }
  cleanup();
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return errorf("no encoder worked: {}", joined);
}

// --- FLV -----------------------------------------------------------------

Result<Clip> readClip(std::span<const uint8_t> b, const std::string& fps) {
  Clip c;
  c.frame = fpsDuration(fps);
  // Skips the 9-byte file header and the 4-byte size field after it.
  size_t pos = 13;
  while (pos + 11 <= b.size()) {
    const uint8_t type = b[pos] & 0x1F;
    const size_t size = size_t{b[pos + 1]} << 16 | size_t{b[pos + 2]} << 8 | b[pos + 3];
    // A tag cut off at the end stops the walk; the whole tags before it still count.
    if (pos + 11 + size > b.size()) break;
    const auto body = b.subspan(pos + 11, size);
    if (type == rtmp::kTypeVideo) {
      const Kind k = classifyVideo(body);
      if ((k == Kind::Key || k == Kind::Frame) && isCodedFrame(body)) {
        c.frames.push_back(SharedBytes::copyOf(body));
      } else if (c.config.empty() && isSequenceStart(body)) {
        c.config = SharedBytes::copyOf(body);
      }
    }
    // 11 bytes of tag header, the body, then 4 bytes of trailing size: a 300-byte body moves pos
    // by 315.
    pos += 11 + size + 4;
  }
  // A clip has to start on a key frame, or a decoder couldn't begin with it.
  if (c.config.empty() || c.frames.empty() || classifyVideo(c.frames.front().span()) != Kind::Key) {
    return Error("delay screen clip is unusable");
  }
  // Waits until the walk is over, when the configuration is known wherever it stood.
  for (auto& f : c.frames) {
    if (classifyVideo(f.span()) == Kind::Key) f = inband(f, c.config.span());
  }
  return c;
}

// Expects the configuration as the first body, so body i takes times[i - 1]. With start 5 s and
// times 5 s and 5.04 s, the bodies get 0, 0 and 40 ms. A frame without a time gets 0.
std::vector<uint8_t> writeFLV(const std::vector<SharedBytes>& bodies, Duration start,
                              const std::vector<Duration>& times) {
  std::vector<uint8_t> out = {'F', 'L', 'V', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& body = bodies[i];
    const Duration at = i == 0 || i - 1 >= times.size() ? Duration::zero() : times[i - 1] - start;
    appendTag(out, rtmp::kTypeVideo, at, body.span());
  }
  return out;
}

// Leaves this clip as it is, so it can be fitted again to another track. The parameter hides the
// member of the same name. One frame that can't be reframed fails the whole fit.
Result<Clip> Clip::fit(const SharedBytes& like) const {
  Clip c;
  c.frame = frame;
  c.src = src;
  c.like = like;
  auto cfg = reframe(config, like.span());
  if (!cfg) return cfg.error();
  c.config = std::move(*cfg);
  c.frames.reserve(frames.size());
  for (const auto& f : frames) {
    auto r = reframe(f, like.span());
    if (!r) return r.error();
    c.frames.push_back(std::move(*r));
  }
  return c;
}

}  // namespace lagwell::relay
