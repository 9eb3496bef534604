/*
 * Works out where an OBS stream goes: which destinations take it, whether each has a usable key,
 * and the address to send to. destinationsOn notes the key OBS sent and lists the destinations of
 * its encoder, ready makes a check without decrypting, and destURL builds the full address. Each
 * of them looks at the settings anew under mu_, so an edit between two calls takes effect. The
 * free functions adapt OBS's key to a platform and read OBS's own files, which needs no store.
 */
#include "settings/sending.h"

#include <algorithm>

#include "base/text.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "settings/destinations.h"
#include "settings/settings.h"

namespace lagwell::settings {
namespace {

// Shared by ready and destURL, so that the same shortage reads the same from either.
constexpr const char* kCheckServerAndKey = "check server and stream key";

std::string goneError(std::string_view id) { return fmt::format("{} is gone from the settings", id); }

// The part of a key after its first "?", empty when it has none.
std::string_view queryOf(std::string_view key) {
  // Later question marks belong to the query: "abc?x=1?y" gives "x=1?y".
  const size_t q = key.find('?');
  return q == std::string_view::npos ? std::string_view() : key.substr(q + 1);
}

// "rtmp://host/app/" and "rtmp://host/app" name one application: the slashes
// that end the path go.
std::string withoutTrailingSlashes(std::string_view server) {
  const size_t end = std::min(server.find_first_of("?#"), server.size());
  return std::string(trimRight(server.substr(0, end), '/')) + std::string(server.substr(end));
}

// A profile name from OBS's files names a folder below the profiles folder;
// anything that could lead out of it is no profile.
bool safeProfileName(std::string_view name) {
  // The explicit length of 3 keeps the NUL character in the set; without it the view would end
  // before the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string streamKeyFor(std::string_view platform, std::string_view key) {
  if (platform == "twitch") return std::string(key);
  const size_t q = key.find('?');
  const std::string_view base = key.substr(0, q);
  // An empty result means there is no key to send; ready and destURL answer it with
  // kCheckServerAndKey.
  if (startsWith(base, "live_")) return "";
  std::string out(base);
  if (q == std::string_view::npos) return out;
  std::string_view query = key.substr(q + 1);
  std::string kept;
  // Goes through the query item by item, dropping empty ones too: "abc?clientConfigId=7&x=1&&y"
  // becomes "abc?x=1&y". If nothing is kept, the "?" goes as well, so "abc?bandwidthtest=true"
  // becomes "abc".
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::string_view name = item.substr(0, item.find('='));
    if (!item.empty() && name != "clientConfigId" && name != "bandwidthtest") {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::string iniValue(const std::filesystem::path& path, std::string_view section, std::string_view key) {
  auto text = platform::readFile(path);
  if (!text) return "";
  std::string_view rest = *text;
  // A UTF-8 byte order mark would otherwise stick to the first line and hide a section header
  // there.
  if (startsWith(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
  const std::string header = fmt::format("[{}]", section);
  bool inside = false;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trimSpace(rest.substr(0, nl));
    if (startsWith(line, "[")) {
      // Any other header ends the section. One that appears twice is searched both times, and the
      // first match wins.
      inside = line == header;
    } else if (inside) {
      // Only the ends of the line were trimmed, so the name must reach right up to the "=":
      // "ProfileDir = x" does not match "ProfileDir".
      if (const size_t eq = line.find('='); eq != std::string_view::npos && line.substr(0, eq) == key) {
        return std::string(line.substr(eq + 1));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

bool obsTwitchTestIn(const std::filesystem::path& obsFolder) {
  if (obsFolder.empty()) return false;
  std::string profile = iniValue(obsFolder / "user.ini", "Basic", "ProfileDir");
  // global.ini counts only when user.ini yields no profile.
  if (profile.empty()) profile = iniValue(obsFolder / "global.ini", "Basic", "ProfileDir");
  if (!safeProfileName(profile)) return false;
  auto text = platform::readFile(obsFolder / "basic" / "profiles" / profile / "service.json");
  if (!text) return false;
  Json doc;
  // Json::parse throws on malformed text; a file that can't be parsed counts as no test mode.
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception&) {
    return false;
  }
  const Json* settings = json::field(doc, "settings");
  if (settings == nullptr || settings->is_null()) return false;
  if (!settings->is_object()) return false;
  bool bwtest = false;
  std::string service;
  if (!json::read(*settings, "bwtest", bwtest) || !json::read(*settings, "service", service)) return false;
  return bwtest && service.size() >= 6 && startsWith(service, "Twitch");
}

bool Store::obsTwitchTest() {
  // Reads only OBS's files, none of the store's own state.
  return obsTwitchTestIn(obsFolder_);
}

std::vector<Destination> Store::destinationsOn(std::string_view encoder, std::string_view key) {
  MutexLock lock(mu_);
  // Done under the same lock as the listing, so no edit can fall between the two.
  noteKey(encoder, key);
  std::vector<Destination> out;
  for (const auto& d : data_.destinations) {
    // Copies, in the order of the settings, which the caller can use after the lock is released.
    if (d.source.encoder == encoder) out.push_back(d);
  }
  return out;
}

Result<Destination> Store::destination(std::string_view id) {
  MutexLock lock(mu_);
  const auto index = findDestination(id);
  if (!index) return errorf("no destination {}", quote(id));
  return data_.destinations[*index];
}

// Success here does not promise that destURL succeeds: the saved key may still fail to decrypt, or
// checkServer may refuse the address.
Status Store::ready(std::string_view id, std::string_view key) {
  MutexLock lock(mu_);
  const auto index = findDestination(id);
  if (!index) return Error(goneError(id));
  const Destination& d = data_.destinations[*index];
  const bool ownKey = !d.sealedKey.empty();
  // Comes before the general check so that a destination that isn't the owner of OBS's key is told
  // it needs its own, rather than to check what it has.
  if (!ownKey && obsKeyOwner(d.source.encoder, key) != d.id) return Error(kNeedsKey);
  if ((d.server.empty() && defaultServer(d.platform).empty()) || (!ownKey && streamKeyFor(d.platform, key).empty())) {
    return Error(kCheckServerAndKey);
  }
  return {};
}

Result<Url> Store::destURL(std::string_view id, std::string_view key) {
  // Copied out under the lock, so that decrypting the key and checking the address don't hold up
  // other users of the store.
  std::string server, sealed, platform, pick;
  bool owner = false;
  {
    MutexLock lock(mu_);
    const auto index = findDestination(id);
    if (!index) return Error(goneError(id));
    const Destination& d = data_.destinations[*index];
    server = d.server;
    sealed = d.sealedKey;
    platform = d.platform;
    pick = d.source.pick;
    owner = obsKeyOwner(d.source.encoder, key) == d.id;
  }
  if (sealed.empty() && !owner) return Error(kNeedsKey);
  const std::string_view obsQuery = queryOf(key);
  // Holds only for the default picture on Twitch, and only when OBS's key carries clientConfigId;
  // a vertical pick takes the ordinary server.
  const bool enhanced = contains(obsQuery, "clientConfigId=") && platform == "twitch" && pick.empty();
  // A server set by the user wins; the enhanced one stands in only for an empty field.
  if (server.empty()) server = enhanced ? std::string(kTwitchEnhancedServer) : defaultServer(platform);
  std::string streamKey;
  if (!sealed.empty()) {
    auto plain = reveal(*keys_, sealed);
    if (!plain) return plain.error();
    streamKey = std::move(*plain);
    // Twitch needs OBS's Enhanced Broadcasting parameters with the user's own key too.
    if (enhanced && !contains(streamKey, "?")) streamKey += "?" + std::string(obsQuery);
  } else {
    streamKey = streamKeyFor(platform, key);
  }
  if (server.empty() || streamKey.empty()) return Error(kCheckServerAndKey);
  if (auto st = checkServer(server); !st) return st.error();
  auto u = parseServerUrl(withoutTrailingSlashes(server));
  if (!u) return u.error();
  // The key is set after parsing, so a "?" or "#" in it is not taken for a part of the address.
  // Clearing rawFragment keeps a fragment from the server text from lingering beside it.
  u->fragment = std::move(streamKey);
  u->rawFragment.clear();
  return u;
}

SeenMap Store::seen() {
  MutexLock lock(mu_);
  return data_.seen;
}

Status Store::setSeen(std::string_view encoder, std::vector<SeenTrack> tracks) {
  MutexLock lock(mu_);
  // An empty track list or an encoder missing from the settings is a success that stores nothing
  // and writes no file.
  if (tracks.empty() || findEncoder(encoder) == nullptr) return {};
  // Rounded down to whole seconds, the form Seen.at holds: 12:00:00.9 is kept as 12:00:00.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_());
  data_.seen[std::string(encoder)] = settings::Seen{.at = platform::rfc3339(now), .tracks = std::move(tracks)};
  // Writes the whole settings file; if that fails, the new entry still stays in memory.
  return saveLocked();
}

}  // namespace lagwell::settings
