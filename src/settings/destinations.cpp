#include "settings/destinations.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "settings/settings.h"

namespace lagwell::settings {
namespace {

constexpr size_t kLabelChars = 40;
constexpr const char* kRecordFolderError = "pick a full folder path, e.g. D:\\Recordings";

Status checkRecordFolder(std::string& folder) {
  folder = std::string(trimSpace(folder));
  if (!folder.empty() && !pathFromUtf8(folder).is_absolute()) return Error(kRecordFolderError);
  return {};
}

}  // namespace

std::string slug(std::string_view label) {
  const std::string_view s = trimSpace(label);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) n = 1, r = 0xFFFD;
    i += n;
    // The two letters whose lower case is plain ASCII.
    if (r == 0x212A) r = 'k';  // KELVIN SIGN
    if (r == 0x0130) r = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool encoderName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-'; });
}

Status checkServer(std::string_view text) {
  const auto u = parseServerUrl(text);
  if (!u || (u->scheme != "rtmp" && u->scheme != "rtmps") || u->hostname().empty()) {
    return Error("server must look like rtmp://host/app or rtmps://host/app");
  }
  return {};
}

Status checkFormat(std::string_view text) {
  if (text.empty() || text == "mp4" || text == "mkv") return {};
  return errorf("unknown recording format {}", quote(text));
}

bool looksLikeTwitchKey(std::string_view key) {
  const size_t q = key.find('?');
  const std::string_view base = key.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : key.substr(q + 1);
  return startsWith(base, "live_") || contains(query, "clientConfigId=");
}

Status fromJson(const Json& v, NewDestination& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: want an object");
  for (auto st : {json::read(v, "platform", out.platform), json::read(v, "source", out.source),
                  json::read(v, "server", out.server), json::read(v, "key", out.key),
                  json::read(v, "manual", out.manual), json::read(v, "record", out.record)}) {
    if (!st) return st;
  }
  return {};
}

Status fromJson(const Json& v, DestinationChange& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: want an object");
  for (auto st : {json::read(v, "id", out.id), json::read(v, "server", out.server), json::read(v, "key", out.key),
                  json::read(v, "manual", out.manual), json::read(v, "record", out.record)}) {
    if (!st) return st;
  }
  return {};
}

Json toJson(const DestinationView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["platform"] = v.platform;
  j["name"] = v.name;
  j["source"] = toJson(v.source);
  j["server"] = v.server;
  j["default_server"] = v.defaultServer;
  j["has_key"] = v.hasKey;
  if (v.manual) j["manual"] = true;
  if (v.record) j["record"] = toJson(*v.record);
  if (v.obsKey) j["obs_key"] = true;
  if (v.needsKey) j["needs_key"] = true;
  return j;
}

std::vector<Encoder> Store::encoders() {
  MutexLock lock(mu_);
  return data_.encoders;
}

bool Store::hasEncoder(std::string_view name) {
  MutexLock lock(mu_);
  return findEncoder(name) != nullptr;
}

Result<Encoder> Store::addEncoder(std::string_view label) {
  const std::string name = slug(label);
  if (!encoderName(name)) return Error("give the encoder a name with letters or numbers, e.g. \"high quality\"");
  MutexLock lock(mu_);
  if (findEncoder(name) != nullptr) return errorf("there is already an encoder called {}", quote(name));
  Encoder e{.name = name, .label = cutChars(trimSpace(label), kLabelChars)};
  data_.encoders.push_back(e);
  data_.encodersFilled = true;
  if (auto st = saveLocked(); !st) return st.error();
  return e;
}

Status Store::setEncoder(std::string_view name, bool enhanced, bool vertical) {
  MutexLock lock(mu_);
  Encoder* e = findEncoder(name);
  if (e == nullptr) return errorf("no encoder {}", quote(name));
  if (!(enhanced && vertical)) {
    for (size_t i = 0; i < data_.destinations.size(); ++i) {
      const auto& src = data_.destinations[i].source;
      if (src.encoder == name && src.pick == "vertical") {
        return errorf("{} still takes the vertical video: wire it to another source first", title(i));
      }
    }
  }
  e->enhanced = enhanced;
  e->vertical = vertical && enhanced;
  return saveLocked();
}

