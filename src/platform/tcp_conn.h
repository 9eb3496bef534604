// A connected TCP socket with read and write deadlines that another task may
// close, and the dialer that makes one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/fd.h"
#include "platform/net_address.h"

namespace lagwell::platform {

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
// A read or write after close(), worded "use of closed network connection".
Error closedError();
// An expired deadline, worded "i/o timeout"; carries std::errc::timed_out.
Error timeoutError();
// A host name that couldn't be looked up: unlike a refused or slow connect,
// retrying soon rarely helps.
Error lookupError(std::string message);
bool isLookupFailure(const Error& e);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// close() may be called from any task and makes blocked reads and writes
// return; the socket is released when the object is destroyed.
class TcpConn {
 public:
  // Takes over a connected socket (for example one that a listener accepted).
  explicit TcpConn(Fd socket);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads at least one byte into buf (not empty), or fails.
  IoResult read(std::span<uint8_t> buf);
  // Like read, into first and then on into spare, in one call.
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare);
  // At least this many bytes are on their way (the rest of a message): the
  // next read may wait until they are all there, up to a bound, instead of
  // waking for each part. A slice or a deadline still ends the wait with
  // what came. Only the reading task calls it.
  void expect(size_t bytes) { expected_ = bytes; }
  // Writes all of buf, or fails.
  IoResult write(std::span<const uint8_t> buf);
  // Writes every part, in order, in as few calls as the system allows.
  IoResult writev(std::span<const std::span<const uint8_t>> parts);
  // Ends both directions; safe from another task.
  void close();
  // Ends the sending direction only: the peer reads the end of the stream
  // while what it still sends can be read.
  void closeWrite();
  void setReadDeadline(Deadline d);
  void setWriteDeadline(Deadline d);
  // Waits until a read or a write would not block; false at until.
  bool waitReadable(std::chrono::steady_clock::time_point until) const;
  bool waitWritable(std::chrono::steady_clock::time_point until) const;
  // False once the peer has ended its side (what it sent before is read).
  bool peerOpen() const;
  // "host:port", brackets around an IPv6 host; empty when unknown.
  std::string remoteAddress() const;
  std::string localAddress() const;
  // True when little is queued to go out: a write of one media message now
  // won't wait for the peer. False when it can't tell.
  bool hasRoom() const;
  Status setSendBufferSize(int bytes);
  const Fd& handle() const { return fd_; }

 private:
  // Adds a send to the bound hasRoom() keeps.
  void noteSent(size_t n);
  // Holds blocked reads back until this many bytes are there.
  void setLowWater(int bytes);
  // Waits until the socket is ready for events or the deadline passes.
  Status waitReady(bool forWrite, const std::atomic<int64_t>& deadline);
  // One wait of at most timeoutMs, each system's: true when the socket is
  // ready, false when the time passed first. waitReady loops over it.
  Result<bool> pollSlice(bool forWrite, int timeoutMs);
  // One send of what the system takes now of pieces (none empty, at most
  // kMostPieces): how much went, or that nothing could go without waiting
  // (wouldBlock), or the error. Each system's; writev loops over it.
  struct Sent {
    size_t n = 0;
    bool wouldBlock = false;
    std::optional<Error> error;
  };
  Sent sendSome(std::span<const std::span<const uint8_t>> pieces);
  // What one send takes at the most (Linux's IOV_MAX); what it leaves, the
  // next one sends.
  static constexpr size_t kMostPieces = 1024;
  // How long a blocked call waits before it looks at deadlines and closes
  // again: not every system wakes a waiting call when another task closes.
  static constexpr int kSliceMs = 200;

  Fd fd_;
  std::atomic<bool> closed_{false};
  size_t expected_ = 0;
  int lowWater_ = 1;  // what the system holds a read back for, on systems that can
  // Nanoseconds of the steady clock; 0 means no deadline.
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  // What the socket held at the system's last answer plus what went out
  // since, with overhead: an upper bound. The send buffer as last told.
  static constexpr int64_t kUnknown = INT64_MAX / 2;  // far above any buffer, and sends add to it safely
  mutable std::atomic<int64_t> queuedBound_{kUnknown};
  mutable std::atomic<int64_t> sendBuffer_{0};
};

// Whether the peer has closed or reset a connected socket that nobody reads:
// its end is seen behind data still unread, which TcpConn::peerOpen's peek
// would not show. Wine's WSAPoll shows only a reset there, not the end.
bool peerGone(const Fd& socket);
// Sets the receive buffer of a socket before anything is read from it: the
// first window it advertised is the system's, but a sender's writes block
// once the smaller buffer has filled.
Status setReceiveBufferSize(const Fd& socket, int bytes);

// Connects to "host:port" (brackets around an IPv6 host) before the context
// ends, without blocking on the connect. Name lookup errors are worded
// "lookup HOST: ..." and are lookupError()s.
Result<Fd> dialTcp(const Context& ctx, std::string_view address);
// Its system half, each system's: connects to a host and port already split
// out of address, which the errors name.
Result<Fd> dialHostPort(const Context& ctx, std::string_view address, const HostPort& hp);

}  // namespace lagwell::platform
