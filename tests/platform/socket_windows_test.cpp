#include <gtest/gtest.h>

#include "platform/socket_windows.h"

namespace lagwell::platform {
namespace {

// The Winsock codes callers test by meaning, each with the system's words.
TEST(SocketError, WinsockCodesMatchTheirConditions) {
  const struct {
    int code;
    std::errc means;
  } cases[] = {
      {WSAECONNRESET, std::errc::connection_reset},     {WSAECONNREFUSED, std::errc::connection_refused},
      {WSAECONNABORTED, std::errc::connection_aborted}, {WSAETIMEDOUT, std::errc::timed_out},
      {WSAEADDRINUSE, std::errc::address_in_use},       {WSAEADDRNOTAVAIL, std::errc::address_not_available},
      {WSAEACCES, std::errc::permission_denied},        {WSAEWOULDBLOCK, std::errc::operation_would_block},
      {WSAENOTCONN, std::errc::not_connected},          {WSAESHUTDOWN, std::errc::broken_pipe},
      {WSAEMFILE, std::errc::too_many_files_open},      {WSAENOBUFS, std::errc::no_buffer_space},
      {WSAEHOSTUNREACH, std::errc::host_unreachable},   {WSAENETUNREACH, std::errc::network_unreachable},
  };
  for (const auto& c : cases) {
    const Error e = Error::wrap("dial", socketError("connect", c.code));
    EXPECT_TRUE(e.is(c.means)) << c.code << ": " << e.message();
    EXPECT_FALSE(e.is(std::errc::io_error)) << c.code;
    EXPECT_TRUE(e.message().starts_with("dial: connect: ")) << e.message();
    EXPECT_EQ(e.message().find("Winsock error"), std::string::npos) << "no system text for " << c.code;
    EXPECT_EQ(e.message().find("Unknown error"), std::string::npos) << "no words for " << c.code;
  }
  // A code with no portable meaning keeps its own.
  EXPECT_FALSE(socketError("x", WSAEPROCLIM).is(std::errc::connection_reset));
}

}  // namespace
}  // namespace lagwell::platform
