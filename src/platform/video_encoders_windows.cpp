#include <map>

#include "platform/video_encoders.h"
#include "platform/win32_windows.h"

namespace lagwell::platform {

// NVIDIA, AMD, Intel, then Media Foundation's (the GPU's encoder through
// the system, or Microsoft's software one). libx264 and libx265 serve
// where none of those works, as under Wine. AMD's keeps its place though
// the tools Lagwell carries lack it (Debian has AMD's headers only as a copy
// inside GStreamer's source, too old for FFmpeg 7.1): an unknown encoder
// fails at once, and AMD's cards are reached through Media Foundation. No
// AV1 in software: the tools carry no AV1 encoder of their own.
const std::vector<std::string>& videoEncoders(const std::string& codec) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"h264", {"h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264"}},
      {"hevc", {"hevc_nvenc", "hevc_amf", "hevc_qsv", "hevc_mf", "libx265"}},
      {"av1", {"av1_nvenc", "av1_amf", "av1_qsv"}},
  };
  static const std::vector<std::string> none;
  const auto it = table.find(codec);
  return it == table.end() ? none : it->second;
}

namespace {

// NVIDIA's and AMD's drivers put the library their encoder loads in the
// system folder. Intel's may keep its own in the driver store, and Media
// Foundation is always there: those are tried.
bool inSystemFolder(const wchar_t* library) {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return true;
  const std::wstring path = std::wstring(system, n) + L"\\" + library;
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool videoEncoderMayWork(const std::string& encoder) {
  if (encoder.ends_with("_nvenc")) return inSystemFolder(L"nvEncodeAPI64.dll");
  if (encoder.ends_with("_amf")) return inSystemFolder(L"amfrt64.dll");
  return true;
}

}  // namespace lagwell::platform
