#include "platform/tcp_conn.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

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

int64_t toNanos(Deadline d) {
  if (!d) return 0;
  auto n = d->time_since_epoch().count();
  return n == 0 ? 1 : n;
}

}  // namespace

Error eofError() { return Error("EOF", std::error_code(kEOF, ioCategory())); }
bool isEOF(const Error& e) { return e.is(std::error_code(kEOF, ioCategory())); }
Error lookupError(std::string message) { return Error(std::move(message), std::error_code(kLookup, ioCategory())); }
bool isLookupFailure(const Error& e) { return e.is(std::error_code(kLookup, ioCategory())); }
Error closedError() { return Error("use of closed network connection"); }
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

void TcpConn::setReadDeadline(Deadline d) { readDeadline_ = toNanos(d); }
void TcpConn::setWriteDeadline(Deadline d) { writeDeadline_ = toNanos(d); }

IoResult TcpConn::read(std::span<uint8_t> buf) { return readv(buf, {}); }

void TcpConn::noteSent(size_t n) {
  // Each call may start a new buffer, and each 64 KiB one more.
  const auto grown = static_cast<int64_t>(n + n / 16 + 4096);
  queuedBound_.fetch_add(grown, std::memory_order_relaxed);
}

Status TcpConn::waitReady(bool forWrite, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_) return closedError();
    int timeoutMs = kSliceMs;  // short slices notice a changed deadline or a close
    if (int64_t d = deadline.load(); d != 0) {
      const int64_t left = d - std::chrono::steady_clock::now().time_since_epoch().count();
      if (left <= 0) return timeoutError();
      timeoutMs = static_cast<int>(std::min<int64_t>(timeoutMs, (left + 999999) / 1000000));
    }
    const Result<bool> ready = pollSlice(forWrite, timeoutMs);
    if (!ready) return ready.error();
    if (*ready) return {};
  }
}

Result<Fd> dialTcp(const Context& ctx, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error(fmt::format("dial tcp {}: {}", address, hp.error().message()));
  return dialHostPort(ctx, address, *hp);
}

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
    // The parts still to go, the first from where the last send ended.
    std::array<std::span<const uint8_t>, kMostPieces> pieces;
    size_t k = 0;
    for (size_t i = first; i < parts.size() && k < kMostPieces; ++i) {
      const size_t from = i == first ? offset : 0;
      if (parts[i].size() != from) pieces[k++] = parts[i].subspan(from);
    }
    const Sent sent = sendSome(std::span(pieces).first(k));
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
