// What the relay server asks of the start-up: the routes of an input (the
// command line's test targets, then the destinations the settings hold) and
// where the track layout OBS sent goes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "relay/route.h"
#include "relay/server.h"
#include "settings/routes.h"

namespace lagwell::settings {
class Store;
}

namespace lagwell::app {

// A destination of the settings as the relay launches it. recordFolder stands
// in for a recording that names no folder of its own.
relay::Route toRoute(const settings::DestinationRoute& d, const std::filesystem::path& recordFolder);

// targets: route name to URL text, from -target. Both callbacks keep the
// store, which lives for the process.
relay::Server::RoutesFn routesCallback(settings::Store& store, std::map<std::string, std::string> targets);
relay::Server::LayoutFn layoutCallback(settings::Store& store);

}  // namespace lagwell::app
