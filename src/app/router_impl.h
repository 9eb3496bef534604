#pragma once

// Template bodies of Router; included by router.h only.

#include <algorithm>
#include <set>

namespace lagwell::app {

template <typename Handler>
bool Router<Handler>::add(std::string_view pattern, Handler handler) {
  const auto space = pattern.find(' ');
  if (space == std::string_view::npos) return false;
  Route r;
  r.method = std::string(pattern.substr(0, space));
  const std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path[0] != '/') return false;
  auto segs = pathSegments(path);
  if (!segs.empty() && segs.back() == "{$}") {
    r.exactEnd = true;
    segs.back() = "";  // matches the trailing slash and nothing after it
  }
  for (const auto s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      if (s == "{$}") return false;  // only at the end
      r.segments.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else {
      r.segments.push_back({std::string(s), false});
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return true;
}

template <typename Handler>
bool Router<Handler>::pathMatches(const Route& r, const std::vector<std::string_view>& segs, PathParams* params) {
  if (segs.size() != r.segments.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.wildcard) {
      // A wildcard takes a whole, non-empty segment.
      if (segs[i].empty()) return false;
      if (params != nullptr) (*params)[s.text] = std::string(segs[i]);
    } else if (s.text != segs[i]) {
      return false;
    }
  }
  return true;
}

// The first segment where one route is literal and the other a wildcard
// decides; the literal one is more specific.
template <typename Handler>
bool Router<Handler>::moreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return false;
}

template <typename Handler>
typename Router<Handler>::Match Router<Handler>::match(std::string_view method, std::string_view path) const {
  Match m;
  const auto segs = pathSegments(path);
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (!pathMatches(r, segs, nullptr)) continue;
    const bool methodOK = r.method == method || (method == "HEAD" && r.method == "GET");
    if (!methodOK) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (best == nullptr || moreSpecific(r, *best)) best = &r;
  }
  if (best != nullptr) {
    m.kind = Match::Kind::Found;
    m.handler = &best->handler;
    pathMatches(*best, segs, &m.params);
    return m;
  }
  if (!allowed.empty()) {
    m.kind = Match::Kind::MethodNotAllowed;
    for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
  }
  return m;
}

}  // namespace lagwell::app
