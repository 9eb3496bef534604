#include "rtmp/server_conn.h"

#include "rtmp/handshake.h"

namespace lagwell::rtmp {
namespace {

constexpr uint32_t kWindowAckSize = 2500000;
constexpr uint32_t kPeerBandwidth = 2500000;
constexpr uint8_t kPeerBandwidthDynamic = 2;
constexpr uint32_t kServerChunkSize = 65536;

amf0::Object object(std::initializer_list<std::pair<const char*, amf0::Value>> entries) {
  amf0::Object o;
  for (const auto& [k, v] : entries) o.entries.push_back({k, v});
  return o;
}

// Reads messages until the next command; the rest only have their side effects.
Result<CommandAMF0> readCommand(MessageReadWriter& rw) {
  for (;;) {
    auto msg = rw.read();
    if (!msg) return msg.error();
    if (auto* c = std::get_if<CommandAMF0>(&*msg)) return std::move(*c);
  }
}

}  // namespace

Status ServerConn::initialize() {
  counters_ = std::make_unique<CountingReadWriter>(*rw, *rw);
  auto keys = doServer(counters_->reader, counters_->writer, false);
  if (!keys) return keys.error();
  ByteReader* reader = &counters_->reader;
  ByteWriter* writer = &counters_->writer;
  if (!keys->keyIn.empty()) {
    auto in = Rc4::create(keys->keyIn);
    if (!in) return in.error();
    auto out = Rc4::create(keys->keyOut);
    if (!out) return out.error();
    rc4Reader_ = std::make_unique<Rc4Reader>(counters_->reader, std::move(*in));
    rc4Writer_ = std::make_unique<Rc4Writer>(counters_->writer, std::move(*out));
    reader = rc4Reader_.get();
    writer = rc4Writer_.get();
  }
  rw_ = std::make_unique<MessageReadWriter>(*reader, counters_->reader, *writer);

  auto cmd = readCommand(*rw_);
  if (!cmd) return cmd.error();
  if (cmd->name != "connect") return errorf("unexpected command: {}", toString(*cmd));

  const amf0::Value* obj = cmd->arguments.empty() ? nullptr : &cmd->arguments[0];
  const amf0::Value* app = obj != nullptr ? obj->get("app") : nullptr;
  const amf0::Value* tcUrl = obj != nullptr ? obj->get("tcUrl") : nullptr;
  if (tcUrl == nullptr || !tcUrl->is<std::string>()) tcUrl = obj != nullptr ? obj->get("tcurl") : nullptr;
  if (app == nullptr || !app->is<std::string>() || tcUrl == nullptr || !tcUrl->is<std::string>()) {
    return errorf("invalid connect command: {}", toString(*cmd));
  }
  connectChunkStreamID_ = cmd->chunkStreamId;
  connectCommandID_ = cmd->commandId;
  app_ = *app->as<std::string>();
  std::string_view tc = *tcUrl->as<std::string>();
  while (tc.starts_with('\'')) tc.remove_prefix(1);
  while (tc.ends_with('\'')) tc.remove_suffix(1);
  tcURL_ = std::string(tc);
  if (const amf0::Value* list = obj->get("fourCcList"); list != nullptr && list->is<amf0::StrictArray>()) {
    fourCcList = *list->as<amf0::StrictArray>();
  }
  if (const amf0::Value* fv = obj->get("flashVer"); fv != nullptr && fv->is<std::string>()) {
    flashVer = *fv->as<std::string>();
  }
  return okStatus();
}

std::string stripAuthParams(std::string_view tcURL) {
  if (tcURL.find("?authmod=adobe") == std::string_view::npos) return std::string(tcURL);
  auto q = tcURL.find('?');
  std::string out(tcURL.substr(0, q));
  std::string_view rest = tcURL.substr(q + 1);
  std::string kept;
  for (const std::string_view pair : queryItems(rest)) {
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    if (key == "authmod" || key == "user" || key == "challenge" || key == "response") continue;
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

Result<Url> joinURL(std::string_view tcURL, std::string_view key) {
  auto u = parseUrl(tcURL);
  if (!u) return u.error();
  if (key.empty()) return u;
  if (key.starts_with('?') && tcURL.ends_with(key)) return u;
  auto k = parseUrl("./" + std::string(key));
  if (!k) return k.error();
  std::string keyPath = k->path.starts_with("./") ? k->path.substr(2) : k->path;
  std::string keyEscaped = k->escapedPath();
  if (keyEscaped.starts_with("./")) keyEscaped = keyEscaped.substr(2);
  bool keepRaw = !u->rawPath.empty() || !k->rawPath.empty();
  std::string escaped = u->escapedPath() + "/" + keyEscaped;
  u->path += "/" + keyPath;
  u->rawPath = keepRaw ? escaped : "";
  if (!k->rawQuery.empty()) u->rawQuery = u->rawQuery.empty() ? k->rawQuery : u->rawQuery + "&" + k->rawQuery;
  if (!k->fragment.empty()) {
    u->fragment = k->fragment;
    u->rawFragment = k->rawFragment;
  }
  return u;
}

Status ServerConn::acceptConn() {
  if (auto st = rw_->write(SetWindowAckSize{kWindowAckSize}); !st) return st;
  if (auto st = rw_->write(SetPeerBandwidth{kPeerBandwidth, kPeerBandwidthDynamic}); !st) return st;
  if (auto st = rw_->write(SetChunkSize{kServerChunkSize}); !st) return st;
  CommandAMF0 result;
  result.chunkStreamId = connectChunkStreamID_;
  result.name = "_result";
  result.commandId = connectCommandID_;
  result.arguments = {
      object({{"fmsVer", "LNX 9,0,124,2"}, {"capabilities", 31}}),
      object({{"level", "status"},
              {"code", "NetConnection.Connect.Success"},
              {"description", "Connection succeeded."},
              {"objectEncoding", 0}}),
  };
  if (auto st = rw_->write(result); !st) return st;

  tcURL_ = stripAuthParams(tcURL_);

  for (;;) {
    auto cmd = readCommand(*rw_);
    if (!cmd) return cmd.error();
    if (cmd->name == "createStream") {
      CommandAMF0 answer;
      answer.chunkStreamId = cmd->chunkStreamId;
      answer.name = "_result";
      answer.commandId = cmd->commandId;
      answer.arguments = {amf0::Null{}, 1};
      if (auto st = rw_->write(answer); !st) return st;
      continue;
    }
    if (cmd->name == "publish" || cmd->name == "play") {
      const bool isPublish = cmd->name == "publish";
      if (cmd->arguments.size() < 2 || !cmd->arguments[1].is<std::string>()) {
        return Error(isPublish ? "invalid publish command arguments" : "invalid play command arguments");
      }
      auto joined = joinURL(tcURL_, *cmd->arguments[1].as<std::string>());
      if (!joined) return joined.error();
      url = std::move(*joined);
      publish = isPublish;
      actionCommand_ = std::move(*cmd);
      return okStatus();
    }
    // "releaseStream", "FCPublish" and the like need no answer.
  }
}

Status ServerConn::acceptAction() {
  if (!actionCommand_) return Error("no publish command to accept");
  if (!publish) return Error("play is not supported");
  actionAccepted_ = true;
  CommandAMF0 status;
  status.chunkStreamId = 5;
  status.messageStreamId = kPublishMessageStreamID;
  status.name = "onStatus";
  status.commandId = actionCommand_->commandId;
  status.arguments = {
      amf0::Null{},
      object({{"level", "status"}, {"code", "NetStream.Publish.Start"}, {"description", "publish start"}}),
  };
  return rw_->write(status);
}

}  // namespace lagwell::rtmp
