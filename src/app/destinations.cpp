// Destinations: where a stream goes, with its key, source and options.
#include "app/app.h"
#include "app/http.h"
#include "app/output_requests.h"
#include "base/log.h"
#include "relay/server.h"
#include "settings/settings.h"

namespace lagwell::app {
namespace {

struct SourceChange {
  std::string id;
  settings::Source source;
};

Status decodeId(const json::Json& v, std::string& id) { return json::read(v, "id", id); }

Status decodeSourceChange(const json::Json& v, SourceChange& c) {
  if (auto st = json::read(v, "id", c.id); !st) return st;
  if (const json::Json* s = json::field(v, "source"); s != nullptr) return settings::fromJson(*s, c.source);
  return {};
}

// The source as log lines name it: the encoder, and the pick when there is one.
std::string sourceText(const settings::Source& s) { return s.pick.empty() ? s.encoder : s.encoder + " " + s.pick; }

void add(App& app, Call& call) {
  settings::NewDestination nd;
  if (!readJSON(call, nd,
                [](const json::Json& v, settings::NewDestination& out) { return settings::fromJson(v, out); })) {
    return;
  }
  auto id = app.store->addDestination(nd);
  if (!id) {
    writeError(call.res, 400, id.error().message());
    return;
  }
  logf("{}: added, takes {}", *id, sourceText(nd.source));
  if (auto st = app.launch(*id); !st) logf("{}: saved, starts with the next stream: {}", *id, st.error().message());
  writeJSON(call.res, json::Json{{"id", *id}});
}

void edit(App& app, Call& call) {
  settings::DestinationChange c;
  if (!readJSON(call, c,
                [](const json::Json& v, settings::DestinationChange& out) { return settings::fromJson(v, out); })) {
    return;
  }
  const auto out = app.srv->statusOf(c.id);
  const bool sending = out && (out->state == relay::SenderState::Sending || out->state == relay::SenderState::Waiting);
  if (sending && (c.server || c.key || c.record)) {
    writeError(call.res, 409, "It is sending: stop it first.");
    return;
  }
  if (auto st = app.store->editDestination(c); !st) {
    writeError(call.res, 400, st.error().message());
    return;
  }
  // A destination that failed for want of a server or key gets a new try.
  if (out && (out->state == relay::SenderState::Down || out->state == relay::SenderState::NotSetUp) &&
      (c.server || c.key)) {
    if (auto st = app.srv->start(out->name); !st) logf("{}: saved, {}", c.id, st.error().message());
  }
  call.res.status = 204;
}

void source(App& app, Call& call) {
  SourceChange c;
  if (!readJSON(call, c, decodeSourceChange)) return;
  auto old = app.store->setSource(c.id, c.source);
  if (!old) {
    writeError(call.res, 400, old.error().message());
    return;
  }
  logf("{}: now takes {}", c.id, sourceText(c.source));
  const std::string key = app.srv->streamKey(c.source.encoder).value_or("");
  if (auto d = app.store->destination(c.id)) {
    if (auto st = app.srv->replaceOutput(*old, d->source.encoder, outputFor(*app.store, *d, key)); !st) {
      logf("{}: saved, starts with the next stream: {}", c.id, st.error().message());
    }
  }
  call.res.status = 204;
}

void key(App& app, Call& call) {
  auto k = app.store->key(call.param("id"));
  if (!k) {
    writeError(call.res, 404, k.error().message());
    return;
  }
  call.res.set_header("Cache-Control", "no-store");
  writeJSON(call.res, json::Json{{"key", *k}});
}

void remove(App& app, Call& call) {
  std::string id;
  if (!readJSON(call, id, decodeId)) return;
  if (auto d = app.store->destination(id)) {
    if (auto st = app.srv->removeOutput(d->source.encoder, id); !st) {
      writeError(call.res, 409, st.error().message());
      return;
    }
  }
  if (auto st = app.store->removeDestination(id); !st) {
    writeError(call.res, 400, st.error().message());
    return;
  }
  logf("{}: removed", id);
  call.res.status = 204;
}

}  // namespace

void addDestinationRoutes(ControlApi& api) {
  App& app = api.app;
  api.control("POST /{token}/destinations", [&app](Call& call) { add(app, call); });
  api.control("POST /{token}/destinations/edit", [&app](Call& call) { edit(app, call); });
  api.control("POST /{token}/destinations/source", [&app](Call& call) { source(app, call); });
  api.control("GET /{token}/destinations/{id}/key", [&app](Call& call) { key(app, call); });
  api.control("POST /{token}/destinations/remove", [&app](Call& call) { remove(app, call); });
}

}  // namespace lagwell::app
