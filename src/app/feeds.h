// The live feeds the pages read as server-sent events: the whole picture for
// the dashboard and the dock, the delay alone for the overlay. A document is
// sent only when what a page shows has changed, so rates are smoothed and
// byte counts rounded before documents are compared.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json_fields.h"
#include "base/signal.h"

namespace lagwell::app {

struct App;

// The rate to show (Mbit/s) given the one shown before (0: none yet): it stays
// put within a tolerance, else rounds to one decimal, or to whole numbers from 10 up.
double shownRate(double previous, double current);
// Bytes sent, rounded to millions below a billion and to hundred millions above.
int64_t shownBytes(int64_t bytes);

// The smoothing memory of one dashboard connection.
struct feed {
  std::map<std::string, double, std::less<>> shown;  // input name to the rate shown last
};
// The control feed's document.
json::Json state(feed& f, App& app);

// Where a stream writes: write returns false when the client is gone.
struct FeedSink {
  std::function<bool(std::string_view)> write;
};

struct StreamTimes {
  Duration every = std::chrono::milliseconds(500);
  Duration keepAlive = std::chrono::seconds(15);
};

// Sends get()'s compact JSON as "data: ...\n\n" whenever it differs from what
// was sent last: at once, then at every tick or change signal, with a ":"
// comment after keepAlive of silence. Returns when a write fails or closing fires.
void stream(FeedSink& sink, const StreamTimes& times, const std::function<std::shared_ptr<Broadcast>()>& changed,
            const std::function<json::Json()>& get, const Broadcast& closing);

}  // namespace lagwell::app
