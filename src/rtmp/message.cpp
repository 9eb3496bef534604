#include "rtmp/message.h"

namespace lagwell::rtmp {
namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

Result<Message> unmarshalUserControl(std::span<const uint8_t> b) {
  if (b.size() < 2) return Error("not enough bytes");
  uint16_t event = static_cast<uint16_t>(b[0] << 8 | b[1]);
  auto need = [&](size_t n) { return b.size() == n; };
  switch (event) {
    case 0:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlStreamBegin{be32(&b[2])});
    case 1:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlStreamEOF{be32(&b[2])});
    case 2:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlStreamDry{be32(&b[2])});
    case 3:
      if (!need(10)) return Error("invalid body size");
      return Message(UserControlSetBufferLength{be32(&b[2]), be32(&b[6])});
    case 4:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlStreamIsRecorded{be32(&b[2])});
    case 6:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlPingRequest{be32(&b[2])});
    case 7:
      if (!need(6)) return Error("invalid body size");
      return Message(UserControlPingResponse{be32(&b[2])});
    case 31:
    case 32:
      return Message(UserControlUndocumented{});
    default:
      return errorf("invalid user control type: {}", event);
  }
}

Result<Message> unmarshalCommand(const RawMessage& raw) {
  auto values = amf0::unmarshal(raw.body.span());
  if (!values) return values.error();
  if (values->size() < 3) return Error("invalid command payload");
  const auto* name = (*values)[0].as<std::string>();
  const auto* id = (*values)[1].as<double>();
  if (name == nullptr || id == nullptr) return Error("invalid command payload");
  CommandAMF0 c;
  c.chunkStreamId = raw.chunkStreamId;
  c.messageStreamId = raw.messageStreamId;
  c.name = *name;
  // Truncation toward zero, kept within range for hostile values.
  double d = *id;
  c.commandId = d != d ? 0 : d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  c.arguments.assign(std::make_move_iterator(values->begin() + 2), std::make_move_iterator(values->end()));
  return Message(std::move(c));
}

RawMessage control(uint8_t type, std::vector<uint8_t> body) {
  RawMessage raw;
  raw.chunkStreamId = 2;
  raw.type = type;
  raw.body = SharedBytes::from(body);
  return raw;
}

RawMessage userControl(uint16_t event, std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> body;
  put16(body, event);
  for (uint32_t v : values) put32(body, v);
  return control(kTypeUserControl, std::move(body));
}

RawMessage fourBytes(uint8_t type, uint32_t v) {
  std::vector<uint8_t> body;
  put32(body, v);
  return control(type, std::move(body));
}

}  // namespace

Result<Message> unmarshalMessage(const RawMessage& raw) {
  std::span<const uint8_t> b = raw.body.span();
  switch (raw.type) {
    case kTypeAudio:
    case kTypeVideo:
    case kTypeDataAMF0:
      return Message(RawMedia{.timestamp = raw.timestamp,
                              .body = raw.body,
                              .messageStreamId = raw.messageStreamId,
                              .chunkStreamId = raw.chunkStreamId,
                              .type = raw.type});
    case kTypeSetChunkSize:
      if (b.size() != 4) return Error("invalid body size");
      return Message(SetChunkSize{be32(b.data())});
    case kTypeAbortMessage:
      if (b.size() != 4) return Error("invalid body size");
      return Message(AbortMessage{be32(b.data())});
    case kTypeAcknowledge:
      if (b.size() != 4) return Error("unexpected body size");
      return Message(Acknowledge{be32(b.data())});
    case kTypeUserControl:
      return unmarshalUserControl(b);
    case kTypeSetWindowAckSize:
      if (b.size() != 4) return Error("invalid body size");
      return Message(SetWindowAckSize{be32(b.data())});
    case kTypeSetPeerBandwidth:
      if (b.size() != 5) return Error("invalid body size");
      return Message(SetPeerBandwidth{be32(b.data()), b[4]});
    case kTypeCommandAMF0:
      return unmarshalCommand(raw);
    default:
      return errorf("invalid message type: {}", raw.type);
  }
}

