#include <map>

#include "platform/video_encoders.h"

namespace lagwell::platform {

// NVIDIA, VA-API (AMD and Intel through Mesa or Intel's driver), Intel's own.
const std::vector<std::string>& videoEncoders(const std::string& codec) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"h264", {"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
      {"hevc", {"hevc_nvenc", "hevc_vaapi", "hevc_qsv", "libx265"}},
      {"av1", {"av1_nvenc", "av1_vaapi", "av1_qsv", "libsvtav1"}},
  };
  static const std::vector<std::string> none;
  const auto it = table.find(codec);
  return it == table.end() ? none : it->second;
}

}  // namespace lagwell::platform
