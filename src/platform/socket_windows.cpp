#include "platform/socket_windows.h"

#include "platform/net_address.h"

namespace lagwell::platform {
namespace {

struct WinsockCategory final : std::error_category {
  const char* name() const noexcept override { return "winsock"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n == 0 ? std::string() : utf8FromWide(std::wstring_view(text, n));
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
    if (!out.empty()) return out;
    // Wine's message table has no Winsock texts; the condition's own words
    // say the same, though the C runtime knows none of the network ones.
    const std::error_condition means = default_error_condition(code);
    if (means.category() != std::generic_category()) return "Winsock error " + std::to_string(code);
    if (const char* words = networkWords(static_cast<std::errc>(means.value()))) return words;
    return means.message();
  }

  static const char* networkWords(std::errc e) {
    using E = std::errc;
    switch (e) {
      case E::address_in_use:
        return "Address already in use";
      case E::address_not_available:
        return "Cannot assign requested address";
      case E::connection_refused:
        return "Connection refused";
      case E::connection_reset:
        return "Connection reset by peer";
      case E::connection_aborted:
        return "Software caused connection abort";
      case E::timed_out:
        return "Connection timed out";
      case E::network_unreachable:
        return "Network is unreachable";
      case E::host_unreachable:
        return "No route to host";
      case E::network_down:
        return "Network is down";
      case E::not_connected:
        return "Transport endpoint is not connected";
      case E::broken_pipe:
        return "Broken pipe";
      case E::no_buffer_space:
        return "No buffer space available";
      case E::operation_would_block:
        return "Resource temporarily unavailable";
      default:
        return nullptr;
    }
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    using E = std::errc;
    const auto as = [](E e) { return std::make_error_condition(e); };
    switch (code) {
      case WSAEINTR:
        return as(E::interrupted);
      case WSAEBADF:
        return as(E::bad_file_descriptor);
      case WSAEACCES:
        return as(E::permission_denied);
      case WSAEFAULT:
        return as(E::bad_address);
      case WSAEINVAL:
        return as(E::invalid_argument);
      case WSAEMFILE:
        return as(E::too_many_files_open);
      case WSAEWOULDBLOCK:
        return as(E::operation_would_block);
      case WSAEINPROGRESS:
        return as(E::operation_in_progress);
      case WSAEALREADY:
        return as(E::connection_already_in_progress);
      case WSAENOTSOCK:
        return as(E::not_a_socket);
      case WSAEDESTADDRREQ:
        return as(E::destination_address_required);
      case WSAEMSGSIZE:
        return as(E::message_size);
      case WSAEPROTOTYPE:
        return as(E::wrong_protocol_type);
      case WSAENOPROTOOPT:
        return as(E::no_protocol_option);
      case WSAEPROTONOSUPPORT:
        return as(E::protocol_not_supported);
      case WSAEOPNOTSUPP:
        return as(E::operation_not_supported);
      case WSAEAFNOSUPPORT:
        return as(E::address_family_not_supported);
      case WSAEADDRINUSE:
        return as(E::address_in_use);
      case WSAEADDRNOTAVAIL:
        return as(E::address_not_available);
      case WSAENETDOWN:
        return as(E::network_down);
      case WSAENETUNREACH:
        return as(E::network_unreachable);
      case WSAENETRESET:
        return as(E::network_reset);
      case WSAECONNABORTED:
        return as(E::connection_aborted);
      case WSAECONNRESET:
        return as(E::connection_reset);
      case WSAENOBUFS:
        return as(E::no_buffer_space);
      case WSAEISCONN:
        return as(E::already_connected);
      case WSAENOTCONN:
        return as(E::not_connected);
      // A send after the sending side was shut down: what EPIPE says on Linux.
      case WSAESHUTDOWN:
        return as(E::broken_pipe);
      case WSAETIMEDOUT:
        return as(E::timed_out);
      case WSAECONNREFUSED:
        return as(E::connection_refused);
      case WSAENAMETOOLONG:
        return as(E::filename_too_long);
      // No errc for a host that is down; to a caller it is as unreachable.
      case WSAEHOSTDOWN:
      case WSAEHOSTUNREACH:
        return as(E::host_unreachable);
      default:
        return {code, *this};
    }
  }
};

}  // namespace

const std::error_category& winsockCategory() {
  static const WinsockCategory cat;
  return cat;
}

Error socketError(std::string_view what, int code) {
  return Error::system(what, std::error_code(code, winsockCategory()));
}

std::string describeAddress(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return "";
    return joinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return "";
    return joinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

}  // namespace lagwell::platform
