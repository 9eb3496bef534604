/*
 * Walks UTF-8 text one code point at a time to trim, cut and escape it. decodeRune is the base of
 * that and reports malformed bytes as length 0, which its callers handle in their own ways:
 * trimSpace stops there, cutChars counts one byte as a character, and the escaper behind quote and
 * escapeForLog writes the byte as \x and two hex digits. Nothing here keeps state; the trimming
 * functions return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace lagwell {
// i must lie inside s, since the first byte is read unchecked. out is written only on success. E2
// 80 8B gives r = 2, then 0x80, then 0x200B, and returns 3.
size_t decodeRune(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or one from 0xF8 up can't start a character.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // 0x10FFFF aren't valid in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  out = r;
  return len;
}

namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that look like nothing, break lines or turn the text around
// them backwards: escaped in quoted names and log lines.
bool unprintable(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // From the front, rune by rune.
  size_t start = 0;
  while (start < s.size()) {
    char32_t r = 0;
    const size_t n = decodeRune(s, start, r);
    if (n == 0 || !isSpace(r)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the back: find where the last rune starts.
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, as a character has four bytes at most.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    char32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    // The decoded length must reach exactly to the end; otherwise the tail is malformed and stays.
    if (n == 0 || i + n != s.size() || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

namespace {

// Appends s with unprintable characters and stray bytes escaped; quoting
// also escapes the quote and the backslash.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only this byte is skipped, so decoding picks up again at the next one.
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x80 && unprintable(r)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (unprintable(r)) {
          // Four digits are enough: the highest code point unprintable() names is 0xFEFF.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

// An n past the end gives all of s. "é€x" with n = 2 keeps 2 + 3 = 5 bytes.
std::string cutChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t r = 0;
    const size_t len = decodeRune(s, i, r);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps to the end, so an s shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace lagwell
