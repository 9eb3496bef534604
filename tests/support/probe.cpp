#include "support/probe.h"

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "support/child.h"
#include "support/support.h"

namespace lagwell::testing {

Probe probe(const std::filesystem::path& file) {
  Probe p;
  TempDir out;
  Child c(
      {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
       "format=duration:stream=codec_type,codec_name,codec_tag_string,nb_read_frames", "-of", "json", file.string()},
      out.path());
  const auto rc = c.wait(std::chrono::seconds(60));
  p.error = c.err();
  if (rc != 0) return p;
  const auto j = nlohmann::json::parse(c.out(), nullptr, false);
  if (!j.is_object()) return p;
  p.ok = p.error.empty();
  if (j.contains("format") && j["format"].contains("duration"))
    p.duration = std::stod(j["format"]["duration"].get<std::string>());
  for (const auto& s : j.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "video" && p.videoCodec.empty()) {
      p.videoCodec = s.value("codec_name", "");
      p.videoTag = s.value("codec_tag_string", "");
      if (s.contains("nb_read_frames")) p.videoFrames = std::stol(s["nb_read_frames"].get<std::string>());
    } else if (s.value("codec_type", "") == "audio" && p.audioCodec.empty()) {
      p.audioCodec = s.value("codec_name", "");
    }
  }
  return p;
}

std::string builtTool(const std::string& name) {
#ifdef LAGWELL_TOOLS_BIN
  const std::filesystem::path p =
      std::filesystem::path(LAGWELL_TOOLS_BIN) / (name + std::string(platform::kExecutableSuffix));
  if (std::filesystem::exists(p)) return p.string();
#endif
  (void)name;
  return "";
}

}  // namespace lagwell::testing
