// A strict reader for server addresses: scheme://[user@]host[:port][/path][?query][#fragment].
// Anything it accepts can be written back unchanged by str().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lagwell::settings {

struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // as written, with the brackets of an IPv6 address
  std::string port;  // digits, empty when none was given
  std::string path;  // empty or starting with "/"
  std::string query;
  std::string fragment;  // as written, escaped
  bool hasUserinfo = false;
  bool hasPort = false;
  bool hasQuery = false;
  bool hasFragment = false;

  std::string str() const;
};

// Percent-escapes what may not stand in a fragment as written, the way URL
// readers expect it: unreserved characters and !$&'()*+,/:;=?@ stay, every
// other byte becomes %XX. Reading the fragment back gives the text exactly.
std::string escapeFragment(std::string_view text);

// The error never repeats the text: a server address may carry a secret.
Result<Url> parseUrl(std::string_view text);

}  // namespace lagwell::settings
