#include "app/routes.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "settings/settings.h"

namespace lagwell::app {

relay::Route toRoute(const settings::DestinationRoute& d, const std::filesystem::path& recordFolder) {
  relay::Route r;
  r.Name = d.ID;
  r.Platform = d.Platform;
  r.Vertical = d.Vertical;
  r.Horizontal = d.Horizontal;
  r.Manual = d.Manual;
  r.Resolve = d.Resolve;  // the settings build the address at connect time
  r.Ready = d.Ready;
  if (d.Record) {
    r.Record = relay::Recording{
        .Dir = d.Record->folder.empty() ? utf8FromPath(recordFolder) : d.Record->folder,
        .IncludeDelay = d.Record->includeDelay,
        .MP4 = d.Record->format == "mp4",
    };
  }
  return r;
}

relay::Server::RoutesFn routesCallback(settings::Store& store, std::map<std::string, std::string> targets) {
  return [&store, targets = std::move(targets)](const std::string& input,
                                                const std::string& key) -> Result<std::vector<relay::Route>> {
    std::vector<relay::Route> routes;
    const auto target = targets.find(input);
    if (target != targets.end()) {
      auto url = parseUrl(target->second);
      if (!url) return url.error();
      // The key OBS used travels on as the fragment, as with any route.
      url->fragment = key;
      url->rawFragment.clear();
      relay::Route r;
      r.Name = input;
      r.URL = std::move(*url);
      routes.push_back(std::move(r));
    }
    if (target == targets.end() && !store.hasEncoder(input)) {
      return errorf("no encoder called {}: add it on the dashboard (+ Add encoder) and copy its server into OBS",
                    quote(input));
    }
    for (const auto& d : store.routes(input, key)) routes.push_back(toRoute(d, store.defaultRecordFolder()));
    return routes;
  };
}

relay::Server::LayoutFn layoutCallback(settings::Store& store) {
  return [&store](const std::string& input, const std::vector<relay::TrackInfo>& tracks) {
    std::vector<settings::SeenTrack> seen;
    seen.reserve(tracks.size());
    for (const auto& t : tracks) seen.push_back({t.Track, t.Codec, t.Width, t.Height});
    if (auto st = store.setSeen(input, std::move(seen)); !st) {
      logf("{}: can't save what OBS sent: {}", input, st.error().message());
    }
  };
}

}  // namespace lagwell::app
