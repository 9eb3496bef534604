/*
 * Turns stored destinations and -target URLs into the requests the relay server works from, and
 * passes the track layout it reports on to the store. For a given input, the closure from
 * outputsCallback lists a matching target first and then the store's destinations, converted by
 * outputFor. The closures hold the store by reference, so it must outlive them, while ids, keys
 * and the target map are their own copies.
 */
#include "app/output_requests.h"

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "settings/settings.h"

namespace lagwell::app {

relay::OutputRequest outputFor(settings::Store& store, const settings::Destination& d, std::string_view key) {
  relay::OutputRequest r;
  r.name = d.id;
  r.platform = d.platform;
  // A pick other than "vertical" or empty leaves both flags false, and so does an empty pick on
  // "twitch".
  r.vertical = d.source.pick == "vertical";
  // The horizontal picture alone: no pick, and not Twitch, which takes every track.
  r.horizontal = d.source.pick.empty() && d.platform != "twitch";
  r.manual = d.manual;
  // A recording returns early with a folder and format, and leaves resolve and ready unset.
  if (d.platform == "record") {
    const settings::Record rec = d.record.value_or(settings::Record{});
    r.record = relay::Recording{
        .dir = rec.folder.empty() ? utf8FromPath(store.defaultRecordFolder()) : rec.folder,
        .includeDelay = rec.includeDelay,
        .mp4 = rec.format == "mp4",
    };
    return r;
  }
  // d and key may be gone by the time these run, so the closures own the id and the key text.
  r.resolve = [&store, id = d.id, key = std::string(key)] { return store.destURL(id, key); };
  r.ready = [&store, id = d.id, key = std::string(key)] { return store.ready(id, key); };
  return r;
}

relay::Server::OutputsFn outputsCallback(settings::Store& store, std::map<std::string, std::string> targets) {
  return [&store, targets = std::move(targets)](const std::string& input,
                                                const std::string& key) -> Result<std::vector<relay::OutputRequest>> {
    std::vector<relay::OutputRequest> outputs;
    const auto target = targets.find(input);
    if (target != targets.end()) {
      // A target that doesn't parse refuses the input as a whole, before its stored destinations
      // are looked up.
      auto url = parseUrl(target->second);
      if (!url) return url.error();
      // The key OBS used travels on as the fragment, as with any output.
      url->fragment = key;
      url->rawFragment.clear();
      relay::OutputRequest r;
      r.name = input;
      r.url = std::move(*url);
      outputs.push_back(std::move(r));
    }
    // A target stands in for a missing encoder. A known encoder with no target and no destinations
    // gives an empty list, not an error.
    if (target == targets.end() && !store.hasEncoder(input)) {
      return errorf("no encoder called {}: add it on the dashboard (+ Add encoder) and copy its server into OBS",
                    quote(input));
    }
    for (const auto& d : store.destinationsOn(input, key)) outputs.push_back(outputFor(store, d, key));
    return outputs;
  };
}

relay::Server::LayoutFn layoutCallback(settings::Store& store) {
  return [&store](const std::string& input, const std::vector<relay::TrackInfo>& tracks) {
    std::vector<settings::SeenTrack> seen;
    seen.reserve(tracks.size());
    for (const auto& t : tracks) seen.push_back({t.track, t.codec, t.width, t.height});
    if (auto st = store.setSeen(input, std::move(seen)); !st) {
      // The callback returns nothing, so a failed save ends as a log line.
      logf("{}: can't save what OBS sent: {}", input, st.error().message());
    }
  };
}

}  // namespace lagwell::app
