/*
 * Takes URLs apart into decoded fields and writes them back as text. parseUrl cuts off the
 * fragment, then the scheme, then the query; what is left is either opaque text or an authority
 * and a path. Path and fragment also keep their raw spelling when escaping the decoded form would
 * not reproduce it, and escapedPath and escapedFragment prefer that spelling while it still
 * matches. parseServerUrl puts a stricter check of the text in front of the same parser. The query
 * is stored undecoded; queryItems only splits one.
 */
#include "base/url.h"

#include <cctype>

namespace lagwell {
namespace {

enum class Part { Path, Fragment, User, Host, Query };

// The cast matters: isalnum is undefined for a negative char.
bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters that would end a part are escaped in it, such as "?" in a path or ":" and "@" in a
// user name. Host keeps ":" and the brackets because Url::host holds the port and a bracketed IPv6
// address as well.
bool shouldEscape(char c, Part part) {
  if (isUnreserved(c)) return false;
  switch (part) {
    case Part::Path:
      return !(c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@');
    case Part::Fragment:
      return !(c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '?' || c == '@' || c == '!' || c == '(' || c == ')' || c == '*');
    case Part::User:
      return !(c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=');
    case Part::Host:
      return !(c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
               c == ',' || c == ';' || c == '=' || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' ||
               c == '"');
    // "&" and "=" are escaped here too, so an escaped value can't split into two items.
    case Part::Query:
      return true;
  }
  return true;
}

// Works byte by byte: "é" (C3 A9) becomes "%C3%A9", the first byte giving hex[12] and hex[3]. Only
// a query writes a space as "+"; elsewhere it is "%20".
std::string escape(std::string_view s, Part part) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && part == Part::Query) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" stays "+", so this does not undo a query's space. "%41" gives 4 * 16 + 1 = 65, "A"; a text
// ending in "%4" fails because i + 2 reaches its size.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return errorf("invalid URL escape \"{}\"", bad);
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every "%" must start a two-digit hex escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// "%" passes here because checkHostPort tests the escapes afterwards; bytes from 0x80 up let
// unescaped UTF-8 names through.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Expects the host and an optional ":port", with the user part already removed. An empty host
// passes, and so does an empty port ("host:").
Status checkHostPort(std::string_view hp) {
  std::string_view host = hp;
  std::string_view rest;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: missing ] in host");
    host = hp.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (hexValue(c) < 0 && c != ':' && c != '.' && c != '%' && !isAlpha(c) && !isDigit(c)) {
        return Error("invalid URL: bad IPv6 host");
      }
    }
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return Error("invalid URL: bad text after the host");
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves ":1"
    // as its port.
    const size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      rest = hp.substr(colon);
    }
    for (char c : host) {
      if (!hostChar(c)) return Error("invalid URL: bad character in host");
    }
    if (!escapesValid(host)) return Error("invalid URL: bad escape in host");
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    // Five digits at most keep stoi below from overflowing. An empty port has to skip stoi, which
    // throws when it finds no digits.
    if (port.size() > 5) return Error("invalid URL: bad port");
    for (char c : port) {
      if (!isDigit(c)) return Error("invalid URL: bad port");
    }
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return Error("invalid URL: bad port");
  }
  return {};
}

// The strict shape of a typed server address; see parseServerUrl.
Status checkServerShape(std::string_view text) {
  // Covers the fragment too, unlike the check in parseUrl. The messages of this function and
  // checkHostPort are fixed and don't quote the text, which may hold a password.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid URL: control character");
  }
  size_t i = 0;
  if (text.empty() || !isAlpha(text[0])) return Error("invalid URL: missing scheme");
  while (i < text.size() &&
         (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  if (text.substr(i, 3) != "://") return Error("invalid URL: want scheme://host");
  std::string_view rest = text.substr(i + 3);
  // The fragment goes first because it may itself hold "?" and "/"; the query goes next because it
  // may hold "/".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!escapesValid(rest.substr(hash + 1))) return Error("invalid URL: bad escape in fragment");
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !escapesValid(rest.substr(slash))) {
    return Error("invalid URL: bad escape in path");
  }
  // The user part is dropped unchecked; parseAuthority finds a bad escape in it later.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return checkHostPort(authority);
}

