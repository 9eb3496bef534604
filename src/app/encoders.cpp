// Encoders: the RTMP application names OBS publishes to.
#include <algorithm>

#include "app/app.h"
#include "app/http.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/server.h"
#include "settings/settings.h"

namespace lagwell::app {
namespace {

struct EncoderChange {
  std::string name;
  bool enhanced = false;
  bool vertical = false;
};

Status decodeText(const json::Json& v, const char* key, std::string& out) { return json::read(v, key, out); }

Status decodeChange(const json::Json& v, EncoderChange& c) {
  if (auto st = json::read(v, "name", c.name); !st) return st;
  if (auto st = json::read(v, "enhanced", c.enhanced); !st) return st;
  return json::read(v, "vertical", c.vertical);
}

void add(App& app, Call& call) {
  std::string label;
  if (!readJSON(call, label, [](const json::Json& v, std::string& out) { return decodeText(v, "label", out); })) return;
  auto e = app.store->addEncoder(label);
  if (!e) {
    writeError(call.res, 400, e.error().message());
    return;
  }
  logf("encoder {} added", quote(e->name));
  writeJSON(call.res, settings::toJson(*e));
}

void edit(App& app, Call& call) {
  EncoderChange c;
  if (!readJSON(call, c, decodeChange)) return;
  if (auto st = app.store->setEncoder(c.name, c.enhanced, c.vertical); !st) {
    writeError(call.res, 400, st.error().message());
    return;
  }
  call.res.status = 204;
}

void remove(App& app, Call& call) {
  std::string name;
  if (!readJSON(call, name, [](const json::Json& v, std::string& out) { return decodeText(v, "name", out); })) return;
  const auto inputs = app.srv->inputs();
  if (std::any_of(inputs.begin(), inputs.end(), [&](const relay::InputStatus& in) { return in.name == name; })) {
    writeError(call.res, 409, "OBS sends on this encoder now: stop it in OBS first.");
    return;
  }
  if (auto st = app.store->removeEncoder(name); !st) {
    writeError(call.res, 400, st.error().message());
    return;
  }
  call.res.status = 204;
}

}  // namespace

void addEncoderRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("POST /{token}/encoders", [&app](Call& call) { add(app, call); });
  api.control("POST /{token}/encoders/edit", [&app](Call& call) { edit(app, call); });
  api.control("POST /{token}/encoders/remove", [&app](Call& call) { remove(app, call); });
}

}  // namespace lagwell::app
