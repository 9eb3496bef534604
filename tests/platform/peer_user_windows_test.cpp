#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/peer_user.h"
#include "platform/tcp_conn.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_table_windows.h"

namespace lagwell::platform {
namespace {

using namespace std::chrono_literals;

sockaddr_storage endOf(const Fd& s, bool peer) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  const auto get = peer ? ::getpeername : ::getsockname;
  EXPECT_EQ(get(static_cast<SOCKET>(s.get()), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return sa;
}

bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Started by AnotherProcessOfTheUserIsTheSame: dials the port it is given and
// holds the connection until the parent ends it.
TEST(PeerUserChild, DialsAndHolds) {
  const char* port = std::getenv("LAGWELL_PEER_USER_PORT");
  if (port == nullptr) GTEST_SKIP() << "the other process of PeerUser.AnotherProcessOfTheUserIsTheSame";
  auto d = dialTcp(Context::withTimeoutForTest(10s), std::string("127.0.0.1:") + port);
  ASSERT_TRUE(d.ok()) << d.error().message();
  TcpConn c(std::move(*d));
  std::vector<uint8_t> buf(1);
  c.setReadDeadline(std::chrono::steady_clock::now() + 60s);
  (void)c.read(buf);
}

// Our own connection, over each loopback, is found in the tables as ours.
TEST(PeerUser, OwnLoopbackConnectionIsTheSameUser) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto l = TcpListener::listen(std::string(host) + ":0");
    if (!l && std::string_view(host) == "[::1]") continue;  // a machine without IPv6
    ASSERT_TRUE(l.ok()) << host << ": " << l.error().message();
    auto dialled = dialTcp(Context::withTimeoutForTest(10s), l->address());
    ASSERT_TRUE(dialled.ok()) << host << ": " << dialled.error().message();
    auto accepted = l->accept();
    ASSERT_TRUE(accepted.ok()) << host;
    // A byte each way first: Wine names a socket's owner only once the
    // process has used it.
    TcpConn out(std::move(*dialled)), in(std::move(*accepted));
    std::vector<uint8_t> buf(1);
    ASSERT_TRUE(out.write(buf).ok());
    ASSERT_TRUE(in.read(buf).ok());
    ASSERT_TRUE(in.write(buf).ok());
    ASSERT_TRUE(out.read(buf).ok());

    // No socket has one end for both of its ends.
    const sockaddr_storage mine = endOf(out.handle(), false);
    EXPECT_EQ(tcpSocketOwner(mine, mine), std::nullopt) << host;
    // Both ends are this process's, looked up the way round the table has
    // them. Wine's tables (from /proc) name the owner of a dialled IPv4
    // socket only: an accepted one, or any IPv6 one, has process 0 there.
    const auto self = ::GetCurrentProcessId();
    const bool wine = underWine();
    const auto dialledOwner = tcpSocketOwner(endOf(out.handle(), false), endOf(out.handle(), true));
    ASSERT_TRUE(dialledOwner.has_value()) << host;
    if (!wine || std::string_view(host) == "127.0.0.1") {
      EXPECT_EQ(*dialledOwner, self) << host;
    }
    if (!wine) {
      EXPECT_EQ(tcpSocketOwner(endOf(in.handle(), false), endOf(in.handle(), true)), self) << host;
    }

    // Under Wine, where its table has no owner, the host's tables say it.

    auto who = peerUser(in.handle());
    ASSERT_TRUE(who.ok()) << host << ": " << who.error().message();
    EXPECT_EQ(*who, PeerUser::Same) << host;
  }
}

// The peer is another process: its user is compared, not its process id.
TEST(PeerUser, AnotherProcessOfTheUserIsTheSame) {
  auto l = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  const std::string port = l->address().substr(l->address().rfind(':') + 1);
  wchar_t self[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=PeerUserChild.DialsAndHolds";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LAGWELL_PEER_USER_PORT", wideFromUtf8(port).c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"LAGWELL_PEER_USER_PORT", nullptr);
  ASSERT_TRUE(started);

  auto accepted = l->accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(tcpSocketOwner(endOf(*accepted, true), endOf(*accepted, false)), pi.dwProcessId);
  auto who = peerUser(*accepted);
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who, PeerUser::Same);

  accepted->reset();  // the child reads the end and exits
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 30'000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace
}  // namespace lagwell::platform
