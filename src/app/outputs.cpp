// Running inputs and outputs: their status, the test switch, and stopping
// and starting one output.
#include "app/app.h"
#include "app/http.h"
#include "base/log.h"
#include "relay/controller.h"
#include "relay/server.h"
#include "relay/storage.h"

namespace lagwell::app {
namespace {

Status decodeOn(const json::Json& v, bool& on) { return json::read(v, "on", on); }
Status decodeId(const json::Json& v, std::string& id) { return json::read(v, "id", id); }

template <typename T>
json::Json jsonList(const std::vector<T>& items) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(relay::toJson(item));
  return out;
}

void status(App& app, Call& call) {
  writeJSON(call.res, json::Json{{"delay", relay::toJson(app.ctrl->snapshot())},
                                 {"inputs", jsonList(app.srv->inputs())},
                                 {"outputs", jsonList(app.srv->status())},
                                 {"storage", relay::toJson(app.storage->status())},
                                 {"test", app.srv->testMode.load()}});
}

void test(App& app, Call& call) {
  bool on = false;
  if (!readJSON(call, on, decodeOn)) return;
  if (app.srv->anyInput()) {
    writeError(call.res, 409, "Stop streaming in OBS first: test mode is picked when OBS connects.");
    return;
  }
  app.srv->testMode = on;
  logf("test mode {}", on ? "on: nothing is sent to platforms" : "off");
  call.res.status = 204;
}

void output(App& app, Call& call) {
  std::string id;
  if (!readJSON(call, id, decodeId)) return;
  const std::string& what = call.param("do");
  Status st;
  if (what == "stop") {
    const auto out = app.srv->statusOf(id);
    st = out ? app.srv->stop(out->name) : Status(Error("it isn't sending"));
  } else if (what == "start") {
    st = app.launch(id);
    if (st) {
      const auto out = app.srv->statusOf(id);
      st = out ? app.srv->start(out->name) : Status(Error("start streaming in OBS first"));
    }
  } else {
    notFound(call.res);
    return;
  }
  if (!st) {
    writeError(call.res, 409, st.error().message());
    return;
  }
  call.res.status = 204;
}

}  // namespace

void addOutputRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("GET /{token}/status", [&app](Call& call) { status(app, call); });
  api.control("POST /{token}/test", [&app](Call& call) { test(app, call); });
  api.control("POST /{token}/output/{do}", [&app](Call& call) { output(app, call); });
}

}  // namespace lagwell::app
