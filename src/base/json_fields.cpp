/*
 * Finds members of JSON objects, converts them to C++ types and turns the JSON library's parse
 * exceptions into Error values. The decode() overloads are strict about type and write to out only
 * once the value has passed, so a failure leaves the target untouched. The templates in the header
 * build on them for optionals, vectors and named fields.
 */
#include "base/json_fields.h"

#include <limits>
#include <sstream>

namespace lagwell::json {
namespace {

// Folds only A to Z, byte by byte; other characters, accented letters included, must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const Json* field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    // The search goes on after a folded match, since an exact one may follow: in
    // {"PID":1,"pid":2}, "pid" finds 2 and "Pid" finds 1. The pointer refers into obj and is good
    // only while obj stays unchanged.
    if (folded == nullptr && equalFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

Result<Json> parseFirst(std::string_view text) {
  // The SAX-free way to stop after one value: parse with a stream.
  Json out;
  // Extraction from a stream stops after one value, so "{} x" gives {}. Empty text throws and
  // becomes an Error.
  try {
    std::string buf(text);
    std::istringstream in(buf);
    in >> out;
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return out;
}

Result<Json> parseWhole(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    if (const size_t close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      // Skips the bracket and the space after it, leaving "parse error at ...".
      what = what.substr(close + 2);
    }
    return Error("json: " + what);
  }
}

Status decode(const Json& v, std::string& out) {
  if (!v.is_string()) return Error("want a string");
  out = v.get<std::string>();
  return {};
}

Status decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return Error("want true or false");
  out = v.get<bool>();
  return {};
}

std::string dumpText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Status decode(const Json& v, int64_t& out) {
  // Must come before the signed case: the library counts unsigned numbers as integers too, and
  // 9223372036854775808 would turn negative there instead of being refused.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error("number out of range");
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // A number written as 1.0 is parsed as floating point and refused, though its value is whole.
  if (!v.is_number_integer()) return Error("want a whole number");
  out = v.get<int64_t>();
  return {};
}

Status decode(const Json& v, int& out) {
  // Read wide first, so that 3000000000 is reported as out of range for a 32-bit int instead of
  // being cut down.
  int64_t wide = 0;
  if (auto st = decode(v, wide); !st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return Error("number out of range");
  out = static_cast<int>(wide);
  return {};
}

}  // namespace lagwell::json
