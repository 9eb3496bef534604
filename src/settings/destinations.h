// Encoders and destinations as the dashboard edits them: the records it
// exchanges, encoder names made from labels, and the checks on what it sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/records.h"

namespace lagwell::settings {

// One destination as the dashboard shows it.
struct DestinationView {
  std::string id;
  std::string platform;
  std::string name;  // display title: "Twitch", or "Twitch 2" when several share the platform
  Source source;
  std::string server;         // empty when the default is used
  std::string defaultServer;  // empty when the platform has none
  bool hasKey = false;
  bool manual = false;
  std::optional<settings::Record> record;
  // For keyless destinations that are not recordings exactly one is true.
  bool obsKey = false;    // it receives the key OBS sends
  bool needsKey = false;  // OBS's key goes elsewhere
};

// The body of an add request. The key is in clear.
struct NewDestination {
  std::string platform;
  Source source;
  std::string server;
  std::string key;
  std::optional<bool> manual;  // absent means manual
  std::optional<settings::Record> record;
};

// The body of an edit request: absent fields stay as they are, a present
// empty text clears the value.
struct DestinationChange {
  std::string id;
  std::optional<std::string> server;
  std::optional<std::string> key;
  std::optional<bool> manual;
  std::optional<settings::Record> record;
};

// Lower-case letters and digits of a label, other runs of characters as one "-".
std::string slug(std::string_view label);
// Whether name fits ^[a-z0-9][a-z0-9-]{0,31}$.
bool encoderName(std::string_view name);

// rtmp:// or rtmps:// with a host.
Status checkServer(std::string_view text);
// "", "mp4" or "mkv".
Status checkFormat(std::string_view text);
// A key Twitch issued: "live_" before any "?", or Enhanced Broadcasting's
// "clientConfigId=" after it.
bool looksLikeTwitchKey(std::string_view key);

Status fromJson(const Json& v, NewDestination& out);
Status fromJson(const Json& v, DestinationChange& out);
Json toJson(const DestinationView& v);

}  // namespace lagwell::settings
