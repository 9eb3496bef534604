// TLS client connections for rtmps, over OpenSSL: the peer's certificate is
// checked against the system's roots (or a given CA file) and the host name.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "rtmp/conn.h"

namespace lagwell::rtmp {

struct TlsConfig {
  // Name checked against the certificate and sent as SNI; the URL's host
  // name when empty.
  std::string serverName;
  // PEM file of trusted roots instead of the system's (tests hand in their CA).
  std::string caFile;
};

// Wraps a connected socket; the TLS handshake runs with the first read or
// write, under that call's deadline.
Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> raw, const TlsConfig& config);

}  // namespace lagwell::rtmp
