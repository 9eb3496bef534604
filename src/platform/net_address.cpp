#include "platform/net_address.h"

#include <algorithm>
#include <charconv>

namespace lagwell::platform {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, hyphens and dots, in labels of at most 63.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

Status checkListenAddress(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return Error(fmt::format("{} is not host:port (for example 127.0.0.1:1935)", address));
  const std::string& port = hp->port;
  if (port.empty()) return Error(fmt::format("{} has no port (for example 127.0.0.1:1935)", address));
  int n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (!std::all_of(port.begin(), port.end(), isDigit) || end != port.data() + port.size()) {
    return Error(fmt::format("port {} is not a number from 1 to 65535", port));
  }
  if (ec != std::errc() || n < 1 || n > 65535)
    return Error(fmt::format("port {} is out of range: use 1 to 65535", port));

  const std::string& host = hp->host;
  if (host.empty()) return {};
  if (host.find(':') != std::string::npos) {
    if (isIpAddress(host)) return {};
    return Error(fmt::format("{} is not an IPv6 address", host));
  }
  // Only digits and dots: meant as an IPv4 address, which must then be one.
  if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) {
    if (isIpAddress(host)) return {};
    return Error(fmt::format("{} is not an IP address", host));
  }
  if (!isHostName(host)) return Error(fmt::format("{} is not an IP address or host name", host));
  return {};
}

Result<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return errorf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return errorf("address {}: missing ']' in address", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errorf("address {}: too many colons in address", address);
  }
  if (host.find_first_of("[]") != std::string_view::npos)
    return errorf("address {}: unexpected '[' in address", address);
  return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace lagwell::platform
