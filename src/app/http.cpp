/*
 * Carries a request from the route table to its answer. ControlApi's constructor fills the table
 * through the route families; serve then matches method and path, wraps request and response in a
 * Call and runs the handler found. Handlers registered with control or view sit inside controlOnly
 * or viewOnly, so the token is checked before they run. A handler pulls its body through
 * Call::body, often by way of readJSONValue, and Call remembers whether it was read to its end,
 * because serve has to close the connection when it wasn't.
 */
#include "app/http.h"

#include <cassert>

#include "app/app.h"
#include "app/feeds.h"
#include "app/launcher.h"
#include "app/tokens.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/net_address.h"

namespace lagwell::app {
namespace {

constexpr unsigned char kPingGif[43] = {
    'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};

// The length the request announced is over limit.
bool lengthOver(const httplib::Request& req, size_t limit) {
  if (!req.has_header("Content-Length")) return false;
  const std::string v = req.get_header_value("Content-Length");
  // Digits past what fits are more than any limit; no leading digit reads as 0.
  const std::string digits = v.substr(0, v.find_first_not_of("0123456789"));
  // At most 18 digits reach stoull, which fit 64 bits, so it can't throw. With a limit of 4096,
  // "4096" passes and "4097" is over.
  return v.size() > 18 || (!digits.empty() && std::stoull(digits) > limit);
}

}  // namespace

bool announcesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  // A length of "0", "000" or nothing at all counts as no body; one digit other than zero is
  // enough to announce one.
  return req.has_header("Content-Length") &&
         req.get_header_value("Content-Length").find_first_not_of('0') != std::string::npos;
}

bool hostAllowed(std::string_view host, std::string_view listening) {
  // A bracketed IPv6 address, else a name or IPv4 address; then ":port" or nothing.
  size_t end = host.starts_with('[') ? host.find(']') : host.find(':');
  // Steps past the bracket so that name keeps it: "[::1]:8090" gives end 5, the name "[::1]" and
  // the port ":8090".
  if (host.starts_with('[') && end != std::string_view::npos) ++end;
  const std::string name = lowerASCII(host.substr(0, end));
  const std::string_view port = end < host.size() ? host.substr(end) : std::string_view();
  const auto at = platform::splitHostPort(listening);
  if (name.empty() || !at || (!port.empty() && port != ":" + at->port)) return false;
  for (const std::string_view loopback : {"127.0.0.1", "[::1]", "localhost", kLoopbackName}) {
    if (name == loopback) return true;
  }
  // Whatever address the user had it listen on names it too.
  const std::string own = at->host.find(':') == std::string::npos ? at->host : "[" + at->host + "]";
  return !own.empty() && name == lowerASCII(own);
}

bool isJSONType(std::string_view contentType) {
  // Without a semicolon, find gives npos and substr takes the whole value; "Application/JSON;
  // charset=utf-8" is cut to its type and matches.
  const std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
  return lowerASCII(type) == "application/json";
}

// The size is passed along because the bytes contain zeros: a view made from the pointer alone
// would end at the first one.
std::string_view pingGif() { return {reinterpret_cast<const char*>(kPingGif), sizeof kPingGif}; }

Call::Call(const httplib::Request& r, httplib::Response& s, PathParams p, const httplib::ContentReader* reader)
    : req(r), res(s), params(std::move(p)), reader_(reader) {}

const std::string& Call::param(std::string_view name) const {
  // Static, because a reference is returned: an unknown name has to refer to something that
  // outlives the call.
  static const std::string kNone;
  const auto it = params.find(name);
  return it == params.end() ? kNone : it->second;
}

// The first call settles the result: later ones return the same bytes, or none again, whatever
// limit they pass.
std::optional<std::string_view> Call::body(size_t limit) {
  if (!read_) {
    read_ = true;
    if (reader_ == nullptr) {
      body_ = req.body.substr(0, limit + 1);
      complete_ = true;
    } else if (!announcesBody(req)) {
      body_ = std::string();  // no length and no chunks: an empty body
      complete_ = true;
    } else if (lengthOver(req, limit)) {
      // Refused without reading a byte of it.
    } else {
      std::string got;
      bool over = false;
      const bool ok = (*reader_)([&](const char* data, size_t n) {
        // One byte beyond the limit is kept as the sign of a body too long. With a limit of 4096
        // and 4000 bytes held, a piece of 200 has room for 97: got ends at 4097 and the transfer
        // stops.
        const size_t room = limit + 1 - got.size();
        got.append(data, std::min(n, room));
        over = n > room || got.size() > limit;
        return !over;  // stop the transfer past the limit
      });
      complete_ = ok;
      // A transfer that broke off leaves body_ empty, so half a body is never taken for a whole
      // one. One stopped at the limit is handed over, but complete_ stays false.
      if (ok || over) body_ = std::move(got);
    }
  }
  if (!body_) return std::nullopt;
  return std::string_view(*body_);
}

// Without a reader the library already holds the body, so nothing can be left on the connection.
bool Call::bodyLeftOver() const { return reader_ != nullptr && announcesBody(req) && !complete_; }

void writeError(httplib::Response& res, int code, std::string_view message) {
  res.status = code;
  // Keeps browsers from guessing another type for a message that may repeat text from elsewhere.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// Leaves the status alone: serve turns one nobody set into 200.
void writeJSON(httplib::Response& res, const json::Json& value) {
  res.set_content(json::dumpText(value) + "\n", "application/json");
}

bool readJSONValue(Call& call, json::Json& out) {
  const auto body = call.body(kMaxBody);
  std::optional<json::Json> v;
  if (body && body->size() <= kMaxBody) {
    if (auto parsed = json::parseWhole(*body)) v = std::move(*parsed);
  }
  // Objects and null pass; arrays, strings and numbers are refused like broken JSON. On refusal
  // the answer is already written and out is untouched, so the caller only returns.
  if (!v || !(v->is_object() || v->is_null())) {
    writeError(call.res, 400, "Bad request");
    return false;
  }
  out = std::move(*v);
  return true;
}

// The wrapper keeps its own copy of the token but only a reference to log, which must live as long
// as the handler.
RouteHandler controlOnly(const std::string& token, RefusalLog& log, RouteHandler h) {
  return [token, &log, h = std::move(h)](Call& call) {
    // Checked before anything else, and answered like an unknown path, so a wrong token doesn't
    // learn whether the route exists.
    if (!tokenMatches(call.param("token"), token)) {
      log.wrongToken.log("page: a request with a wrong token, answered 404");
      notFound(call.res);
      return;
    }
    // A form or a script of another site can send text/plain without asking
    // first; only a page of ours sends JSON.
    if (call.isPost() && announcesBody(call.req) && !isJSONType(call.req.get_header_value("Content-Type"))) {
      writeError(call.res, 415, "Send the body as application/json");
    } else {
      h(call);
    }
    // Runs after the handler, so it sees the 415 above and the handler's own refusals alike.
    if (call.isPost() && call.res.status >= 400) {
      // The path after the token, and the start of what the caller was told.
      const std::string& path = call.req.path;
      // Skips the slash and the token, which must not get into the log: with the token "abcd",
      // "/abcd/reset" is logged as "/reset". std::min keeps substr from throwing on a shorter
      // path.
      log.refused.log(fmt::format("page: {} refused ({}): {}", path.substr(std::min(path.size(), 1 + token.size())),
                                  call.res.status, trimSpace(std::string_view(call.res.body).substr(0, 300))));
    }
  };
}

RouteHandler viewOnly(const std::string& view, RefusalLog& log, RouteHandler h) {
  return [view, &log, h = std::move(h)](Call& call) {
    if (!tokenMatches(call.param("token"), view)) {
      log.wrongToken.log("page: a request with a wrong token, answered 404");
      notFound(call.res);
      return;
    }
    h(call);
  };
}

void ControlApi::add(std::string_view pattern, RouteHandler h) {
  // Kept outside the assert: with NDEBUG its expression isn't evaluated, and no route would be
  // added.
  const bool ok = router_.add(pattern, std::move(h));
  (void)ok;
  assert(ok && "malformed or repeated route pattern");
}

void ControlApi::control(std::string_view pattern, RouteHandler h) {
  add(pattern, controlOnly(app.token, refusals, std::move(h)));
}
void ControlApi::view(std::string_view pattern, RouteHandler h) {
  add(pattern, viewOnly(app.view, refusals, std::move(h)));
}

void ControlApi::close() {
  controlFeeds->close();
  viewFeeds->close();
}

// Both feed tables exist before the families register their routes. The wrapped handlers refer to
// refusals in this object, so it must stay in place while they are in use.
ControlApi::ControlApi(App& a)
    : app(a),
      controlFeeds(std::make_shared<FeedSeats>(kFeedsPerToken, "control")),
      viewFeeds(std::make_shared<FeedSeats>(kFeedsPerToken, "view")) {
  addFileRoutes(*this);
  addFeedRoutes(*this);
  addDelayRoutes(*this);
  addEncoderRoutes(*this);
  addDestinationRoutes(*this);
  addOutputRoutes(*this);
  addGeneralRoutes(*this);
  addUpdateRoutes(*this);
}

void ControlApi::serve(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) const {
  auto m = router_.match(req.method, req.path);
  switch (m.kind) {
    case Router<RouteHandler>::Match::Kind::Found: {
      Call call(req, res, std::move(m.params), reader);
      (*m.handler)(call);
      // A range request is answered 206 by the server when nobody chose a status.
      if (res.status == -1 && req.ranges.empty()) res.status = 200;
      // What was left of a body would be read as the next request.
      if (call.bodyLeftOver()) res.set_header("Connection", "close");
      return;
    }
    case Router<RouteHandler>::Match::Kind::MethodNotAllowed:
      // HTTP asks for Allow with a 405: the methods this path does take.
      res.set_header("Allow", m.allow);
      writeError(res, 405, "Method Not Allowed");
      break;
    case Router<RouteHandler>::Match::Kind::NotFound:
      notFound(res);
      break;
  }
  // Reached only when no handler ran, so an announced body is still unread and the connection
  // can't be used again.
  if (reader != nullptr && announcesBody(req)) res.set_header("Connection", "close");
}

}  // namespace lagwell::app
