#include "platform/tcp_conn.h"

namespace lagwell::platform {
namespace {

constexpr int kEOF = 1, kLookup = 2;

struct IoCategory final : std::error_category {
  const char* name() const noexcept override { return "lagwell.io"; }
  std::string message(int v) const override { return v == kLookup ? "name lookup failed" : "EOF"; }
};

const IoCategory& ioCategory() {
  static const IoCategory cat;
  return cat;
}

}  // namespace

Error eofError() { return Error("EOF", std::error_code(kEOF, ioCategory())); }
bool isEOF(const Error& e) { return e.is(std::error_code(kEOF, ioCategory())); }
Error lookupError(std::string message) { return Error(std::move(message), std::error_code(kLookup, ioCategory())); }
bool isLookupFailure(const Error& e) { return e.is(std::error_code(kLookup, ioCategory())); }
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

}  // namespace lagwell::platform
