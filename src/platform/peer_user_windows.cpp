// <windows.h> and Winsock (through tcp_table_windows.h) before the rest.
#include "platform/tcp_table_windows.h"

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux_proc_net.h"
#include "platform/peer_user.h"
#include "platform/socket_end.h"

namespace lagwell::platform {
namespace {

// addr4 and port as they are on the wire (network byte order).
SocketEnd mapped(const void* addr4, uint16_t netPort) { return mappedEnd(addr4, ntohs(netPort)); }

std::optional<SocketEnd> endOfAddress(const sockaddr_storage& sa) {
  return endOf<sockaddr_in, sockaddr_in6>(sa, AF_INET, AF_INET6);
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

// Wine runs us as a program of the host (Linux). Its table names no owner
// for the sockets of the host's own programs (OBS's stand-ins there), so the
// host's tables, which Wine shows on drive Z, say whose a socket is.
bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Our user on the host, read once: "Uid:" then the real, effective, saved
// and file-system ids.
std::optional<uint32_t> hostUid() {
  std::istringstream status(readAll("Z:\\proc\\self\\status"));
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    uint32_t real = 0, effective = 0;
    if (fields >> name >> real >> effective && name == "Uid:") return effective;
  }
  return std::nullopt;
}

// The host user of the socket with these ends, against ours; none when the
// host's tables don't have it.
std::optional<PeerUser> hostSocketUser(const SocketEnd& local, const SocketEnd& remote) {
  static const std::optional<uint32_t> me = hostUid();
  if (!me) return std::nullopt;
  for (const char* table : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
    if (const auto uid = socketUid(readAll(table), local, remote))
      return *uid == *me ? PeerUser::Same : PeerUser::Other;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DWORD> tcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const auto l = endOfAddress(local);
  const auto r = endOfAddress(remote);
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
      SocketEnd rl, rr;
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
  const auto us = endOfAddress(mine), them = endOfAddress(peer);
  if (!us || !them) return Error("peer user: not a TCP connection");
  // Under Wine the host's tables come first: they know every socket on the
  // host, a Wine program's too, while Wine builds its owner table by reading
  // the descriptors of every host process for every socket, which took 15 to
  // 40 s on a machine with a few thousand sockets in TIME_WAIT.
  if (underWine()) {
    if (const auto host = hostSocketUser(*them, *us)) return *host;
  }
  // The peer's socket has our two ends the other way round. Process 0 owns
  // no socket: a row says so when the system doesn't know the owner.
  const auto pid = tcpSocketOwner(peer, mine);
  if (pid && *pid != 0) return sameUser(*pid) ? PeerUser::Same : PeerUser::Other;
  return isLoopback(*them) ? PeerUser::Other : PeerUser::Remote;
}

}  // namespace lagwell::platform
