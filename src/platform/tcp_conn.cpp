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
Error closedError() { return Error("use of closed network connection"); }
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

IoResult TcpConn::writev(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  size_t done = 0;
  size_t first = 0;   // first part not fully sent
  size_t offset = 0;  // bytes of it already sent
  while (done < total) {
    if (closed_) return {done, closedError()};
    if (int64_t d = writeDeadline_.load(); d != 0 && d <= std::chrono::steady_clock::now().time_since_epoch().count()) {
      return {done, timeoutError()};
    }
    const Sent sent = sendSome(parts.subspan(first), offset);
    if (sent.error) return {done, closed_ ? closedError() : *sent.error};
    if (sent.wouldBlock) {
      if (auto st = waitReady(true, writeDeadline_); !st) return {done, st.error()};
      continue;
    }
    done += sent.n;
    noteSent(sent.n);
    // A send may end inside a part: the next starts there.
    size_t left = sent.n;
    while (first < parts.size() && left >= parts[first].size() - offset) {
      left -= parts[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return {done, std::nullopt};
}

}  // namespace lagwell::platform