Result<RawMessage> marshalMessage(const Message& m) {
  struct {
    Result<RawMessage> operator()(const SetChunkSize& x) const { return fourBytes(kTypeSetChunkSize, x.value); }
    Result<RawMessage> operator()(const AbortMessage& x) const { return fourBytes(kTypeAbortMessage, x.chunkStreamId); }
    Result<RawMessage> operator()(const Acknowledge& x) const { return fourBytes(kTypeAcknowledge, x.value); }
    Result<RawMessage> operator()(const SetWindowAckSize& x) const { return fourBytes(kTypeSetWindowAckSize, x.value); }
    Result<RawMessage> operator()(const SetPeerBandwidth& x) const {
      std::vector<uint8_t> body;
      put32(body, x.value);
      body.push_back(x.type);
      return control(kTypeSetPeerBandwidth, std::move(body));
    }
    Result<RawMessage> operator()(const UserControlStreamBegin& x) const { return userControl(0, {x.streamId}); }
    Result<RawMessage> operator()(const UserControlStreamEOF& x) const { return userControl(1, {x.streamId}); }
    Result<RawMessage> operator()(const UserControlStreamDry& x) const { return userControl(2, {x.streamId}); }
    Result<RawMessage> operator()(const UserControlSetBufferLength& x) const {
      return userControl(3, {x.streamId, x.bufferLength});
    }
    Result<RawMessage> operator()(const UserControlStreamIsRecorded& x) const { return userControl(4, {x.streamId}); }
    Result<RawMessage> operator()(const UserControlPingRequest& x) const { return userControl(6, {x.serverTime}); }
    Result<RawMessage> operator()(const UserControlPingResponse& x) const { return userControl(7, {x.serverTime}); }
    Result<RawMessage> operator()(const UserControlUndocumented&) const {
      return Error("undocumented user control events are never written");
    }
    Result<RawMessage> operator()(const RawMedia& x) const {
      return RawMessage{x.chunkStreamId, x.timestamp, x.type, x.messageStreamId, x.body};
    }
    Result<RawMessage> operator()(const CommandAMF0& x) const {
      amf0::Data values;
      values.reserve(2 + x.arguments.size());
      values.emplace_back(x.name);
      values.emplace_back(static_cast<double>(x.commandId));
      values.insert(values.end(), x.arguments.begin(), x.arguments.end());
      auto body = amf0::marshal(values);
      if (!body) return body.error();
      return RawMessage{x.chunkStreamId, std::chrono::nanoseconds(0), kTypeCommandAMF0, x.messageStreamId,
                        SharedBytes::from(*body)};
    }
  } visitor;
  return std::visit(visitor, m);
}

std::string toString(const CommandAMF0& c) {
  return fmt::format("{{ChunkStreamID:{} MessageStreamID:{} Name:{} CommandID:{} Arguments:{}}}", c.chunkStreamId,
                     c.messageStreamId, c.name, c.commandId, amf0::toString(c.arguments));
}

Result<Message> MessageReader::read() {
  auto raw = chunks_.read();
  if (!raw) return raw.error();
  auto msg = unmarshalMessage(*raw);
  if (!msg) return msg.error();
  if (const auto* m = std::get_if<SetChunkSize>(&*msg)) {
    if (auto st = chunks_.setChunkSize(m->value); !st) return st.error();
  } else if (const auto* m = std::get_if<AbortMessage>(&*msg)) {
    chunks_.abortMessage(m->chunkStreamId);
  } else if (const auto* m = std::get_if<SetWindowAckSize>(&*msg)) {
    chunks_.setAckWindowSize(m->value);
  }
  return msg;
}

Status MessageWriter::write(const Message& m) {
  MutexLock lock(mu_);
  auto raw = marshalMessage(m);
  if (!raw) return raw.error();
  if (auto st = chunks_.write(*raw); !st) return st;
  if (const auto* x = std::get_if<SetWindowAckSize>(&m)) {
    chunks_.setWindowAckSize(x->value);
  } else if (const auto* x = std::get_if<SetChunkSize>(&m)) {
    chunks_.setChunkSize(x->value);
  }
  return okStatus();
}

Status MessageWriter::queue(const RawMedia& m) {
  MutexLock lock(mu_);
  auto raw = marshalMessage(m);
  if (!raw) return raw.error();
  return chunks_.queue(*raw);
}

Status MessageWriter::flush() {
  MutexLock lock(mu_);
  return chunks_.flush();
}

MessageReadWriter::MessageReadWriter(ByteReader& r, const CountingReader& counter, ByteWriter& w)
    : chunkReader_(r, counter), chunkWriter_(w), reader_(chunkReader_), writer_(chunkWriter_) {
  chunkReader_.onAckNeeded = [this](uint32_t count) { return writer_.write(Acknowledge{count}); };
}

Result<Message> MessageReadWriter::read() {
  auto msg = reader_.read();
  if (!msg) return msg;
  if (const auto* m = std::get_if<Acknowledge>(&*msg)) {
    chunkWriter_.setAcknowledgeValue(m->value);
  } else if (const auto* m = std::get_if<UserControlPingRequest>(&*msg)) {
    if (auto st = writer_.write(UserControlPingResponse{m->serverTime}); !st) return st.error();
  }
  return msg;
}

}  // namespace lagwell::rtmp
