// The updater of this process, wired to the settings store, the relay and the
// window, and the steps of start-up and shut-down that belong to updates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "update/pending.h"
#include "update/updater.h"

namespace lagwell::app {

struct App;
struct Options;

using update::errLive;
using update::updater;

// The release server's host name, for messages.
std::string releaseHost();

// "update" in the local cache folder, with the rollback note beside it.
update::Places updatePlaces();

// A test run with "LAGWELL_UPDATE_URL" set checks that address instead of the
// release server, with no host restriction, and first after 2 s.
std::unique_ptr<updater> newUpdater(App& app, const Options& opt);

// After a hand-over: this copy ends unless it went live meanwhile.
void exitAfterUpdate(App& app);

}  // namespace lagwell::app
