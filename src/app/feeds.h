// The live feeds the pages read as server-sent events: the whole picture for
// the dashboard and the dock, the delay alone for the overlay. A document is
// sent only when what a page shows has changed, so rates are smoothed and
// byte counts rounded before documents are compared.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json_fields.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/signal.h"

namespace lagwell::app {

struct App;

// The rate to show (Mbit/s) given the one shown before (0: none yet): it stays
// put within a tolerance, else rounds to one decimal, or to whole numbers from 10 up.
double shownRate(double previous, double current);
// Bytes sent, rounded to millions below a billion and to hundred millions above.
int64_t shownBytes(int64_t bytes);

// The smoothing memory of one dashboard connection.
struct FeedMemory {
  std::map<std::string, double, std::less<>> shown;  // input name to the rate shown last
};
// The control feed's document.
json::Json state(FeedMemory& f, App& app);

// Where a stream writes: write returns false when the client is gone; open,
// when there is one, says whether it is still there between writes.
struct FeedSink {
  std::function<bool(std::string_view)> write;
  std::function<bool()> open;
};

struct StreamTimes {
  Duration every = std::chrono::milliseconds(500);
  Duration keepAlive = std::chrono::seconds(15);
};

// Sends get()'s compact JSON as "data: ...\n\n" whenever it differs from what
// was sent last: at once, then at every tick or change signal, with a ":"
// comment after keepAlive of silence. Returns when a write fails, the client
// is gone at a tick, or closing fires.
void stream(FeedSink& sink, const StreamTimes& times, const std::function<std::shared_ptr<Broadcast>()>& changed,
            const std::function<json::Json()>& get, const Broadcast& closing);

// Feeds at once on each token of a listener. A page keeps one open: the
// window, a browser tab or two, the OBS dock, an overlay per scene that shows
// one; a browser holds at most 6 connections to a host, so even several
// programs and OBS with many scenes stay well under 32. Feeds hold their
// connection and its thread, so both tokens together (64) stay far below the
// listener's 512 connections, and a command always finds room.
inline constexpr size_t kFeedsPerToken = 32;

// The feeds open on one token. When all seats are taken, the oldest feed
// ends to make room for the new one: the page that opened last is the one
// somebody looks at, and a flood of feeds on the token OBS pages carry can
// never lock out the other token.
class FeedSeats {
 public:
  // token: how the log names it ("view").
  FeedSeats(size_t most, std::string token);

  // A seat for a new feed: the signal that ends it, closed when it has to
  // make room or the listener goes.
  std::shared_ptr<Broadcast> take();
  // The feed is over.
  void leave(const std::shared_ptr<Broadcast>& seat);
  // Ends every feed, and every one that comes after.
  void close();
  size_t taken() const;

 private:
  const size_t most_;
  const std::string token_;
  mutable Mutex mu_;
  std::deque<std::shared_ptr<Broadcast>> seats_ GUARDED_BY(mu_);  // oldest first
  // Logged as full since the feeds were last below the bound.
  bool told_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Feeds that come and go at the bound would log each time.
  LogLimiter full_;
};

}  // namespace lagwell::app
