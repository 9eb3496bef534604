#include "platform/tcp_conn.h"

namespace lagwell::platform {
namespace {

struct IoCategory final : std::error_category {
  const char* name() const noexcept override { return "lagwell.io"; }
  std::string message(int) const override { return "EOF"; }
};

const IoCategory& ioCategory() {
  static const IoCategory cat;
  return cat;
}

}  // namespace

Error eofError() { return Error("EOF", std::error_code(1, ioCategory())); }
bool isEOF(const Error& e) { return e.is(std::error_code(1, ioCategory())); }
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

}  // namespace lagwell::platform
