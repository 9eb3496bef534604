#include "settings/url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace lagwell::settings {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every "%" must start a two-digit hex escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

Status parseHostPort(std::string_view hp, Url& u) {
  std::string_view host = hp;
  std::string_view rest;
  if (startsWith(hp, "[")) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: missing ] in host");
    host = hp.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isAlpha(c) && !isDigit(c)) {
        return Error("invalid URL: bad IPv6 host");
      }
    }
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return Error("invalid URL: bad text after the host");
  } else {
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
    if (port.size() > 5) return Error("invalid URL: bad port");
    for (char c : port) {
      if (!isDigit(c)) return Error("invalid URL: bad port");
    }
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return Error("invalid URL: bad port");
    u.port = std::string(port);
    u.hasPort = true;
  }
  u.host = std::string(host);
  return {};
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid URL: control character");
  }
  Url u;
  size_t i = 0;
  if (text.empty() || !isAlpha(text[0])) return Error("invalid URL: missing scheme");
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
  if (text.substr(i, 3) != "://") return Error("invalid URL: want scheme://host");
  u.scheme = lowerASCII(text.substr(0, i));
  std::string_view rest = text.substr(i + 3);

  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
    if (!escapesValid(u.fragment)) return Error("invalid URL: bad escape in fragment");
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    u.path = std::string(rest.substr(slash));
    if (!escapesValid(u.path)) return Error("invalid URL: bad escape in path");
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    u.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  if (auto st = parseHostPort(authority, u); !st) return st.error();
  return u;
}

std::string escapeFragment(std::string_view text) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=?@!()*";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAlpha(c) || isDigit(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string Url::str() const {
  std::string out = scheme + "://";
  if (hasUserinfo) out += userinfo + "@";
  out += host;
  if (hasPort) out += ":" + port;
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

}  // namespace lagwell::settings
