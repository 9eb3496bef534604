#include "relay/slate.h"

#include <openssl/sha.h>

#include <cmath>
#include <sstream>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "relay/tools.h"

namespace lagwell::relay {
namespace {

// Part of every cache key: a new spinner design makes new clips.
constexpr std::string_view kSpinnerDesign = "spinner-2";

const std::map<std::string, int> primariesCode = {
    {"bt709", 1},     {"bt470m", 4}, {"bt470bg", 5},   {"smpte170m", 6}, {"smpte240m", 7},
    {"film", 8},      {"bt2020", 9}, {"smpte428", 10}, {"smpte431", 11}, {"smpte432", 12},
};
const std::map<std::string, int> transferCode = {
    {"bt709", 1},         {"gamma22", 4},       {"gamma28", 5},       {"smpte170m", 6},
    {"smpte240m", 7},     {"linear", 8},        {"iec61966-2-1", 13}, {"bt2020-10", 14},
    {"bt2020-12", 15},    {"smpte2084", 16},    {"arib-std-b67", 18},
};
const std::map<std::string, int> matrixCode = {
    {"gbr", 0},       {"bt709", 1},     {"fcc", 4},       {"bt470bg", 5},  {"smpte170m", 6},
    {"smpte240m", 7}, {"ycgco", 8},     {"bt2020nc", 9},  {"bt2020c", 10},
};

std::string prop(const Props& p, const std::string& key) {
  const auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

int toInt(const std::string& s) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used);
    return used == s.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

std::string cacheKey(const Props& v, const std::string& fps, const std::string& look) {
  const std::string text =
      fmt::format("{}|{}|{}|{}|{}", kSpinnerDesign, describe(v), fps, prop(v, "pix_fmt"), look);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return encodeHex(std::span(digest, 8));
}

}  // namespace

// --- properties ----------------------------------------------------------

Result<Props> probeVideo(const fs::path& path, const Context& ctx) {
  RunResult r = run(kProbeTimeout, "ffprobe",
                    {"-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,profile,level,width,height,pix_fmt,color_range,color_space,color_transfer,"
                     "color_primaries",
                     "-of", "default=nw=1", path.string()},
                    ctx);
  if (!r.status) return Error::wrap("ffprobe", r.status.error());
  Props p;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = trimmed(line);
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trimmed(t.substr(eq + 1));
    if (value == "unknown") continue;
    p[trimmed(t.substr(0, eq))] = value;
  }
  return p;
}

Result<Props> probeKey(const SharedBytes& config, const SharedBytes& key, const fs::path& dir) {
  auto c = single(config);
  if (!c) return c.error();
  auto k = single(key);
  if (!k) return k.error();
  auto made = platform::createTempFile(dir, "probe-", ".flv");
  if (!made) return Error::wrap("create probe file", made.error());
  const fs::path name = *made;
  const auto bytes = writeFLV({*c, *k}, Duration::zero(), {Duration::zero(), Duration::zero()});
  Result<Props> p = Error("no picture size");
  if (auto st = platform::writeFile(name, bytes, platform::FileMode::Shared); !st) {
    p = st.error();
  } else {
    p = probeVideo(name);
  }
  removeFile(name);
  if (!p) return p;
  const std::string w = prop(*p, "width");
  if (w.empty() || w[0] == '0') return Error("no picture size");
  return p;
}

std::string frameRate(const std::vector<Duration>& times) {
  if (times.size() < 2) return "30";
  const double span = inSeconds(times.back() - times.front());
  if (span <= 0) return "30";
  const double measured = static_cast<double>(times.size() - 1) / span;
  static const std::pair<const char*, double> rates[] = {
      {"24000/1001", 24000.0 / 1001}, {"24", 24}, {"25", 25}, {"30000/1001", 30000.0 / 1001}, {"30", 30},
      {"50", 50}, {"60000/1001", 60000.0 / 1001}, {"60", 60}, {"120", 120},
  };
  const char* best = rates[0].first;
  double bestGap = std::abs(measured - rates[0].second);
  for (const auto& [text, value] : rates) {
    const double gap = std::abs(measured - value);
    if (gap < bestGap) {
      best = text;
      bestGap = gap;
    }
  }
  return best;
}

