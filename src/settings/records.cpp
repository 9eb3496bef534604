#include "settings/records.h"

#include <cmath>
#include <limits>

namespace lagwell::settings {
namespace {

using json::read;

// Runs each read in turn, stopping at the first error.
template <typename... Reads>
Status all(Reads&&... reads) {
  Status st;
  ((st = st ? reads() : st), ...);
  return st;
}

Status wantObject(const Json& v) {
  if (!v.is_object()) return Error("json: want an object");
  return {};
}

// A list key: null empties the list and marks it never filled.
template <typename T>
Status readList(const Json& obj, std::string_view name, std::vector<T>& out, bool& filled) {
  const Json* v = json::field(obj, name);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    filled = false;
    return {};
  }
  if (auto st = json::decode(*v, out); !st) return Error::wrap(fmt::format("json: {}", name), st.error());
  filled = true;
  return {};
}

// A number the program brings into a range afterwards: a whole number of
// any size, or one written with a fraction or an exponent (1e30), is taken,
// rounded and held within what int64_t holds, so that a far-out value is
// corrected rather than the whole file called damaged.
Status readRanged(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = json::field(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = std::numeric_limits<int64_t>::max();
    return {};
  }
  if (v->is_number_float()) {
    const double d = std::round(v->get<double>());
    // The literal is 2^63 as a double, one past what int64_t holds.
    if (d >= 9223372036854775807.0) {
      out = std::numeric_limits<int64_t>::max();
    } else if (d <= -9223372036854775807.0) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = static_cast<int64_t>(d);
    }
    return {};
  }
  return read(obj, name, out);
}

}  // namespace

RecordsFile defaults() {
  RecordsFile d;
  d.encoders.push_back(Encoder{.name = "main"});
  d.encodersFilled = true;
  return d;
}

Status decode(const Json& v, Encoder& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "name", out.name); }, [&] { return read(v, "label", out.label); },
             [&] { return read(v, "enhanced", out.enhanced); }, [&] { return read(v, "vertical", out.vertical); });
}

Status decode(const Json& v, Source& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "encoder", out.encoder); }, [&] { return read(v, "pick", out.pick); });
}

Status fromJson(const Json& v, Source& out) { return decode(v, out); }

Status decode(const Json& v, Record& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "folder", out.folder); }, [&] { return read(v, "include_delay", out.includeDelay); },
             [&] { return read(v, "format", out.format); });
}

Status decode(const Json& v, Destination& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "id", out.id); }, [&] { return read(v, "platform", out.platform); },
             [&] { return read(v, "source", out.source); }, [&] { return read(v, "server", out.server); },
             [&] { return read(v, "key_dpapi", out.sealedKey); }, [&] { return read(v, "manual", out.manual); },
             [&] { return read(v, "record", out.record); });
}

Status decode(const Json& v, SeenTrack& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "track", out.track); }, [&] { return read(v, "codec", out.codec); },
             [&] { return read(v, "width", out.width); }, [&] { return read(v, "height", out.height); });
}

Status decode(const Json& v, Seen& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all([&] { return read(v, "at", out.at); }, [&] { return read(v, "tracks", out.tracks); });
}

Status decode(const Json& v, SeenMap& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (auto st = wantObject(v); !st) return st;
  for (auto it = v.begin(); it != v.end(); ++it) {
    Seen seen;
    if (auto st = decode(it.value(), seen); !st) return Error::wrap(fmt::format("json: seen {}", it.key()), st.error());
    out[it.key()] = std::move(seen);
  }
  return {};
}

