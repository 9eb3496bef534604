// Building blocks of the control API: one request as a route sees it, token
// checks, refusal logging, JSON in and out, plain-text errors, and the route
// table served on each listener.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.h"
#include "base/json_fields.h"
#include "base/log_limit.h"

namespace lagwell::app {

struct App;
class FeedSeats;

// Largest request body the API reads.
inline constexpr size_t kMaxBody = 4096;

// The request carries a body: a length above zero, or chunked framing.
bool announcesBody(const httplib::Request& req);

// One request on its way through a route. The body is read only when a route
// asks for it, so a wrong token or a command without a body never waits for
// one, and never more than the route's limit is held.
class Call {
 public:
  // reader: how the body arrives; without one the request's body is used.
  Call(const httplib::Request& req, httplib::Response& res, PathParams params,
       const httplib::ContentReader* reader = nullptr);

  const httplib::Request& req;
  httplib::Response& res;
  const PathParams params;

  // A path segment of the route's pattern ("token", "id").
  const std::string& param(std::string_view name) const;
  // The first value of a query key, or "".
  std::string query(const std::string& key) const { return req.get_param_value(key); }
  bool isPost() const { return req.method == "POST"; }

  // The body, read once: at most limit + 1 bytes, so a caller can tell a body
  // over the limit. None when the transfer broke off, or when the announced
  // length is over the limit: then nothing is read.
  std::optional<std::string_view> body(size_t limit = kMaxBody);
  // The request announced a body that nobody read to its end.
  bool bodyLeftOver() const;

 private:
  const httplib::ContentReader* reader_;
  bool read_ = false;
  bool complete_ = false;
  std::optional<std::string> body_;
};

using RouteHandler = std::function<void(Call&)>;

// A plain-text error answer: the message and a newline.
void writeError(httplib::Response& res, int code, std::string_view message);
inline void notFound(httplib::Response& res) { writeError(res, 404, "404 page not found"); }

// Compact JSON and a newline.
void writeJSON(httplib::Response& res, const json::Json& value);

// Reads one JSON value from a body of at most 4096 bytes into target through
// decode(const Json&, T&) -> Status. Anything wrong answers 400 "Bad request"
// and returns false. A JSON null leaves target as it is.
template <typename T, typename Decode>
bool readJSON(Call& call, T& target, Decode decode);
bool readJSONValue(Call& call, json::Json& out);

// The Host header names this computer's loopback (127.0.0.1, [::1],
// localhost, lagwell.localhost) or the host listened on, with the listening
// port or none, in any case. A site that points a name of its own at
// 127.0.0.1 sends its own name, and is refused. listening: the listener's
// address ("127.0.0.1:8090").
bool hostAllowed(std::string_view host, std::string_view listening);

// The body is JSON: "application/json", with parameters or without.
bool isJSONType(std::string_view contentType);

// What refused requests leave in the log. Refused commands are logged as
// "page: %s refused (%d): %s", the first few of a burst line by line and the
// rest as a count; requests with a wrong token only as a count, so that
// guesses never fill the log and no token is ever written.
struct RefusalLog {
  // More than a person clicking through the pages is refused in 10 s.
  LogLimiter refused{10, std::chrono::seconds(10), "refused page requests"};
  LogLimiter wrongToken{1, std::chrono::seconds(10), "requests with a wrong token"};
};

// Wraps a route so that it runs only for the control token (404 otherwise);
// a POST's body must be JSON (415 otherwise); refused POST requests and wrong
// tokens are logged through log.
RouteHandler controlOnly(const std::string& token, RefusalLog& log, RouteHandler h);
// The same for the view token, where only wrong tokens are logged.
RouteHandler viewOnly(const std::string& view, RefusalLog& log, RouteHandler h);

// The route table of one listener.
class ControlApi {
 public:
  explicit ControlApi(App& app);

  // Answers one request. reader: how a POST's body is read, on demand; tests
  // leave it out and put the body in the request.
  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader = nullptr) const;

  // Registration, used by the route families.
  void control(std::string_view pattern, RouteHandler h);
  void view(std::string_view pattern, RouteHandler h);
  void open(std::string_view pattern, RouteHandler h) { add(pattern, std::move(h)); }

  // Ends the event streams of this table (the listener is going away).
  void close();

  App& app;
  // The event streams open on each token.
  const std::shared_ptr<FeedSeats> controlFeeds;
  const std::shared_ptr<FeedSeats> viewFeeds;
  RefusalLog refusals;

 private:
  void add(std::string_view pattern, RouteHandler h);
  Router<RouteHandler> router_;
};

// The route families, one file each.
void addDelayRoutes(ControlApi& api);
void addEncoderRoutes(ControlApi& api);
void addDestinationRoutes(ControlApi& api);
void addOutputRoutes(ControlApi& api);
void addGeneralRoutes(ControlApi& api);
void addUpdateRoutes(ControlApi& api);
void addFeedRoutes(ControlApi& api);
void addFileRoutes(ControlApi& api);

// The 43-byte transparent GIF that tells other programs Lagwell runs.
std::string_view pingGif();

template <typename T, typename Decode>
bool readJSON(Call& call, T& target, Decode decode) {
  json::Json v;
  if (!readJSONValue(call, v)) return false;
  if (v.is_null()) return true;
  if (!decode(v, target)) {
    writeError(call.res, 400, "Bad request");
    return false;
  }
  return true;
}

}  // namespace lagwell::app
