// Routes requests by method and path pattern. A pattern is "METHOD /a/{x}/b":
// {x} takes one whole segment, a final {$} matches only the exact path up to
// its slash, and a literal segment beats a wildcard in the same place. A GET
// route also answers HEAD.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lagwell::app {

using PathParams = std::map<std::string, std::string, std::less<>>;

template <typename Handler>
class Router {
 public:
  // pattern: "GET /{token}/status". Returns false for a malformed pattern.
  bool add(std::string_view pattern, Handler handler);

  struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed } kind = Kind::NotFound;
    const Handler* handler = nullptr;
    PathParams params;
    std::string allow;  // for MethodNotAllowed: "GET, HEAD"
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool exactEnd = false;  // the pattern ended in "/{$}"
    Handler handler;
  };
  static bool pathMatches(const Route& r, const std::vector<std::string_view>& segs, PathParams* params);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Splits "/a/b/" into {"a", "b", ""}: a trailing slash is an empty last segment.
std::vector<std::string_view> pathSegments(std::string_view path);

}  // namespace lagwell::app

#include "app/router_impl.h"