Duration fpsDuration(const std::string& fps) {
  if (const auto slash = fps.find('/'); slash != std::string::npos) {
    const int64_t a = toInt(fps.substr(0, slash)), b = toInt(fps.substr(slash + 1));
    if (a <= 0) return Duration::zero();
    return Duration(1'000'000'000LL * b / a);
  }
  const double v = std::atof(fps.c_str());
  if (v <= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(1e9 / v));
}

std::string describe(const Props& p) {
  return fmt::format("{} {} level {} {}x{} {}, colour {}/{}/{}/{}", prop(p, "codec_name"), prop(p, "profile"),
                     prop(p, "level"), prop(p, "width"), prop(p, "height"), prop(p, "pix_fmt"),
                     prop(p, "color_primaries"), prop(p, "color_transfer"), prop(p, "color_space"),
                     prop(p, "color_range"));
}

// --- encoder arguments ---------------------------------------------------

const std::vector<std::string>& encoders(const std::string& codec) {
  // Hardware first (NVIDIA, VA-API, Intel), the software encoder last: one
  // that isn't there fails and the next is tried.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"h264", {"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
      {"hevc", {"hevc_nvenc", "hevc_vaapi", "hevc_qsv", "libx265"}},
      {"av1", {"av1_nvenc", "av1_vaapi", "av1_qsv", "libsvtav1"}},
  };
  static const std::vector<std::string> none;
  const auto it = table.find(codec);
  return it == table.end() ? none : it->second;
}

std::vector<std::string> quality(const std::string& e) {
  if (endsWith(e, "_nvenc")) return {"-cq", "18"};
  if (endsWith(e, "_amf")) return {"-rc", "cqp", "-qp_i", "18", "-qp_p", "22"};
  if (endsWith(e, "_qsv")) return {"-global_quality", "20"};
  if (e == "libx264" || e == "libx265") return {"-crf", "18"};
  if (e == "libsvtav1") return {"-crf", "28"};
  return {};
}

std::vector<std::string> matchArgs(const Props& p) {
  std::vector<std::string> a;
  const std::string codec = prop(p, "codec_name");
  static const std::map<std::string, std::string> profiles = {
      {"High", "high"}, {"Main", "main"}, {"Main 10", "main10"}, {"Constrained Baseline", "baseline"}, {"Baseline", "baseline"}};
  if (const auto it = profiles.find(prop(p, "profile")); it != profiles.end() && codec != "av1") {
    a.insert(a.end(), {"-profile:v", it->second});
  }
  if (const int n = toInt(prop(p, "level")); n > 0) {
    std::string level;
    if (codec == "h264") level = fmt::format("{}.{}", n / 10, n % 10);
    if (codec == "hevc") level = fmt::format("{}.{}", n / 30, n % 30 / 3);
    if (codec == "av1") level = fmt::format("{}.{}", 2 + n / 4, n % 4);
    if (!level.empty()) a.insert(a.end(), {"-level", level});
  }
  const std::pair<const char*, const char*> colours[] = {{"-color_primaries", "color_primaries"},
                                                         {"-color_trc", "color_transfer"},
                                                         {"-colorspace", "color_space"},
                                                         {"-color_range", "color_range"}};
  for (const auto& [arg, key] : colours) {
    if (const std::string v = prop(p, key); !v.empty()) a.insert(a.end(), {arg, v});
  }
  return a;
}

std::vector<std::string> colourTags(const Props& p) {
  const std::string codec = prop(p, "codec_name");
  std::string filter;
  if (codec == "h264") filter = "h264_metadata";
  if (codec == "hevc") filter = "hevc_metadata";
  if (codec == "av1") filter = "av1_metadata";
  if (filter.empty()) return {};
  const bool av1 = codec == "av1";
  std::vector<std::string> opts;
  auto code = [&](const char* name, const std::map<std::string, int>& table, const char* key) {
    if (const auto it = table.find(prop(p, key)); it != table.end()) opts.push_back(fmt::format("{}={}", name, it->second));
  };
  code(av1 ? "color_primaries" : "colour_primaries", primariesCode, "color_primaries");
  code("transfer_characteristics", transferCode, "color_transfer");
  code("matrix_coefficients", matrixCode, "color_space");
  const std::string range = prop(p, "color_range");
  if (range == "tv" || range == "pc") {
    if (av1) {
      opts.push_back("color_range=" + range);
    } else {
      opts.push_back(fmt::format("video_full_range_flag={}", range == "pc" ? 1 : 0));
    }
  }
  if (opts.empty()) return {};
  std::string joined;
  for (const auto& o : opts) joined += (joined.empty() ? "" : ":") + o;
  return {"-bsf:v", filter + "=" + joined};
}

// --- the spinner ---------------------------------------------------------

ringPlace ringPlacement(int w, int h) {
  const bool portrait = w < h;
  int d = portrait ? w * 56 / 100 : h * 46 / 100;
  d -= d % 2;
  const int cx = portrait ? w - w * 8 / 100 - w * 28 / 100 : w * 76 / 100;
  const int cy = portrait ? h * 25 / 100 : h / 2;
  return {d, cx - d / 2, cy - d / 2};
}

