// Choosing an encoder for a clip and the arguments that make its output
// match the stream: profile, level and colour description.
#include <fmt/format.h>

#include <map>
#include <string_view>

#include "base/text.h"
#include "platform/video_encoders.h"
#include "slate/slate_helpers.h"
#include "slate/slate_parts.h"

namespace lagwell::relay {

using namespace slate_helpers;

namespace {

const std::map<std::string, int> primariesCode = {
    {"bt709", 1}, {"bt470m", 4}, {"bt470bg", 5},   {"smpte170m", 6}, {"smpte240m", 7},
    {"film", 8},  {"bt2020", 9}, {"smpte428", 10}, {"smpte431", 11}, {"smpte432", 12},
};
const std::map<std::string, int> transferCode = {
    {"bt709", 1},         {"gamma22", 4},    {"gamma28", 5},    {"smpte170m", 6},  {"smpte240m", 7},     {"linear", 8},
    {"iec61966-2-1", 13}, {"bt2020-10", 14}, {"bt2020-12", 15}, {"smpte2084", 16}, {"arib-std-b67", 18},
};
const std::map<std::string, int> matrixCode = {
    {"gbr", 0},       {"bt709", 1}, {"fcc", 4},      {"bt470bg", 5},  {"smpte170m", 6},
    {"smpte240m", 7}, {"ycgco", 8}, {"bt2020nc", 9}, {"bt2020c", 10},
};

}  // namespace

const std::vector<std::string>& encoders(const std::string& codec) { return platform::videoEncoders(codec); }

std::vector<std::string> quality(const std::string& e) {
  if (e.ends_with("_nvenc")) return {"-cq", "18"};
  if (e.ends_with("_amf")) return {"-rc", "cqp", "-qp_i", "18", "-qp_p", "22"};
  if (e.ends_with("_qsv")) return {"-global_quality", "20"};
  // A still page with a small moving part: a fast preset loses next to
  // nothing there and costs a fraction of the default one. Without x264's
  // psychovisual and adaptive quantizing, the still part is skipped in every
  // frame after the first: half the bytes and a quarter less work. Motion
  // in whole pixels only: the rings turn rather than move, and refining to
  // parts of a pixel took a third of the time for a clip a tenth smaller.
  if (e == "libx264") return {"-preset", "veryfast", "-x264-params", "psy=0:aq-mode=0:subme=0", "-crf", "18"};
  if (e == "libx265") return {"-preset", "veryfast", "-crf", "18"};
  if (e == "libsvtav1") return {"-crf", "28"};
  return {};
}

std::vector<std::string> resumeEncoding(const Props& p, int bitRate) {
  // A few seconds of the stream, once per build: software encodes them in
  // real time on any computer and can't fail for want of a driver.
  std::string enc;
  for (const std::string& e : encoders(prop(p, "codec_name"))) {
    if (startsWith(e, "lib")) enc = e;
  }
  if (enc.empty()) return {};
  std::vector<std::string> a = {"-c:v", enc,   "-threads", "2",        "-g",
                                "9999", "-bf", "0",        "-pix_fmt", pixelFormat(p, enc)};
  // Real pictures, not a still page: the encoder's own fast settings.
  if (enc == "libx264") a.insert(a.end(), {"-preset", "veryfast", "-crf", "18"});
  if (enc == "libx265") a.insert(a.end(), {"-preset", "veryfast", "-crf", "20", "-x265-params", "log-level=error"});
  if (enc == "libsvtav1") a.insert(a.end(), {"-preset", "10", "-crf", "30"});
  // Kept near the stream's own rate, so a player's buffer sees no spike.
  if (bitRate > 0 && enc != "libsvtav1") {
    const std::string cap = std::to_string(bitRate * 3 / 2);
    a.insert(a.end(), {"-maxrate", cap, "-bufsize", cap});
  }
  const auto m = matchArgs(p);
  const auto c = colourTags(p);
  a.insert(a.end(), m.begin(), m.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

std::vector<std::string> matchArgs(const Props& p) {
  std::vector<std::string> a;
  const std::string codec = prop(p, "codec_name");
  static const std::map<std::string, std::string> profiles = {{"High", "high"},
                                                              {"Main", "main"},
                                                              {"Main 10", "main10"},
                                                              {"Constrained Baseline", "baseline"},
                                                              {"Baseline", "baseline"}};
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
    if (const auto it = table.find(prop(p, key)); it != table.end())
      opts.push_back(fmt::format("{}={}", name, it->second));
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

}  // namespace lagwell::relay
