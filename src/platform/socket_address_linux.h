// Socket addresses as text, shared by the Linux socket files.
#pragma once

#include <sys/socket.h>

#include <string>

namespace lagwell::platform {

// "127.0.0.1:1935" or "[::1]:1935"; empty for other families.
std::string describeAddress(const sockaddr_storage& sa);

}  // namespace lagwell::platform
