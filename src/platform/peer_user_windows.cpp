// <windows.h> and Winsock (through tcp_table_windows.h) before the rest.
#include "platform/tcp_table_windows.h"

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/peer_user.h"

namespace lagwell::platform {
namespace {

// One end of a connection; IPv4 addresses IPv4-mapped, so that a socket of
// either family compares with the other.
struct End {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const End&) const = default;
};

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// addr4 and port as they are on the wire (network byte order).
End mapped(const void* addr4, uint16_t netPort) {
  End e;
  std::memcpy(e.addr.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(e.addr.data() + 12, addr4, 4);
  e.port = ntohs(netPort);
  return e;
}

std::optional<End> endOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    return mapped(&in4->sin_addr, in4->sin_port);
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    End e;
    std::memcpy(e.addr.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const End& e) {
  static constexpr std::array<uint8_t, 16> kV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.addr == kV6) return true;
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), e.addr.begin()) && e.addr[12] == 127;
}

// The table of one family, or empty when it can't be read. It may grow
// between the call that sizes it and the one that fills it.
std::vector<uint8_t> tcpTable(ULONG family) {
  std::vector<uint8_t> buf;
  DWORD size = 0;
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD rc =
        ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR && !buf.empty()) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER && !(rc == NO_ERROR && buf.empty())) return {};
    buf.assign(size + 4096, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// The user of a process's token, or empty when it can't be read.
std::vector<uint8_t> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<uint8_t> buf;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0) {
    buf.resize(size);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) buf.clear();
  }
  ::CloseHandle(token);
  return buf;
}

PSID sidOf(std::vector<uint8_t>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

// Whether process pid runs as this process's user; false when it can't be
// opened (it may be another user's, or a protected system process).
bool sameUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  std::vector<uint8_t> mine = tokenUser(::GetCurrentProcess());
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<uint8_t> theirs = tokenUser(process);
  ::CloseHandle(process);
  return !mine.empty() && !theirs.empty() && ::EqualSid(sidOf(mine), sidOf(theirs));
}

}  // namespace

std::optional<DWORD> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const auto l = endOf(local);
  const auto r = endOf(remote);
  if (!l || !r) return std::nullopt;
  if (auto t = tcpTable(AF_INET); !t.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The ports sit in the low 16 bits, in network byte order.
      if (mapped(&row.dwLocalAddr, static_cast<uint16_t>(row.dwLocalPort)) == *l &&
          mapped(&row.dwRemoteAddr, static_cast<uint16_t>(row.dwRemotePort)) == *r) {
        return row.dwOwningPid;
      }
    }
  }
  if (auto t = tcpTable(AF_INET6); !t.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      End rl, rr;
      std::memcpy(rl.addr.data(), row.ucLocalAddr, 16);
      std::memcpy(rr.addr.data(), row.ucRemoteAddr, 16);
      rl.port = ntohs(static_cast<uint16_t>(row.dwLocalPort));
      rr.port = ntohs(static_cast<uint16_t>(row.dwRemotePort));
      if (rl == *l && rr == *r) return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

Result<PeerUser> peerUser(const Fd& socket) {
  const auto s = static_cast<SOCKET>(socket.get());
  sockaddr_storage mine{}, peer{};
  int len = sizeof mine;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return lastSocketError("getsockname");
  len = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return lastSocketError("getpeername");
  const auto them = endOf(peer);
  if (!endOf(mine) || !them) return Error("peer user: not a TCP connection");
  // The peer's socket has our two ends the other way round.
  if (const auto pid = tcpSocketOwner(peer, mine)) return sameUser(*pid) ? PeerUser::Same : PeerUser::Other;
  return isLoopback(*them) ? PeerUser::Other : PeerUser::Remote;
}

}  // namespace lagwell::platform
