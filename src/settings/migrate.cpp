#include "settings/migrate.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "settings/platforms.h"

namespace lagwell::settings {
namespace {

using json::read;

struct OldPlatform {
  std::string server;
  std::string sealedKey;
};

struct OldSource {
  bool enhanced = false;
  bool vertical = false;
};

struct OldRoute {
  std::string input;  // the RTMP application name that fed it
  std::string name;
  std::optional<int64_t> track;
  std::string pick;
  std::string server;
  std::string sealedKey;
  std::string platform;
  bool manual = false;
};

struct OldLayout {
  std::map<std::string, OldPlatform> platforms;
  std::vector<std::string> platformsShown;
  std::vector<OldRoute> extraRoutes;
  std::map<std::string, OldSource> sources;
};

// The platforms that had their own page in the older layout.
constexpr std::array<std::string_view, 6> kOldPlatforms = {"twitch", "youtube", "shorts", "tiktok", "kick", "custom"};

Status wantObject(const Json& v) {
  if (!v.is_object()) return Error("json: want an object");
  return {};
}

Status decode(const Json& v, OldPlatform& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  if (auto st = read(v, "server", out.server); !st) return st;
  return read(v, "key_dpapi", out.sealedKey);
}

Status decode(const Json& v, OldSource& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  if (auto st = read(v, "enhanced", out.enhanced); !st) return st;
  return read(v, "vertical", out.vertical);
}

Status decode(const Json& v, OldRoute& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  for (auto st : {read(v, "input", out.input), read(v, "name", out.name), read(v, "track", out.track),
                  read(v, "pick", out.pick), read(v, "server", out.server), read(v, "key_dpapi", out.sealedKey),
                  read(v, "platform", out.platform), read(v, "manual", out.manual)}) {
    if (!st) return st;
  }
  return {};
}

template <typename T>
Status decodeMap(const Json& obj, std::string_view name, std::map<std::string, T>& out) {
  const Json* v = json::field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return errorf("json: {}: want an object", name);
  for (auto it = v->begin(); it != v->end(); ++it) {
    T item;
    if (auto st = decode(it.value(), item); !st)
      return Error::wrap(fmt::format("json: {} {}", name, it.key()), st.error());
    out[it.key()] = std::move(item);
  }
  return {};
}

Result<OldLayout> decodeOld(const Json& doc) {
  OldLayout old;
  if (doc.is_null()) return old;
  if (auto st = wantObject(doc); !st) return st.error();
  if (auto st = decodeMap(doc, "platforms", old.platforms); !st) return st.error();
  if (auto st = read(doc, "platforms_shown", old.platformsShown); !st) return st.error();
  if (auto st = read(doc, "extra_routes", old.extraRoutes); !st) return st.error();
  if (auto st = decodeMap(doc, "sources", old.sources); !st) return st.error();
  return old;
}

}  // namespace

Result<RecordsFile> migrate(const Json& doc) {
  RecordsFile d = defaults();
  if (auto st = decode(doc, d); !st) return st.error();
  auto parsed = decodeOld(doc);
  if (!parsed) return parsed.error();
  const OldLayout& old = *parsed;
  d.v = kLayoutVersion;
  d.encoders.clear();
  d.destinations.clear();
  d.encodersFilled = false;
  d.destinationsFilled = false;

  const auto routeWith = [&](auto field, std::string_view id) {
    return std::any_of(old.extraRoutes.begin(), old.extraRoutes.end(),
                       [&](const OldRoute& r) { return r.*field == id; });
  };
  const auto oldPlatform = [&](std::string_view id) {
    const auto it = old.platforms.find(std::string(id));
    return it == old.platforms.end() ? OldPlatform{} : it->second;
  };

  for (const std::string_view id : kOldPlatforms) {
    const bool shown = std::find(old.platformsShown.begin(), old.platformsShown.end(), id) != old.platformsShown.end();
    const OldPlatform p = oldPlatform(id);
    const bool seen = d.seen.count(std::string(id)) > 0;
    const bool input = routeWith(&OldRoute::input, id);
    if (!shown && p.server.empty() && p.sealedKey.empty() && !seen && !input) continue;
    // A platform page whose stream went out through a route of that platform is that route.
    if (!seen && !input && routeWith(&OldRoute::platform, id)) continue;

    Encoder e{.name = std::string(id)};
    if (const auto src = old.sources.find(e.name); src != old.sources.end()) {
      e.enhanced = src->second.enhanced;
      e.vertical = src->second.vertical && src->second.enhanced;
    }
    d.encoders.push_back(e);
    d.destinations.push_back(Destination{.id = e.name,
                                         .platform = e.name,
                                         .source = {.encoder = e.name},
                                         .server = p.server,
                                         .sealedKey = p.sealedKey,
                                         .manual = id == "tiktok"});
  }

  for (const OldRoute& r : old.extraRoutes) {
    const auto enc =
        std::find_if(d.encoders.begin(), d.encoders.end(), [&](const Encoder& e) { return e.name == r.input; });
    if (enc == d.encoders.end()) continue;
    Destination dest{.id = r.name,
                     .platform = r.platform,
                     .source = {.encoder = r.input, .pick = r.pick},
                     .server = r.server,
                     .sealedKey = r.sealedKey,
                     .manual = r.manual};
    if (dest.platform.empty()) {
      dest.platform = "custom";
      if (contains(r.server, kYouTubeDomain)) dest.platform = contains(r.name, "short") ? "shorts" : "youtube";
    }
    if (r.track && *r.track != 0) dest.source.pick = "vertical";
    if (dest.source.pick == "vertical") enc->enhanced = enc->vertical = true;
    const OldPlatform p = oldPlatform(r.platform);
    if (dest.server.empty()) dest.server = p.server;
    if (dest.sealedKey.empty()) dest.sealedKey = p.sealedKey;
    const auto taken = [&](const std::string& id) {
      return std::any_of(d.destinations.begin(), d.destinations.end(),
                         [&](const Destination& x) { return x.id == id; });
    };
    for (int n = 2; taken(dest.id); ++n) dest.id = fmt::format("{}-{}", r.name, n);
    d.destinations.push_back(std::move(dest));
  }
  d.encodersFilled = !d.encoders.empty();
  d.destinationsFilled = !d.destinations.empty();
  return d;
}

void dropDuplicates(std::vector<Destination>& dests, const std::function<std::string(const Destination&)>& place) {
  std::vector<std::string> places;
  places.reserve(dests.size());
  for (const auto& d : dests) places.push_back(place(d));
  std::vector<Destination> kept;
  for (size_t i = 0; i < dests.size(); ++i) {
    const std::string& p = places[i];
    const bool later = !p.empty() && p[0] != '|' &&
                       std::find(places.begin() + static_cast<long>(i) + 1, places.end(), p) != places.end();
    if (later) {
      logf("settings update: {} left out, a later destination sends to the same place with the same key", dests[i].id);
      continue;
    }
    kept.push_back(std::move(dests[i]));
  }
  dests = std::move(kept);
}

}  // namespace lagwell::settings
