// Reading a stream's format: what ffprobe says of a track's sample, and the
// frame rate its timestamps show.
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "slate/slate_helpers.h"
#include "slate/slate_parts.h"
#include "tools/tools.h"

namespace lagwell::relay {

using namespace slate_helpers;

// Asks ffprobe for the first video stream only and parses its key=value lines. Output without such
// lines gives an empty Props, not an error, so a caller has to check for what it needs, as
// probeKey does with the width.
Result<Props> probeVideo(const fs::path& path, const Context& ctx) {
  RunResult r = run(kProbeTimeout, "ffprobe",
                    {"-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,profile,level,width,height,pix_fmt,color_range,color_space,color_transfer,"
                     "color_primaries",
                     "-of", "default=nw=1", utf8FromPath(path)},
                    ctx);
  if (!r.status) return Error::wrap("ffprobe", r.status.error());
  Props p;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view t = trimSpace(line);
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = trimSpace(t.substr(eq + 1));
    // Dropped here, an unknown value reads back from prop as empty, the same as one ffprobe never
    // printed.
    if (value == "unknown") continue;
    p[std::string(trimSpace(t.substr(0, eq)))] = std::string(value);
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
  // A placeholder: both branches below replace it.
  Result<Props> p = Error("no picture size");
  if (auto st = platform::writeFile(name, bytes, platform::FileMode::Shared); !st) {
    p = st.error();
  } else {
    p = probeVideo(name);
  }
  // Removed before the result is looked at, so a failed write or probe leaves no file behind
  // either.
  removeFile(name);
  if (!p) return p;
  const std::string w = prop(*p, "width");
  // ffprobe can succeed without having found a size; a leading 0 catches a width of 0.
  if (w.empty() || w[0] == '0') return Error("no picture size");
  return p;
}

namespace {
// The text is what callers get and fpsDuration parses, the number what frameRate compares. Slowest
// first: on a tie frameRate keeps the earlier entry.
constexpr std::pair<const char*, double> kRates[] = {
    {"24000/1001", 24000.0 / 1001}, {"24", 24}, {"25", 25},   {"30000/1001", 30000.0 / 1001}, {"30", 30}, {"50", 50},
    {"60000/1001", 60000.0 / 1001}, {"60", 60}, {"120", 120},
};
}  // namespace

std::vector<std::string> frameRates() {
  std::vector<std::string> out;
  for (const auto& r : kRates) out.emplace_back(r.first);
  return out;
}

// Counts the intervals between the first and last times, so jitter in between doesn't matter, and
// picks the nearest listed rate. 61 times over 2.002 s are 60 intervals, 29.97 a second, which
// gives "30000/1001". The times must be in ascending order.
std::string frameRate(const std::vector<Duration>& times) {
  if (times.size() < 2) return "30";
  const double span = inSeconds(times.back() - times.front());
  // Equal or backward end times can't be divided by; they get the same default as too few times.
  if (span <= 0) return "30";
  const double measured = static_cast<double>(times.size() - 1) / span;
  const char* best = kRates[0].first;
  double bestGap = std::abs(measured - kRates[0].second);
  for (const auto& [text, value] : kRates) {
    const double gap = std::abs(measured - value);
    if (gap < bestGap) {
      best = text;
      bestGap = gap;
    }
  }
  return best;
}

// The length of one frame in nanoseconds, rounded down, or zero for text that is no positive rate.
Duration fpsDuration(const std::string& fps) {
  if (const auto slash = fps.find('/'); slash != std::string::npos) {
    const int64_t a = toInt(fps.substr(0, slash)), b = toInt(fps.substr(slash + 1));
    if (a <= 0) return Duration::zero();
    // Multiplied first to keep the fraction: "30000/1001" gives 33366666 ns. Even the largest int
    // for b fits in 64 bits.
    return Duration(1'000'000'000LL * b / a);
  }
  const double v = std::atof(fps.c_str());
  if (v <= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(1e9 / v));
}

// A missing property leaves its place empty but keeps the separators, as in "colour //bt709/tv",
// so different gaps give different text. Rewording this changes the key of every stream.
std::string describe(const Props& p) {
  return fmt::format("{} {} level {} {}x{} {}, colour {}/{}/{}/{}", prop(p, "codec_name"), prop(p, "profile"),
                     prop(p, "level"), prop(p, "width"), prop(p, "height"), prop(p, "pix_fmt"),
                     prop(p, "color_primaries"), prop(p, "color_transfer"), prop(p, "color_space"),
                     prop(p, "color_range"));
}

std::string describeReadably(const Props& p) {
  std::vector<std::string> words;
  for (const char* key : {"codec_name", "profile"}) {
    if (const std::string v = prop(p, key); !v.empty()) words.push_back(v);
  }
  if (const std::string level = prop(p, "level"); !level.empty()) words.push_back("level " + level);
  if (const std::string w = prop(p, "width"), h = prop(p, "height"); !w.empty() && !h.empty()) {
    words.push_back(w + "x" + h);
  }
  if (const std::string f = prop(p, "pix_fmt"); !f.empty()) words.push_back(f);
  std::vector<std::string> colour;
  bool anyColour = false;
  for (const char* key : {"color_primaries", "color_transfer", "color_space", "color_range"}) {
    std::string v = prop(p, key);
    // The four are told apart by position alone, so a gap is filled, not skipped:
    // "unknown/unknown/bt709/tv". With all four missing the colour part is left out.
    if (v.empty()) v = "unknown";
    anyColour = anyColour || v != "unknown";
    colour.push_back(std::move(v));
  }
  std::string text = fmt::format("{}", fmt::join(words, " "));
  if (anyColour) text += fmt::format(", colour {}", fmt::join(colour, "/"));
  return text.empty() ? "a stream the probe said nothing of" : text;
}

std::string describeBriefly(const Props& p) {
  return fmt::format("{} {} {}x{}", prop(p, "codec_name"), prop(p, "profile"), prop(p, "width"), prop(p, "height"));
}

}  // namespace lagwell::relay
