#include "app/http.h"

#include <charconv>
#include <thread>

#include "app/app.h"
#include "app/tokens.h"
#include "app/window.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "relay/storage.h"
#include "settings/settings.h"

namespace lagwell::app {
namespace {

// Escapes text for a URL query value (space as "+").
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <typename T>
json::Json jsonList(const std::vector<T>& items) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(relay::toJson(item));
  return out;
}

constexpr unsigned char kPingGif[43] = {
    'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b,
};

}  // namespace

std::string_view pingGif() { return {reinterpret_cast<const char*>(kPingGif), sizeof kPingGif}; }

void writeError(httplib::Response& res, int code, std::string_view message) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const json::Json& value) {
  res.set_content(value.dump() + "\n", "application/json");
}

bool readJSONValue(const httplib::Request& req, httplib::Response& res, json::Json& out) {
  // Only the first 4096 bytes are read: a longer body cuts the JSON short.
  const std::string_view body = std::string_view(req.body).substr(0, kMaxBody);
  auto v = json::parseFirst(body);
  if (!v || !(v->is_object() || v->is_null())) {
    writeError(res, 400, "Bad request");
    return false;
  }
  out = std::move(*v);
  return true;
}

RouteHandler controlOnly(const std::string& token, RouteHandler h) {
  return [token, h = std::move(h)](const httplib::Request& req, httplib::Response& res, const PathParams& p) {
    const auto it = p.find("token");
    if (it == p.end() || !tokenMatches(it->second, token)) {
      notFound(res);
      return;
    }
    h(req, res, p);
    if (req.method == "POST" && res.status >= 400) {
      // The path after the token, and the start of what the caller was told.
      const std::string path = req.path.substr(std::min(req.path.size(), 1 + token.size()));
      logf("page: {} refused ({}): {}", path, res.status, trimSpace(std::string_view(res.body).substr(0, 300)));
    }
  };
}

RouteHandler viewOnly(const std::string& view, RouteHandler h) {
  return [view, h = std::move(h)](const httplib::Request& req, httplib::Response& res, const PathParams& p) {
    const auto it = p.find("token");
    if (it == p.end() || !tokenMatches(it->second, view)) {
      notFound(res);
      return;
    }
    h(req, res, p);
  };
}

void ControlApi::route(std::string_view pattern, RouteHandler h) {
  const bool ok = router_.add(pattern, std::move(h));
  (void)ok;
  assert(ok && "malformed route pattern");
}

ControlApi::ControlApi(App& app) : app_(app) {
  const std::string& token = app_.token;

  route("GET /ping.gif", [](const httplib::Request&, httplib::Response& res, const PathParams&) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(pingGif()), "image/gif");
  });

  route("POST /{token}/open", controlOnly(token, [this](const httplib::Request& req, httplib::Response& res,
                                                        const PathParams&) {
          const std::string dest = req.get_param_value("dest");
          if (app_.ui != nullptr) app_.ui->open(dest.empty() ? "" : queryEscape(dest));
          res.status = 204;
        }));

  route("GET /{token}/status", controlOnly(token, [this](const httplib::Request&, httplib::Response& res,
                                                         const PathParams&) {
          writeJSON(res, json::Json{{"delay", relay::toJson(app_.ctrl->snapshot())},
                                    {"inputs", jsonList(app_.srv->Inputs())},
                                    {"outputs", jsonList(app_.srv->Status())},
                                    {"storage", relay::toJson(app_.storage->Status())},
                                    {"test", app_.srv->Test.load()}});
        }));

  // Delay commands answer GET, so that a stream deck or a plain link can send them.
  route("GET /{token}/{cmd}", controlOnly(token, [this](const httplib::Request& req, httplib::Response& res,
                                                        const PathParams& p) {
          relay::Controller& ctrl = *app_.ctrl;
          const std::string& cmd = p.find("cmd")->second;
          const bool offline = app_.srv->Status().empty();
          const bool off = ctrl.snapshot().state == relay::State::Off;
          if (cmd == "on") {
            if (offline && off) {
              ctrl.Arm();  // nothing is sent, so nobody needs to wait for it to build
            } else if (!ctrl.TurnOn()) {
              writeError(res, 409, "Delay is already on or changing");
              return;
            }
          } else if (cmd == "off") {
            ctrl.Toggle(app_.offMode(req, offline), true);
          } else if (cmd == "toggle") {
            if (offline && off) {
              ctrl.Arm();
            } else {
              ctrl.Toggle(app_.offMode(req, offline), false);
            }
          } else if (cmd == "skip") {
            ctrl.Skip();
          } else if (cmd == "catchup") {
            if (!ctrl.CatchUp()) {
              writeError(res, 409, "Delay isn't on");
              return;
            }
          } else {
            notFound(res);
            return;
          }
          res.status = 204;
        }));

  route("GET /{token}/length/{s}", controlOnly(token, [this](const httplib::Request&, httplib::Response& res,
                                                             const PathParams& p) {
          const auto s = parseInt(p.find("s")->second);
          if (!s || *s < 5 || *s > 600) {
            writeError(res, 400, "Length must be 5 to 600 seconds");
            return;
          }
          const Duration length = std::chrono::seconds(*s);
          app_.ctrl->SetLength(length);
          if (auto st = app_.store->SetDelayLength(length); !st) {
            logf("can't save the delay length: {}", st.error().message());
          }
          // An armed delay takes the new length at once.
          if (app_.srv->Status().empty() && app_.ctrl->snapshot().state == relay::State::On) app_.ctrl->Arm();
          res.status = 204;
        }));

  route("POST /{token}/quit", controlOnly(token, [this](const httplib::Request&, httplib::Response& res,
                                                        const PathParams&) {
          if (!app_.srv->Status().empty() || !app_.srv->Inputs().empty()) {
            writeError(res, 409, "Stop streaming in OBS first: closing Lagwell now would end your stream.");
            return;
          }
          res.status = 204;
          // Later, so that the answer reaches the caller first.
          std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            app_.exit();
          }).detach();
        }));
}

void ControlApi::serve(const httplib::Request& req, httplib::Response& res) const {
  const auto m = router_.match(req.method, req.path);
  switch (m.kind) {
    case Router<RouteHandler>::Match::Kind::Found:
      (*m.handler)(req, res, m.params);
      if (res.status == -1) res.status = 200;
      return;
    case Router<RouteHandler>::Match::Kind::MethodNotAllowed:
      res.set_header("Allow", m.allow);
      writeError(res, 405, "Method Not Allowed");
      return;
    case Router<RouteHandler>::Match::Kind::NotFound:
      notFound(res);
      return;
  }
}

void ControlApi::mount(httplib::Server& server) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  const char* any = "/.*";
  server.Get(any, dispatch);
  server.Post(any, dispatch);
  server.Put(any, dispatch);
  server.Patch(any, dispatch);
  server.Delete(any, dispatch);
  server.Options(any, dispatch);
}

}  // namespace lagwell::app
