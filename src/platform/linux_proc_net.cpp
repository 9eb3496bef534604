#include "platform/linux_proc_net.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace lagwell::platform {
namespace {

template <typename T>
bool parseHex(std::string_view s, T& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The next whitespace-separated field of s, which is advanced past it.
std::string_view nextField(std::string_view& s) {
  const size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  const size_t end = std::min(s.find_first_of(" \t"), s.size());
  const std::string_view field = s.substr(0, end);
  s.remove_prefix(end);
  return field;
}

}  // namespace

std::optional<SocketEnd> parseTableEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  uint16_t port = 0;
  if (!parseHex(text.substr(colon + 1), port)) return std::nullopt;
  uint8_t bytes[16];
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    if (!parseHex(hex.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  if (hex.size() == 8) return mappedEnd(bytes, port);
  SocketEnd e;
  std::memcpy(e.addr.data(), bytes, 16);
  e.port = port;
  return e;
}

std::optional<uint32_t> socketUid(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  while (!table.empty()) {
    const size_t nl = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(std::min(nl + 1, table.size()));
    // sl, local address, remote address, st, tx:rx queue, timer, retransmits, uid
    std::string_view f[8];
    for (auto& field : f) field = nextField(line);
    if (f[7].empty()) continue;
    const auto l = parseTableEnd(f[1]);
    const auto r = parseTableEnd(f[2]);
    if (!l || !r || *l != local || *r != remote) continue;
    uint32_t uid = 0;
    const auto res = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (res.ec != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace lagwell::platform
