// Small text helpers: white space as users type it,
// quoted names in messages, outside text in log lines, and cuts that never
// split a character.
#pragma once

#include <string>
#include <string_view>

namespace lagwell {

// Drops white space (ASCII and the Unicode spaces a pasted text may carry)
// from both ends.
std::string_view trimSpace(std::string_view s);

// Drops every trailing c.
std::string_view trimRight(std::string_view s, char c);

// A name quoted for a message: double quotes, with quotes, backslashes and
// unprintable characters escaped; printable Unicode stays as it is.
std::string quote(std::string_view s);

// Text from outside (a stream's names and strings, a peer's answers) as a
// log line may hold it: control characters, invisible ones and bytes that
// are not UTF-8 are escaped (\n, \x01, \u200b); printable Unicode, quotes
// and backslashes stay as they are.
std::string escapeForLog(std::string_view s);

// The first n characters (UTF-8 code points) of s.
std::string cutChars(std::string_view s, size_t n);

// ASCII lower case; other bytes stay as they are.
std::string lowerASCII(std::string_view s);

// Decodes the code point starting at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& out);

bool startsWith(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);

}  // namespace lagwell
