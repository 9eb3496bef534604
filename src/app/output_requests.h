// What the relay server asks of the start-up: the outputs of an input (the
// command line's test targets, then the destinations the settings hold) and
// where the track layout OBS sent goes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "relay/output_request.h"
#include "relay/server.h"
#include "settings/records.h"

namespace lagwell::settings {
class Store;
}

namespace lagwell::app {

// A stored destination as the relay is asked to send it, when OBS connected
// with key: made once, here. Its address and readiness are read from the
// store at each connection attempt; a recording that names no folder of its
// own goes to the store's default one. The request keeps the store, which lives
// for the process.
relay::OutputRequest outputFor(settings::Store& store, const settings::Destination& d, std::string_view key);

// targets: output name to URL text, from -target. Both callbacks keep the
// store, which lives for the process.
relay::Server::OutputsFn outputsCallback(settings::Store& store, std::map<std::string, std::string> targets);
relay::Server::LayoutFn layoutCallback(settings::Store& store);

}  // namespace lagwell::app
