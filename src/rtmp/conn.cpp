/*
 * Fills whole buffers from streams that may return less per read, and opens TCP connections.
 */
#include "rtmp/conn.h"

namespace lagwell::rtmp {

IoResult readFull(ByteReader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.read(buf.subspan(got));
    got += res.n;
    if (!res.ok()) {
      // Ending after 3 of 8 bytes is reported as a cut; ending before the first byte stays a plain
      // EOF.
      if (got > 0 && got < buf.size() && isEOF(*res.error)) return {got, Error("unexpected EOF")};
      return {got, res.error};
    }
  }
  return {got, std::nullopt};
}

Result<std::unique_ptr<TcpConn>> dialTcp(const Context& ctx, std::string_view address) {
  auto socket = platform::dialTcp(ctx, address);
  if (!socket) return socket.error();
  return std::make_unique<TcpConn>(std::move(*socket));
}

}  // namespace lagwell::rtmp