// Sets u.user before the host is checked, so an error can leave u half filled; parseUrl then
// discards it.
Status parseAuthority(std::string_view authority, Url& u) {
  // The last "@" ends the user part, so "u:p@q@host" gives the password "p@q".
  auto at = authority.rfind('@');
  std::string_view hostPart = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
    UrlUser user;
    // Splits at the first colon and decodes afterwards: a "%3A" stays part of the name, and a
    // password may hold plain colons.
    auto colon = info.find(':');
    auto name = unescape(info.substr(0, colon));
    if (!name) return name.error();
    user.username = *name;
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return pass.error();
      user.password = *pass;
      // Tells "u:@host", with an empty password, from "u@host", with none.
      user.hasPassword = true;
    }
    u.user = user;
  }
  if (!hostPart.empty() && hostPart.front() == '[') {
    auto close = hostPart.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view after = hostPart.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return errorf("invalid port \"{}\" after host", after);
    }
  } else {
    // Asks only for digits after the last colon; the limit of 65535 is checkHostPort's.
    auto colon = hostPart.rfind(':');
    if (colon != std::string_view::npos) {
      for (char c : hostPart.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return errorf("invalid port \"{}\" after host", hostPart.substr(colon));
        }
      }
    }
  }
  // Host, brackets and port are decoded as one string; hostname() and port() take it apart.
  auto host = unescape(hostPart);
  if (!host) return host.error();
  u.host = *host;
  return okStatus();
}

}  // namespace

// Its errors quote the whole text. A host needs "//" in front to be read as one: "host:80" gives
// the scheme "host" and the opaque text "80".
Result<Url> parseUrl(std::string_view text) {
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    auto f = unescape(frag);
    if (!f) return Error::wrap(fmt::format("parse \"{}\"", text), f.error());
    u.fragment = *f;
    if (escape(u.fragment, Part::Fragment) != frag) u.rawFragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errorf("parse \"{}\": net/url: invalid control character in URL", text);
    }
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme can't start with these, so the text is read as having none; "1a:b" then fails
      // below for its colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errorf("parse \"{}\": missing protocol scheme", text);
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Remembers a bare "?", which an empty rawQuery alone would lose; toString() and requestUri()
    // write it again.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  // "mailto:a@b" ends here: "a@b" is kept undecoded, and host and path stay empty.
  if (!rest.starts_with('/') && !u.scheme.empty()) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    std::string_view pathPart;
    if (slash != std::string_view::npos) {
      pathPart = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return Error::wrap(fmt::format("parse \"{}\"", text), st.error());
    rest = pathPart;
  } else if (u.scheme.empty()) {
    // A relative reference whose first segment holds ":" would read as a scheme.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return errorf("parse \"{}\": first path segment in URL cannot contain colon", text);
    }
  }
  auto p = unescape(rest);
  if (!p) return Error::wrap(fmt::format("parse \"{}\"", text), p.error());
  u.path = *p;
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the raw form is kept. "/a%20b" comes
  // back unchanged and rawPath stays empty.
  if (escape(u.path, Part::Path) != rest) u.rawPath = std::string(rest);
  return u;
}

Result<Url> parseServerUrl(std::string_view text) {
  if (auto st = checkServerShape(text); !st) return st.error();
  auto u = parseUrl(text);
  // What the shape lets through and the reader refuses is a bad escape in
  // the user part; the reader's error would quote the text.
  if (!u) return Error("invalid URL: bad escape in user");
  return u;
}

// "[::1]:80" has its "]" at 4, so substr(1, 3) gives "::1", without the brackets.
std::string Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  // A colon before "]" belongs to the address, so "[::1]" has no port. A missing port and an empty
  // one both give "".
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::escapedPath() const {
  // The raw spelling counts only while it still decodes to path; once path is changed, it is
  // passed over and path is escaped afresh.
  if (!rawPath.empty()) {
    auto p = unescape(rawPath);
    if (p && *p == path) return rawPath;
  }
  return escape(path, Part::Path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty()) {
    auto f = unescape(rawFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Part::Fragment);
}

std::string Url::requestUri() const {
  std::string out = opaque.empty() ? escapedPath() : opaque;
  if (out.empty()) out.push_back('/');
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

// The password, when there is one, is part of the result.
std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        // ":" and "@" inside the name become "%3A" and "%40", so parseAuthority splits the result
        // at the right places.
        out += escape(user->username, Part::User);
        if (user->hasPassword) {
          out += ':';
          out += escape(user->password, Part::User);
        }
        out += "@";
      }
      out += escape(host, Part::Host);
    }
    std::string p = escapedPath();
    // Matters for a Url whose path was set by hand: after a host, a parsed path is empty or starts
    // with "/". Without the slash the path would run into the host.
    if (!p.empty() && p.front() != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

// "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view text) { return escape(text, Part::Query); }

// The items are views into query, still escaped, so its text must outlive them. Empty ones are
// dropped: "a=1&&b=2" gives "a=1" and "b=2".
std::vector<std::string_view> queryItems(std::string_view query) {
  std::vector<std::string_view> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (const auto item = query.substr(0, amp); !item.empty()) out.push_back(item);
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace lagwell