Status decode(const Json& v, RecordsFile& out) {
  if (v.is_null()) return {};
  if (auto st = wantObject(v); !st) return st;
  return all(
      [&] { return read(v, "v", out.v); }, [&] { return readList(v, "encoders", out.encoders, out.encodersFilled); },
      [&] { return readList(v, "destinations", out.destinations, out.destinationsFilled); },
      [&] { return readRanged(v, "ram_cap_mb", out.ramCapMB); }, [&] { return read(v, "drive_only", out.driveOnly); },
      [&] { return read(v, "buffer_folder", out.bufferFolder); },
      [&] { return read(v, "window_open", out.windowOpen); }, [&] { return readRanged(v, "delay_s", out.delayS); },
      [&] { return read(v, "seen", out.seen); }, [&] { return read(v, "no_update_check", out.noUpdateCheck); },
      [&] { return read(v, "skipped_version", out.skippedVersion); }, [&] { return read(v, "off_mode", out.offMode); },
      [&] { return read(v, "build_mode", out.buildMode); }, [&] { return read(v, "rebuild_mode", out.rebuildMode); },
      [&] { return readRanged(v, "speed_change_pct", out.speedChangePct); });
}

Json toJson(const Encoder& e) {
  Json j = Json::object();
  j["name"] = e.name;
  if (!e.label.empty()) j["label"] = e.label;
  if (e.enhanced) j["enhanced"] = true;
  if (e.vertical) j["vertical"] = true;
  return j;
}

Json toJson(const Source& s) {
  Json j = Json::object();
  j["encoder"] = s.encoder;
  if (!s.pick.empty()) j["pick"] = s.pick;
  return j;
}

Json toJson(const Record& r) {
  Json j = Json::object();
  if (!r.folder.empty()) j["folder"] = r.folder;
  if (r.includeDelay) j["include_delay"] = true;
  if (!r.format.empty()) j["format"] = r.format;
  return j;
}

Json toJson(const Destination& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["platform"] = d.platform;
  j["source"] = toJson(d.source);
  if (!d.server.empty()) j["server"] = d.server;
  if (!d.sealedKey.empty()) j["key_dpapi"] = d.sealedKey;
  if (d.manual) j["manual"] = true;
  if (d.platform == "record") j["record"] = toJson(d.record.value_or(Record{}));
  return j;
}

Json toJson(const Seen& s) {
  Json tracks = Json::array();
  for (const auto& t : s.tracks) {
    Json tj = Json::object();
    tj["track"] = t.track;
    tj["codec"] = t.codec;
    if (t.width != 0) tj["width"] = t.width;
    if (t.height != 0) tj["height"] = t.height;
    tracks.push_back(std::move(tj));
  }
  Json j = Json::object();
  j["at"] = s.at;
  j["tracks"] = std::move(tracks);
  return j;
}

Json toJson(const SeenMap& seen) {
  Json j = Json::object();
  for (const auto& [name, s] : seen) j[name] = toJson(s);
  return j;
}

Json toJson(const RecordsFile& d) {
  const auto list = [](const auto& items, bool filled) {
    if (items.empty() && !filled) return Json(nullptr);
    Json arr = Json::array();
    for (const auto& item : items) arr.push_back(toJson(item));
    return arr;
  };
  Json j = Json::object();
  j["v"] = d.v;
  j["encoders"] = list(d.encoders, d.encodersFilled);
  j["destinations"] = list(d.destinations, d.destinationsFilled);
  if (d.ramCapMB != 0) j["ram_cap_mb"] = d.ramCapMB;
  if (d.driveOnly) j["drive_only"] = true;
  if (!d.bufferFolder.empty()) j["buffer_folder"] = d.bufferFolder;
  if (d.windowOpen) j["window_open"] = true;
  if (d.delayS != 0) j["delay_s"] = d.delayS;
  if (!d.seen.empty()) j["seen"] = toJson(d.seen);
  if (d.noUpdateCheck) j["no_update_check"] = true;
  if (!d.skippedVersion.empty()) j["skipped_version"] = d.skippedVersion;
  if (!d.offMode.empty()) j["off_mode"] = d.offMode;
  if (!d.buildMode.empty()) j["build_mode"] = d.buildMode;
  if (!d.rebuildMode.empty()) j["rebuild_mode"] = d.rebuildMode;
  if (d.speedChangePct != 0) j["speed_change_pct"] = d.speedChangePct;
  return j;
}

}  // namespace lagwell::settings
