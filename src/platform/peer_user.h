// Who is at the other end of a TCP connection. A connection from this machine
// has a socket the kernel knows the owner of (Linux: the TCP tables in /proc;
// Windows: the process that owns the peer's port), so a local connection from
// another user can be told from the user's own programs.
#pragma once

#include "base/error.h"
#include "platform/fd.h"

namespace lagwell::platform {

enum class PeerUser {
  Same,   // a socket of the user that runs this program
  Other,  // a socket of another user on this machine
  Remote  // no socket on this machine: the peer is on another one
};

// socket: a connected TCP socket. A loopback peer whose socket can't be found
// counts as another user's: it can only be on this machine.
Result<PeerUser> peerUser(const Fd& socket);

}  // namespace lagwell::platform
