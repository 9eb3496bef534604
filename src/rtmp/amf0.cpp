#include "rtmp/amf0.h"

#include <bit>
#include <cstring>

namespace lagwell::rtmp::amf0 {
namespace {

enum Marker : uint8_t {
  kNumber = 0x00,
  kBoolean = 0x01,
  kString = 0x02,
  kObject = 0x03,
  kNull = 0x05,
  kUndefined = 0x06,
  kECMAArray = 0x08,
  kObjectEnd = 0x09,
  kStrictArray = 0x0A,
};

const Value* find(const std::vector<ObjectEntry>& entries, std::string_view key) {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

size_t sizeOf(const Value& v);

size_t entriesSize(const std::vector<ObjectEntry>& entries) {
  size_t n = 0;
  for (const auto& e : entries) n += 2 + e.key.size() + sizeOf(e.value);
  return n;
}

size_t sizeOf(const Value& v) {
  struct {
    size_t operator()(Null) const { return 1; }
    size_t operator()(double) const { return 9; }
    size_t operator()(bool) const { return 2; }
    size_t operator()(const std::string& s) const { return 3 + s.size(); }
    size_t operator()(const Object& o) const { return 1 + entriesSize(o.entries) + 3; }
    size_t operator()(Undefined) const { return 1; }
    size_t operator()(const ECMAArray& a) const { return 5 + entriesSize(a.entries) + 3; }
    size_t operator()(const StrictArray& a) const {
      size_t n = 5;
      for (const auto& x : a.values) n += sizeOf(x);
      return n;
    }
  } visitor;
  return std::visit(visitor, v.v);
}

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  Status value(const Value& v) {
    return std::visit([this](const auto& x) { return this->put(x); }, v.v);
  }

 private:
  void u8(uint8_t b) { out_.push_back(b); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  Status text(const std::string& s) {
    if (s.size() > 0xFFFF) return errorf("string too long ({} bytes)", s.size());
    u16(static_cast<uint16_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return {};
  }
  Status entries(const std::vector<ObjectEntry>& es) {
    for (const auto& e : es) {
      if (auto st = text(e.key); !st) return st;
      if (auto st = value(e.value); !st) return st;
    }
    u16(0);
    u8(kObjectEnd);
    return {};
  }

  Status put(Null) {
    u8(kNull);
    return {};
  }
  Status put(double d) {
    u8(kNumber);
    auto bits = std::bit_cast<uint64_t>(d);
    u32(static_cast<uint32_t>(bits >> 32));
    u32(static_cast<uint32_t>(bits));
    return {};
  }
  Status put(bool b) {
    u8(kBoolean);
    u8(b ? 1 : 0);
    return {};
  }
  Status put(const std::string& s) {
    u8(kString);
    return text(s);
  }
  Status put(const Object& o) {
    u8(kObject);
    return entries(o.entries);
  }
  Status put(Undefined) {
    u8(kUndefined);
    return {};
  }
  Status put(const ECMAArray& a) {
    u8(kECMAArray);
    u32(static_cast<uint32_t>(a.entries.size()));
    return entries(a.entries);
  }
  Status put(const StrictArray& a) {
    u8(kStrictArray);
    u32(static_cast<uint32_t>(a.values.size()));
    for (const auto& x : a.values) {
      if (auto st = value(x); !st) return st;
    }
    return {};
  }

  std::vector<uint8_t>& out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  bool atEnd() const { return pos_ >= in_.size(); }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return errorf("nesting deeper than {} levels", kMaxDepth);
    if (!have(1)) return tooShort();
    uint8_t marker = in_[pos_++];
    switch (marker) {
      case kNumber: {
        if (!have(8)) return tooShort();
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | in_[pos_++];
        return Value(std::bit_cast<double>(bits));
      }
      case kBoolean:
        if (!have(1)) return tooShort();
        return Value(in_[pos_++] != 0);
      case kString: {
        auto s = text();
        if (!s) return s.error();
        return Value(std::move(*s));
      }
      case kObject: {
        Object o;
        if (auto st = entries(o.entries, depth); !st) return st.error();
        return Value(std::move(o));
      }
      case kNull:
        return Value(Null{});
      case kUndefined:
        return Value(Undefined{});
      case kECMAArray: {
        if (!have(4)) return tooShort();
        pos_ += 4;  // the count is advisory; the end mark ends the entries
        ECMAArray a;
        if (auto st = entries(a.entries, depth); !st) return st.error();
        return Value(std::move(a));
      }
      case kStrictArray: {
        if (!have(4)) return tooShort();
        uint32_t count =
            uint32_t{in_[pos_]} << 24 | uint32_t{in_[pos_ + 1]} << 16 | uint32_t{in_[pos_ + 2]} << 8 | in_[pos_ + 3];
        pos_ += 4;
        StrictArray a;
        // Every value takes at least one byte, so the input bounds the count.
        if (count > in_.size() - pos_) return tooShort();
        a.values.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          auto v = value(depth + 1);
          if (!v) return v.error();
          a.values.push_back(std::move(*v));
        }
        return Value(std::move(a));
      }
      default:
        return errorf("unsupported marker 0x{:02x}", marker);
    }
  }

 private:
  bool have(size_t n) const { return in_.size() - pos_ >= n; }
  static Error tooShort() { return Error("buffer is too short"); }

  Result<std::string> text() {
    if (!have(2)) return tooShort();
    size_t len = size_t{in_[pos_]} << 8 | in_[pos_ + 1];
    pos_ += 2;
    if (!have(len)) return tooShort();
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), len);
    pos_ += len;
    return s;
  }