Status Store::removeEncoder(std::string_view name) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < data_.destinations.size(); ++i) {
    if (data_.destinations[i].source.encoder == name) {
      return errorf("{} still takes this encoder: wire it to another source or remove it first", title(i));
    }
  }
  const auto it =
      std::find_if(data_.encoders.begin(), data_.encoders.end(), [&](const Encoder& e) { return e.name == name; });
  if (it == data_.encoders.end()) return errorf("no encoder {}", quote(name));
  data_.encoders.erase(it);
  return saveLocked();
}

std::vector<DestinationView> Store::destinations() {
  MutexLock lock(mu_);
  std::vector<DestinationView> out;
  out.reserve(data_.destinations.size());
  for (size_t i = 0; i < data_.destinations.size(); ++i) out.push_back(makeDestinationView(i));
  return out;
}

DestinationView Store::makeDestinationView(size_t index) const {
  const Destination& d = data_.destinations[index];
  DestinationView v{.id = d.id,
                    .platform = d.platform,
                    .name = title(index),
                    .source = d.source,
                    .server = d.server,
                    .defaultServer = defaultServer(d.platform),
                    .hasKey = !d.sealedKey.empty(),
                    .manual = d.manual};
  if (d.platform == "record") v.record = d.record.value_or(settings::Record{});
  if (d.sealedKey.empty() && d.platform != "record") {
    const auto kind = keyKind_.find(d.source.encoder);
    const std::string_view key = kind == keyKind_.end() ? std::string_view() : std::string_view(kind->second);
    v.obsKey = obsKeyOwner(d.source.encoder, key) == d.id;
    v.needsKey = !v.obsKey;
  }
  return v;
}

Result<std::string> Store::addDestination(const NewDestination& nd) {
  if (!validPlatform(nd.platform)) return errorf("unknown platform {}", quote(nd.platform));
  Destination d{.platform = nd.platform,
                .source = nd.source,
                .server = std::string(trimSpace(nd.server)),
                .manual = nd.manual.value_or(true)};
  if (d.platform == "record") {
    settings::Record rec = nd.record.value_or(settings::Record{});
    if (auto st = checkRecordFolder(rec.folder); !st) return st.error();
    if (auto st = checkFormat(rec.format); !st) return st.error();
    if (rec.format.empty()) rec.format = "mp4";
    d.record = rec;
    d.server.clear();
  } else if (!d.server.empty()) {
    if (auto st = checkServer(d.server); !st) return st.error();
  }
  if (const std::string_view key = trimSpace(nd.key); !key.empty() && d.platform != "record") {
    auto sealed = encrypt(*keys_, key);
    if (!sealed) return sealed.error();
    d.sealedKey = std::move(*sealed);
  }

  MutexLock lock(mu_);
  if (auto st = checkSource(d.source); !st) return st.error();
  d.id = d.platform;
  for (int n = 2; findDestination(d.id); ++n) d.id = fmt::format("{}-{}", d.platform, n);
  if (auto st = checkUnique(d); !st) return st.error();
  data_.destinations.push_back(d);
  data_.destinationsFilled = true;
  if (auto st = saveLocked(); !st) return st.error();
  return d.id;
}

Status Store::editDestination(const DestinationChange& change) {
  std::optional<std::string> sealed;  // present: the new own key, empty to clear it
  if (change.key) {
    const std::string_view key = trimSpace(*change.key);
    if (key.empty()) {
      sealed = "";
    } else {
      auto s = encrypt(*keys_, key);
      if (!s) return s.error();
      sealed = std::move(*s);
    }
  }
  std::optional<std::string> server;
  if (change.server) {
    server = std::string(trimSpace(*change.server));
    if (!server->empty()) {
      if (auto st = checkServer(*server); !st) return st;
    }
  }

  MutexLock lock(mu_);
  const auto index = findDestination(change.id);
  if (!index) return errorf("no destination {}", quote(change.id));
  Destination d = data_.destinations[*index];
  const bool recording = d.platform == "record";
  if (!recording) {
    if (server) d.server = *server;
    if (sealed) d.sealedKey = *sealed;
  }
  if (change.manual) d.manual = *change.manual;
  if (change.record && recording) {
    settings::Record rec = *change.record;
    if (auto st = checkRecordFolder(rec.folder); !st) return st;
    if (auto st = checkFormat(rec.format); !st) return st;
    d.record = rec;
  }
  if (auto st = checkUnique(d); !st) return st;
  data_.destinations[*index] = std::move(d);
  return saveLocked();
}

