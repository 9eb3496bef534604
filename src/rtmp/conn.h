// Byte streams under the RTMP layer: reader and writer interfaces, and the
// platform's TCP connection as one.
#pragma once

#include <algorithm>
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
#include "platform/tcp_conn.h"

namespace lagwell::rtmp {

using platform::eofError;
using platform::IoResult;
using platform::isEOF;
using platform::timeoutError;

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
  // At least this many bytes are on their way: the next read may wait for
  // them all rather than wake for each part. Readers that can't, ignore it.
  virtual void expect(size_t /*bytes*/) {}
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

using platform::Deadline;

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

// The platform's TCP socket as a Conn.
class TcpConn final : public Conn {
 public:
  // Takes over a connected socket (for example one that a listener accepted).
  explicit TcpConn(platform::Fd socket) : socket_(std::move(socket)) {}

  IoResult read(std::span<uint8_t> buf) override { return socket_.read(buf); }
  IoResult readv(std::span<uint8_t> first, std::span<uint8_t> spare) override { return socket_.readv(first, spare); }
  void expect(size_t bytes) override { socket_.expect(bytes); }
  IoResult write(std::span<const uint8_t> buf) override { return socket_.write(buf); }
  IoResult writev(std::span<const std::span<const uint8_t>> parts) override { return socket_.writev(parts); }
  void close() override { socket_.close(); }
  void setReadDeadline(Deadline d) override { socket_.setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { socket_.setWriteDeadline(d); }
  std::string remoteAddress() const override { return socket_.remoteAddress(); }
  bool hasRoom() const override { return socket_.hasRoom(); }

  platform::TcpConn& socket() { return socket_; }

 private:
  platform::TcpConn socket_;
};

// Connects to "host:port" (brackets around an IPv6 host) before the context
// ends. Name lookup errors are worded "lookup HOST: ...".
Result<std::unique_ptr<TcpConn>> dialTcp(const Context& ctx, std::string_view address);

// The dialer a Client uses: (context, network, address).
using DialFunc = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx, std::string_view network,
                                                             std::string_view address)>;

}  // namespace lagwell::rtmp
