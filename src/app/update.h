// The updater of this process, wired to the settings store, the relay and the
// window, and the steps of start-up and shut-down that belong to updates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "update/pending.h"
#include "update/updater.h"

namespace lagwell::app {

struct App;
struct Options;
struct TestHooks;

using update::errLive;
using update::Updater;

// The release server's host name, for messages.
std::string releaseHost();

// "update" in the local cache folder, with the rollback note beside it.
update::Places updatePlaces();

// A test run with an update address among its hooks checks that address
// instead of the release server, with no host restriction, and first after 2 s.
// Fails when a release key can't be read.
Result<std::unique_ptr<Updater>> newUpdater(App& app, const Options& opt, const TestHooks& hooks);

// After a hand-over: this copy ends unless it went live meanwhile.
void exitAfterUpdate(App& app, const Context& ctx);

}  // namespace lagwell::app
