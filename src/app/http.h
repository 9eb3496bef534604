// Building blocks of the control API: token checks, refusal logging, JSON in
// and out, plain-text errors, and the route table served on each listener.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/router.h"
#include "base/json_fields.h"

namespace lagwell::app {

struct App;

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&, const PathParams&)>;

// A plain-text error answer: the message and a newline.
void writeError(httplib::Response& res, int code, std::string_view message);
inline void notFound(httplib::Response& res) { writeError(res, 404, "404 page not found"); }

// Compact JSON and a newline.
void writeJSON(httplib::Response& res, const json::Json& value);

// Largest request body the API reads.
inline constexpr size_t kMaxBody = 4096;

// Reads one JSON value from the first 4096 bytes of the body into target
// through decode(const Json&, T&) -> Status. Anything wrong answers 400
// "Bad request" and returns false. A JSON null leaves target as it is.
template <typename T, typename Decode>
bool readJSON(const httplib::Request& req, httplib::Response& res, T& target, Decode decode);
bool readJSONValue(const httplib::Request& req, httplib::Response& res, json::Json& out);

// Wraps a route so that it runs only for the control token (404 otherwise);
// refused POST requests are logged as "page: %s refused (%d): %s".
RouteHandler controlOnly(const std::string& token, RouteHandler h);
// The same for the view token, without logging.
RouteHandler viewOnly(const std::string& view, RouteHandler h);

// The route table of one listener.
class ControlApi {
 public:
  explicit ControlApi(App& app);
  // Sends every request of the server through the table.
  void mount(httplib::Server& server);
  // Answers one request (used by mount, and by tests without sockets).
  void serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  void route(std::string_view pattern, RouteHandler h);
  App& app_;
  Router<RouteHandler> router_;
};

// The 43-byte transparent GIF that tells other programs Lagwell runs.
std::string_view pingGif();

template <typename T, typename Decode>
bool readJSON(const httplib::Request& req, httplib::Response& res, T& target, Decode decode) {
  json::Json v;
  if (!readJSONValue(req, res, v)) return false;
  if (v.is_null()) return true;
  if (!decode(v, target)) {
    writeError(res, 400, "Bad request");
    return false;
  }
  return true;
}

}  // namespace lagwell::app
