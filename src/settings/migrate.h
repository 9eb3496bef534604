// Moving a settings file of the older layout (per-platform keys and extra
// routes) to encoders and destinations.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings/records.h"

namespace lagwell::settings {

// The settings of an older-layout file, parsed as doc.
Result<RecordsFile> migrate(const Json& doc);

// Leaves out each destination that sends to the same place as a later one;
// the later one stays. Logs each one left out.
void dropDuplicates(std::vector<Destination>& dests, const std::function<std::string(const Destination&)>& place);

}  // namespace lagwell::settings