  Status entries(std::vector<ObjectEntry>& out, int depth) {
    for (;;) {
      auto key = text();
      if (!key) return key.error();
      if (key->empty()) {
        if (!have(1)) return tooShort();
        if (in_[pos_] != kObjectEnd) return Error("object end not found");
        ++pos_;
        return {};
      }
      auto v = value(depth + 1);
      if (!v) return v.error();
      out.push_back(ObjectEntry{std::move(*key), std::move(*v)});
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

void appendEntries(std::string& out, const std::vector<ObjectEntry>& entries) {
  out += "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].key + ": " + toString(entries[i].value);
  }
  out += "}";
}

}  // namespace

bool operator==(const Object& a, const Object& b) { return a.entries == b.entries; }
bool operator==(const ECMAArray& a, const ECMAArray& b) { return a.entries == b.entries; }
bool operator==(const StrictArray& a, const StrictArray& b) { return a.values == b.values; }

const Value* Object::get(std::string_view key) const { return find(entries, key); }
const Value* ECMAArray::get(std::string_view key) const { return find(entries, key); }

const std::vector<ObjectEntry>* Value::entries() const {
  if (const auto* o = as<Object>()) return &o->entries;
  if (const auto* a = as<ECMAArray>()) return &a->entries;
  return nullptr;
}

const Value* Value::get(std::string_view key) const {
  const auto* es = entries();
  return es == nullptr ? nullptr : find(*es, key);
}

size_t marshalSize(const Data& data) {
  size_t n = 0;
  for (const auto& v : data) n += sizeOf(v);
  return n;
}

Result<std::vector<uint8_t>> marshal(const Data& data) {
  std::vector<uint8_t> out;
  out.reserve(marshalSize(data));
  Encoder enc(out);
  for (const auto& v : data) {
    if (auto st = enc.value(v); !st) return st.error();
  }
  return out;
}

Result<Data> unmarshal(std::span<const uint8_t> bytes) {
  Decoder dec(bytes);
  Data out;
  while (!dec.atEnd()) {
    auto v = dec.value(0);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

std::string toString(const Value& v) {
  struct {
    std::string operator()(Null) const { return "<nil>"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Object& o) const {
      std::string out;
      appendEntries(out, o.entries);
      return out;
    }
    std::string operator()(Undefined) const { return "undefined"; }
    std::string operator()(const ECMAArray& a) const {
      std::string out;
      appendEntries(out, a.entries);
      return out;
    }
    std::string operator()(const StrictArray& a) const { return toString(a.values); }
  } visitor;
  return std::visit(visitor, v.v);
}

std::string toString(const Data& d) {
  std::string out = "[";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0) out += " ";
    out += toString(d[i]);
  }
  return out + "]";
}

}  // namespace lagwell::rtmp::amf0
