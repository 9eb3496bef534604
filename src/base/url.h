// URLs as RTMP addresses use them: "rtmp://user:pass@host:1935/app?q#key".
// Parsing follows the usual generic syntax: the fragment is cut first, then the
// scheme, the query and the authority; path and fragment are kept unescaped
// with their escaped forms beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lagwell {

struct UrlUser {
  std::string username;
  std::string password;
  bool hasPassword = false;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style remainder, rarely used
  std::optional<UrlUser> user;
  std::string host;         // host or host:port, brackets kept for IPv6
  std::string path;         // unescaped
  std::string rawPath;      // escaped form when it differs from the default escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // without the "?"
  std::string fragment;     // unescaped, without the "#"
  std::string rawFragment;  // escaped form when it differs from the default escaping

  // Host name without port and without IPv6 brackets.
  std::string hostname() const;
  // Port text after the host's last ":", empty when there is none.
  std::string port() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Path and query, as in a request line ("/" when the path is empty).
  std::string requestUri() const;
  std::string toString() const;
};

Result<Url> parseUrl(std::string_view text);

// A strict reading for an address a person typed into a server field:
// scheme://[user@]host[:port][/path][?query][#fragment] with a well-formed
// host, a port up to 65535 and only whole escapes. The error never repeats
// the text: a server address may carry a secret.
Result<Url> parseServerUrl(std::string_view text);

// The non-empty "&"-separated items of a query ("a=1&&b" gives "a=1", "b").
std::vector<std::string_view> queryItems(std::string_view query);

// Escapes text for a query value as a form sends it: a space as "+".
std::string queryEscape(std::string_view text);

}  // namespace lagwell
