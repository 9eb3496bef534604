// Byte streams under the RTMP layer: reader and writer interfaces, and a TCP
// connection with read and write deadlines that another task may close.
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace lagwell::rtmp {

// What one read or write moved, and the error that ended it, if any. A call
// can move bytes and still fail; byte counters count both.
struct IoResult {
  size_t n = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// The end of the stream, worded "EOF".
Error eofError();
bool isEOF(const Error& e);
// An expired deadline, worded "i/o timeout"; carries std::errc::timed_out.
Error timeoutError();

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into buf (not empty), or fails.
  virtual IoResult read(std::span<uint8_t> buf) = 0;
  // Like read, into first and then on into spare: a reader that needs
  // exactly first gets it without a copy and keeps what follows in spare.
  // Readers that fill one place per call read into the larger one, so that
  // a small first never makes a small read.
  virtual IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) {
    if (first.size() >= spare.size()) return read(first);
    IoResult r = read(spare);
    const size_t head = std::min(r.n, first.size());
    std::memcpy(first.data(), spare.data(), head);
    std::memmove(spare.data(), spare.data() + head, r.n - head);
    return r;
  }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of buf, or fails.
  virtual IoResult write(std::span<const uint8_t> buf) = 0;
  // Writes every part, in order, or fails. Sockets send them in one call.
  virtual IoResult writev(std::span<const std::span<const uint8_t>> parts) {
    IoResult all;
    for (auto part : parts) {
      IoResult r = write(part);
      all.n += r.n;
      if (!r.ok()) return {all.n, r.error};
    }
    return all;
  }
};

// Reads exactly buf.size() bytes.
IoResult readFull(ByteReader& r, std::span<uint8_t> buf);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A network connection. close() may be called from any task and makes
// blocked reads and writes return; the descriptor is released when the
// object is destroyed.
class Conn : public ByteReader, public ByteWriter {
 public:
  virtual void close() = 0;
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  virtual std::string remoteAddress() const = 0;
  // True when little is queued to go out: a write of one media message now
  // won't wait for the peer. False when it can't tell.
  virtual bool hasRoom() const { return false; }
};

class TcpConn final : public Conn {
 public:
  // Takes over a connected socket (for example one that a listener accepted).
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult read(std::span<uint8_t> buf) override;
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override;
  IoResult write(std::span<const uint8_t> buf) override;
  IoResult writev(std::span<const std::span<const uint8_t>> parts) override;
  void close() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string remoteAddress() const override;
  bool hasRoom() const override;

  Status setSendBufferSize(int bytes);
  int fd() const { return fd_; }

 private:
  // Adds a send to the bound hasRoom() keeps.
  void noteSent(size_t n);
  // Waits until the socket is ready for events or the deadline passes.
  std::optional<Error> waitReady(short events, const std::atomic<int64_t>& deadline);

  int fd_;
  std::atomic<bool> closed_{false};
  // Nanoseconds of the steady clock; 0 means no deadline.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  // What the socket held at the kernel's last answer plus what went out
  // since, with overhead: an upper bound. The send buffer as last told.
  static constexpr int64_t kUnknown = INT64_MAX / 2;  // far above any buffer, and sends add to it safely
  mutable std::atomic<int64_t> queuedBound_{kUnknown};
  mutable std::atomic<int64_t> sendBuffer_{0};
};

// Connects to "host:port" (brackets around an IPv6 host) before the context
// ends. Name lookup errors are worded "lookup HOST: ...".
Result<std::unique_ptr<TcpConn>> dialTcp(const Context& ctx, std::string_view address);

// The dialer a Client uses: (context, network, address).
using DialFunc =
    std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, std::string_view network, std::string_view address)>;

}  // namespace lagwell::rtmp
