#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace lagwell {
namespace {

struct Unit {
  std::string_view name;
  int64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000},
};

Error badDuration(std::string_view text) { return errorf("invalid duration \"{}\"", text); }

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return badDuration(orig);

  // Accumulate in long double: exact enough for the ranges people type, and
  // overflow is checked once against int64 at the end.
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = whole * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        frac = frac * 10 + (text[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return badDuration(orig);
    text.remove_prefix(i);

    size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    const std::string_view unitName = text.substr(0, u);
    if (unitName.empty()) return errorf("missing unit in duration \"{}\"", orig);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) return errorf("unknown unit \"{}\" in duration \"{}\"", unitName, orig);
    text.remove_prefix(u);
    total += (whole + frac / scale) * static_cast<long double>(unit->ns);
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return badDuration(orig);
  }
  const auto ns = static_cast<int64_t>(total);
  return Duration(negative ? -ns : ns);
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fixed(uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    if (printed || digit != '0') {
      frac.insert(frac.begin(), digit);
      printed = true;
    }
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string formatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second the largest fitting small unit is used.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    const uint64_t secNs = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    out = fixed(secNs, 9) + "s";
    if (minutes > 0) {
      const uint64_t hours = minutes / 60;
      minutes %= 60;
      out = std::to_string(minutes) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string formatSeconds(Duration d) {
  const auto rounded = std::chrono::round<std::chrono::seconds>(d);
  return formatDuration(rounded);
}

}  // namespace lagwell
