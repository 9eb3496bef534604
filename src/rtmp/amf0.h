// AMF0, the value format of RTMP commands: numbers, booleans, strings,
// objects, null, undefined, ECMA arrays and strict arrays. Objects keep
// their entries in order, duplicates included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lagwell::rtmp::amf0 {

struct Value;
struct ObjectEntry;

struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct Undefined {
  friend bool operator==(Undefined, Undefined) { return true; }
};

struct Object {
  std::vector<ObjectEntry> entries;
  // The first entry with this key, or nullptr.
  const Value* get(std::string_view key) const;
  friend bool operator==(const Object&, const Object&);
};

struct ECMAArray {
  std::vector<ObjectEntry> entries;
  const Value* get(std::string_view key) const;
  friend bool operator==(const ECMAArray&, const ECMAArray&);
};

struct StrictArray {
  std::vector<Value> values;
  friend bool operator==(const StrictArray&, const StrictArray&);
};

struct Value {
  using Variant = std::variant<Null, double, bool, std::string, Object, Undefined, ECMAArray, StrictArray>;
  Variant v;

  Value() = default;
  // Defined below, once ObjectEntry is complete.
  Value(Null);           // NOLINT(google-explicit-constructor)
  Value(double d);       // NOLINT
  Value(int i);          // NOLINT
  Value(bool b);         // NOLINT
  Value(std::string s);  // NOLINT
  Value(const char* s);  // NOLINT
  Value(Object o);       // NOLINT
  Value(Undefined u);    // NOLINT
  Value(ECMAArray a);    // NOLINT
  Value(StrictArray a);  // NOLINT

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  // The entries of an Object or an ECMAArray, or nullptr.
  const std::vector<ObjectEntry>* entries() const;
  // Looks a key up in an Object or an ECMAArray; nullptr otherwise.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);
};

struct ObjectEntry {
  std::string key;
  amf0::Value value;
  friend bool operator==(const ObjectEntry& a, const ObjectEntry& b) { return a.key == b.key && a.value == b.value; }
};

inline bool operator==(const Value& a, const Value& b) { return a.v == b.v; }
inline Value::Value(Null) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(int i) : v(static_cast<double>(i)) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Object o) : v(std::move(o)) {}
inline Value::Value(Undefined u) : v(u) {}
inline Value::Value(ECMAArray a) : v(std::move(a)) {}
inline Value::Value(StrictArray a) : v(std::move(a)) {}

using Data = std::vector<Value>;

// Encoded size of the values.
size_t marshalSize(const Data& data);
Result<std::vector<uint8_t>> marshal(const Data& data);
// Decodes values until the bytes run out.
Result<Data> unmarshal(std::span<const uint8_t> bytes);

// Nesting deeper than this is refused on decoding: a hostile peer could
// otherwise exhaust the stack with a few bytes per level.
inline constexpr int kMaxDepth = 64;

// Readable form for error texts and logs: {Key: Value, ...}, [a b], "text".
std::string toString(const Value& v);
std::string toString(const Data& d);

}  // namespace lagwell::rtmp::amf0
