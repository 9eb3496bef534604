/*
 * Reduces a stream key to what logs may print, adds the bandwidth-test option to keys, and splits
 * URL paths. A request's fixed URL is edited at once, a resolved one each time its resolver runs.
 */
#include "relay/output_request.h"

#include <fmt/format.h>

#include "base/text.h"

#include "base/log.h"

namespace lagwell::relay {
namespace {}  // namespace

std::string maskKey(std::string_view key) {
  if (key.empty()) return "EMPTY";
  // Counted in characters, as people read them.
  size_t chars = 0;
  size_t fifth = key.size();
  for (size_t i = 0; i < key.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut after five characters never
    // lands inside one.
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) {
      if (chars == 5) fifth = i;
      ++chars;
    }
  }
  if (chars <= 8) return fmt::format("present ({} chars)", chars);
  return fmt::format("present ({} chars, starts {})", chars, quote(key.substr(0, fifth)));
}

std::string bandwidthTest(std::string_view key) {
  if (key.find("bandwidthtest=") != std::string_view::npos) return std::string(key);
  // "abc" becomes "abc?bandwidthtest=true", "abc?x=1" becomes "abc?x=1&bandwidthtest=true".
  return std::string(key) + (key.find('?') != std::string_view::npos ? "&" : "?") + "bandwidthtest=true";
}

OutputRequest withBandwidthTest(const OutputRequest& r) {
  OutputRequest out = r;
  if (out.url) out.url->fragment = bandwidthTest(out.url->fragment), out.url->rawFragment.clear();
  if (r.resolve) {
    // Holds its own copy of the resolver, so it may outlive r; a failed lookup passes through
    // unchanged.
    out.resolve = [inner = r.resolve]() -> Result<Url> {
      auto u = inner();
      if (!u) return u;
      u->fragment = bandwidthTest(u->fragment);
      u->rawFragment.clear();
      return u;
    };
  }
  logf("{}: Twitch bandwidth test, the stream will not show on your channel", r.name);
  return out;
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  // Only the first inner slash splits: "/a/b/c/" gives "a" and "b/c".
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace lagwell::relay
