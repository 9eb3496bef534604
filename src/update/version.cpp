#include "update/version.h"

#include <charconv>

namespace lagwell::update {
namespace {

bool number(std::string_view s, unsigned long long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; i++) {
    const size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

bool newer(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && *va > *vb;
}

}  // namespace lagwell::update