std::string ringsGraph(int w, int h) {
  const int d = ringPlacement(w, h).d;
  const int s = 2 * d;
  const std::string f = "mod(atan2(Y-H/2,X-W/2)+2*PI,2*PI)/(2*PI)";
  const std::string dot = "lt(hypot(X-W*0.935,Y-H/2),W*0.04)";
  const std::string r = "hypot(X-W/2,Y-H/2)";
  auto channel = [&](int inDot, int fall) { return fmt::format("'if({},{},255-{}*pow({},3))'", dot, inDot, fall, f); };
  std::string g;
  g += fmt::format("color=c=black@0:s={}x{}:d=1,format=rgba,geq=r={}:g={}:b={}:a='if({},255,if(between({},W*0.395,W*0.475),255*pow({},1.6),0))',split[ring][halo];\n",
                   s, s, channel(240, 15), channel(192, 63), channel(64, 191), dot, r, f);
  // The glow fades out before the canvas edge: cut off there, it would show
  // the square's edges once the ring turns.
  g += fmt::format("[halo]gblur=sigma={:.1f},colorchannelmixer=aa=0.7,"
                   "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip((W/2-{})/(W*0.03),0,1)'[glow];\n",
                   s * 0.035, r);
  g += fmt::format("[glow][ring]overlay=format=auto,scale={}:{}[outer];\n", d, d);
  g += fmt::format("color=c=black@0:s={}x{}:d=1,format=rgba,geq=r=255:g=255:b=255:a='if(between({},W*0.31,W*0.335),if(lt(mod(mod(atan2(Y-H/2,X-W/2)+2*PI,2*PI),PI/2),PI/5),200,40),0)',scale={}:{}[inner]\n",
                   s, s, r, d, d);
  return g;
}

Status spinnerRings(int w, int h, const fs::path& outer, const fs::path& inner, const Context& ctx) {
  fs::path graph = outer;
  graph += ".graph";
  if (auto st = platform::writeFile(graph, ringsGraph(w, h), platform::FileMode::Shared); !st) return st;
  RunResult r = run(kRingsTimeout, "ffmpeg",
                    {"-v", "error", "-y", "-filter_complex_script", graph.string(), "-map", "[outer]", "-frames:v", "1",
                     outer.string(), "-map", "[inner]", "-frames:v", "1", inner.string()},
                    ctx);
  removeFile(graph);
  if (!r.status) return errorf("draw spinner: {} {}", r.status.error().message(), trimmed(r.output));
  return {};
}

std::string spinnerGraph(int w, int h, int turn, int rings, int offset, const std::string& tail) {
  const ringPlace at = ringPlacement(w, h);
  std::string g;
  g += fmt::format("[{}:v]format=rgba,rotate=a='2*PI*(n+{})/{}':c=none:ow=iw:oh=ih[spin];\n", rings, offset, turn);
  g += fmt::format("[{}:v]format=rgba,rotate=a='-PI/2*(n+{})/{}':c=none:ow=iw:oh=ih[dash];\n", rings + 1, offset, turn);
  g += "[spin][dash]overlay=format=auto[rings];\n";
  g += fmt::format("[0:v][rings]overlay=x={}:y={}:format=rgb,{}", at.x, at.y, tail);
  return g;
}

std::string pixelFormat(const Props& p, const std::string& encoder) {
  if (!contains(prop(p, "pix_fmt"), "10")) return "yuv420p";
  return startsWith(encoder, "lib") ? "yuv420p10le" : "p010le";
}

std::string tailFilter(const Props& p, const std::string& pixFmt) {
  std::string t = fmt::format("scale={}:{}", prop(p, "width"), prop(p, "height"));
  const std::string space = prop(p, "color_space");
  if (space == "bt709") t += ":out_color_matrix=bt709";
  if (space == "smpte170m" || space == "bt470bg") t += ":out_color_matrix=bt601";
  const std::string range = prop(p, "color_range");
  if (range == "tv" || range == "pc") t += ":out_range=" + range;
  return t + ",format=" + pixFmt;
}

// --- encoding ------------------------------------------------------------