Result<std::string> Store::setSource(std::string_view id, const Source& source) {
  MutexLock lock(mu_);
  const auto index = findDestination(id);
  if (!index) return errorf("no destination {}", quote(id));
  if (auto st = checkSource(source); !st) return st.error();
  Destination d = data_.destinations[*index];
  std::string previous = d.source.encoder;
  d.source = source;
  if (auto st = checkUnique(d); !st) return st.error();
  data_.destinations[*index] = std::move(d);
  if (auto st = saveLocked(); !st) return st.error();
  return previous;
}

Status Store::removeDestination(std::string_view id) {
  MutexLock lock(mu_);
  const auto index = findDestination(id);
  if (!index) return errorf("no destination {}", quote(id));
  data_.destinations.erase(data_.destinations.begin() + static_cast<long>(*index));
  return saveLocked();
}

Result<std::string> Store::key(std::string_view id) {
  std::string sealed;
  {
    MutexLock lock(mu_);
    const auto index = findDestination(id);
    if (!index) return errorf("no destination {}", quote(id));
    sealed = data_.destinations[*index].sealedKey;
  }
  if (sealed.empty()) return std::string();
  return reveal(*keys_, sealed);
}

std::string Store::title(size_t index) const {
  const Destination& d = data_.destinations[index];
  size_t count = 0;
  size_t position = 0;
  for (size_t i = 0; i < data_.destinations.size(); ++i) {
    if (data_.destinations[i].platform != d.platform) continue;
    ++count;
    if (i == index) position = count;
  }
  const std::string name = platformName(d.platform);
  return count >= 2 ? fmt::format("{} {}", name, position) : name;
}

std::optional<size_t> Store::findDestination(std::string_view id) const {
  for (size_t i = 0; i < data_.destinations.size(); ++i) {
    if (data_.destinations[i].id == id) return i;
  }
  return std::nullopt;
}

Encoder* Store::findEncoder(std::string_view name) {
  for (auto& e : data_.encoders) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Status Store::checkSource(const Source& source) const {
  const auto it = std::find_if(data_.encoders.begin(), data_.encoders.end(),
                               [&](const Encoder& e) { return e.name == source.encoder; });
  if (it == data_.encoders.end()) return errorf("no encoder {}", quote(source.encoder));
  if (source.pick.empty()) return {};
  if (source.pick == "vertical") {
    if (it->vertical) return {};
    return errorf("{} has no vertical canvas", source.encoder);
  }
  return errorf("unknown picture {}", quote(source.pick));
}

Status Store::checkUnique(const Destination& candidate) {
  const std::string mine = place(candidate);
  if (mine.empty() || mine[0] == '|') return {};
  for (size_t i = 0; i < data_.destinations.size(); ++i) {
    const Destination& other = data_.destinations[i];
    if (other.id == candidate.id) continue;
    if (other.sealedKey.empty() && candidate.sealedKey.empty() && other.platform != candidate.platform) continue;
    if (place(other) == mine) {
      return errorf("{} already sends there with this stream key: a platform takes one stream per key", title(i));
    }
  }
  return {};
}

void Store::noteKey(std::string_view encoder, std::string_view key) {
  if (key.empty()) return;
  keyKind_[std::string(encoder)] = looksLikeTwitchKey(key) ? "live_" : "other";
}

std::string Store::obsKeyOwner(std::string_view encoder, std::string_view key) const {
  bool wantTwitch = false;
  if (!key.empty()) {
    wantTwitch = looksLikeTwitchKey(key);
  } else {
    // Enhanced Broadcasting is a Twitch feature: with no key seen yet, an
    // enhanced encoder is taken to stream to Twitch.
    const auto it =
        std::find_if(data_.encoders.begin(), data_.encoders.end(), [&](const Encoder& e) { return e.name == encoder; });
    wantTwitch = it != data_.encoders.end() && it->enhanced;
  }
  std::vector<const Destination*> candidates;
  for (const auto& d : data_.destinations) {
    if (d.source.encoder == encoder && d.sealedKey.empty() && d.platform != "record") candidates.push_back(&d);
  }
  if (!key.empty() || wantTwitch) {
    for (const Destination* d : candidates) {
      if ((d->platform == "twitch") == wantTwitch) return d->id;
    }
  }
  return candidates.empty() ? std::string() : candidates.front()->id;
}

}  // namespace lagwell::settings
