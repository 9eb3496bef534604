#include <filesystem>
#include <map>
#include <system_error>

#include "base/path.h"
#include "base/text.h"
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

namespace {

// VA-API and Intel's encoders reach the card through a render node.
bool renderNode() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (startsWith(utf8FromPath(e.path().filename()), "renderD")) return true;
  }
  return false;
}

}  // namespace

bool videoEncoderMayWork(const std::string& encoder) {
  std::error_code ec;
  if (encoder.ends_with("_nvenc")) return std::filesystem::exists("/dev/nvidiactl", ec);
  if (encoder.ends_with("_vaapi") || encoder.ends_with("_qsv")) return renderNode();
  return true;
}

}  // namespace lagwell::platform