Result<encoded> encode(const std::vector<fs::path>& inputs, const std::function<std::string(const std::string&)>& graph,
                       int frames, const Props& p, const std::string& fps, const fs::path& out, const Context& ctx) {
  fs::path tmp = out, graphFile = out;
  tmp += ".tmp";
  graphFile += ".graph";
  std::vector<std::string> failures;
  auto cleanup = [&] {
    removeFile(tmp);
    removeFile(graphFile);
  };
  for (const std::string& enc : encoders(prop(p, "codec_name"))) {
    const std::string filters = graph(tailFilter(p, pixelFormat(p, enc)) + "[v]");
    if (auto st = platform::writeFile(graphFile, filters, platform::FileMode::Shared); !st) {
      cleanup();
      return st.error();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ctx.done()) {
        cleanup();
        return ctx.error();
      }
      std::vector<std::string> a = {"-v", "error", "-y"};
      for (const auto& in : inputs) a.insert(a.end(), {"-loop", "1", "-framerate", fps, "-i", in.string()});
      a.insert(a.end(), {"-filter_complex_script", graphFile.string(), "-map", "[v]", "-frames:v",
                         std::to_string(frames), "-c:v", enc, "-threads", "2", "-g", "9999", "-bf", "0"});
      const auto q = quality(enc);
      a.insert(a.end(), q.begin(), q.end());
      if (attempt == 0) {
        const auto m = matchArgs(p);
        const auto c = colourTags(p);
        a.insert(a.end(), m.begin(), m.end());
        a.insert(a.end(), c.begin(), c.end());
      }
      a.insert(a.end(), {"-an", "-f", "flv", tmp.string()});
      RunResult r = run(kEncodeTimeout, "ffmpeg", a, ctx);
      if (!r.status) {
        failures.push_back(enc + ": " + trimmed(r.output.empty() ? r.status.error().message() : r.output));
        continue;
      }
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
      if (ec) return Error::system(fmt::format("rename {}", tmp.string()), ec);
      return encoded{enc, std::move(*clip)};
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
  c.Frame = fpsDuration(fps);
  size_t pos = 13;
  while (pos + 11 <= b.size()) {
    const uint8_t type = b[pos] & 0x1F;
    const size_t size = size_t{b[pos + 1]} << 16 | size_t{b[pos + 2]} << 8 | b[pos + 3];
    if (pos + 11 + size > b.size()) break;
    const auto body = b.subspan(pos + 11, size);
    if (type == rtmp::kTypeVideo) {
      const kind k = classifyVideo(body);
      if ((k == kindKey || k == kindFrame) && isCodedFrame(body)) {
        c.Frames.push_back(SharedBytes::copyOf(body));
      } else if (c.Config.empty() && isSequenceStart(body)) {
        c.Config = SharedBytes::copyOf(body);
      }
    }
    pos += 11 + size + 4;
  }
  if (c.Config.empty() || c.Frames.empty() || classifyVideo(c.Frames.front().span()) != kindKey) {
    return Error("delay screen clip is unusable");
  }
  for (auto& f : c.Frames) {
    if (classifyVideo(f.span()) == kindKey) f = inband(f, c.Config.span());
  }
  return c;
}

std::vector<uint8_t> writeFLV(const std::vector<SharedBytes>& bodies, Duration start, const std::vector<Duration>& times) {
  std::vector<uint8_t> out = {'F', 'L', 'V', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& body = bodies[i];
    const Duration at = i == 0 || i - 1 >= times.size() ? Duration::zero() : times[i - 1] - start;
    appendTag(out, rtmp::kTypeVideo, at, body.span());
  }
  return out;
}

Result<Clip> Clip::fit(const SharedBytes& like) const {
  Clip c;
  c.Frame = Frame;
  c.src = src;
  c.like = like;
  auto cfg = reframe(Config, like.span());
  if (!cfg) return cfg.error();
  c.Config = std::move(*cfg);
  c.Frames.reserve(Frames.size());
  for (const auto& f : Frames) {
    auto r = reframe(f, like.span());
    if (!r) return r.error();
    c.Frames.push_back(std::move(*r));
  }
  return c;
}

// --- the maker -----------------------------------------------------------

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
  const std::string key = cacheKey(*v, fps, Look ? Look() : std::string());
  const Duration frame = fpsDuration(fps);
  const int turn = frame > Duration::zero() ? static_cast<int>(std::lround(1e9 / static_cast<double>(frame.count()))) : 30;

  auto src = std::make_shared<clipSource>();
  src->png = Dir / (key + ".png");
  src->outer = Dir / (key + "-outer.png");
  src->inner = Dir / (key + "-inner.png");
  src->v = *v;
  src->fps = fps;
  src->turn = turn;
  const fs::path clipPath = Dir / (key + ".flv");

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
  auto made = encode({src->png, src->outer, src->inner},
                     [&](const std::string& tail) { return spinnerGraph(w, h, turn, 1, 0, tail); }, 2 * turn, *v, fps,
                     clipPath, ctx);
  if (!made) return made.error();
  made->clip.src = src;
  auto cv = probeVideo(clipPath, ctx);
  logf("delay screen made with {}, {} fps. Stream: {}. Clip: {}", made->encoder, fps, describe(*v),
       cv ? describe(*cv) : cv.error().message());
  return std::move(made->clip);
}

}  // namespace lagwell::relay
