// Decoding JSON objects the forgiving way the API and the settings file need:
// keys match regardless of letter case (an exact match wins), unknown keys are
// ignored, an absent or null key leaves the target as it was, and a value of
// the wrong type is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lagwell::json {

// Objects keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// The member called name (exact match first, else the first that matches
// regardless of case), or nullptr.
const Json* field(const Json& obj, std::string_view name);

// Parses only the first JSON value of text; whatever follows it is ignored.
Result<Json> parseFirst(std::string_view text);
// Parses text as exactly one JSON value: anything but white space after it
// is an error.
Result<Json> parseWhole(std::string_view text);
// Compact JSON text of a value. Text from outside (a platform's error, a
// name from the stream) may not be UTF-8: such bytes become U+FFFD instead
// of the whole answer failing.
std::string dumpText(const Json& value);

Status decode(const Json& v, std::string& out);
Status decode(const Json& v, bool& out);
Status decode(const Json& v, int64_t& out);
Status decode(const Json& v, int& out);

template <typename T>
Status decode(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto st = decode(v, value); !st) return st;
  out = std::move(value);
  return {};
}

template <typename T>
Status decode(const Json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Error("json: want an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (auto st = decode(item, value); !st) return st;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

template <typename T>
inline constexpr bool kNullClears = false;
template <typename T>
inline constexpr bool kNullClears<std::optional<T>> = true;
template <typename T>
inline constexpr bool kNullClears<std::vector<T>> = true;

// Decodes obj[name] into out when present; absent and null leave out as it
// is (but a null std::optional becomes empty, and a null vector empty).
template <typename T>
Status read(const Json& obj, std::string_view name, T& out) {
  const Json* v = field(obj, name);
  if (v == nullptr) return {};
  if (v->is_null()) {
    if constexpr (kNullClears<T>) return decode(*v, out);
    return {};
  }
  if (auto st = decode(*v, out); !st) return Error::wrap(std::string("json: ") + std::string(name), st.error());
  return {};
}

}  // namespace lagwell::json
