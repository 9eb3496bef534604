#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/linux_proc_net.h"
#include "platform/peer_user.h"
#include "platform/tcp_listener.h"

namespace lagwell::platform {
namespace {

// The tables as the kernel of a little-endian machine writes them: an
// encoder of uid 1000 and another user's (1001) on 127.0.0.1, both talking
// to the relay's port 1935 (0x078F), and one over IPv6 loopback.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:078F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 21537 1 0 100 0 0 10 "
    "0\n"
    "   1: 0100007F:D431 0100007F:078F 01 00000000:00000000 00:00000000 00000000  1000        0 21601 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:078F 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 21602 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:D432 0100007F:078F 01 00000000:00000000 00:00000000 00000000  1001        0 21603 1 0 20 4 30 10 "
    "-1\n"
    "   4: garbage line\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D433 00000000000000000000000001000000:078F 01 00000000:00000000 "
    "00:00000000 "
    "00000000  1002        0 31601 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:D434 0000000000000000FFFF00000100007F:078F 01 00000000:00000000 "
    "00:00000000 "
    "00000000  1003        0 31602 1 0 20 4 30 10 -1\n";

SocketEnd v4(const char* ip, uint16_t port) {
  SocketEnd e;
  e.addr[10] = e.addr[11] = 0xff;
  ::inet_pton(AF_INET, ip, e.addr.data() + 12);
  e.port = port;
  return e;
}

SocketEnd v6(const char* ip, uint16_t port) {
  SocketEnd e;
  ::inet_pton(AF_INET6, ip, e.addr.data());
  e.port = port;
  return e;
}

TEST(PeerUser, FindsTheUidOfTheSocketWithTheEndsReversed) {
  const uint32_t le = 1;
  if (*reinterpret_cast<const uint8_t*>(&le) != 1) GTEST_SKIP() << "the tables above are a little-endian machine's";
  const SocketEnd relay4 = v4("127.0.0.1", 1935);
  const struct {
    const char* name;
    std::string_view table;
    SocketEnd peer, local;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"the user's encoder", kTcp, v4("127.0.0.1", 0xD431), relay4, 1000},
      {"another user's", kTcp, v4("127.0.0.1", 0xD432), relay4, 1001},
      {"a port nobody has", kTcp, v4("127.0.0.1", 0xD439), relay4, std::nullopt},
      {"same port, other address", kTcp, v4("127.0.0.2", 0xD431), relay4, std::nullopt},
      {"IPv6 loopback", kTcp6, v6("::1", 0xD433), v6("::1", 1935), 1002},
      {"IPv4 through an IPv6 socket", kTcp6, v4("127.0.0.1", 0xD434), relay4, 1003},
      {"header and garbage only", kTcp.substr(0, kTcp.find('\n') + 1), v4("127.0.0.1", 0xD431), relay4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socketUid(c.table, c.peer, c.local), c.uid) << c.name;
}

TEST(PeerUser, ParsesOnlyWellFormedEnds) {
  EXPECT_TRUE(parseTableEnd("0100007F:078F"));
  EXPECT_TRUE(parseTableEnd("00000000000000000000000001000000:0050"));
  for (std::string_view bad :
       {"", "0100007F", "0100007F:", "0100007:078F", "0100007G:078F", "0100007F:1078F1", "0100007F:078F "}) {
    EXPECT_FALSE(parseTableEnd(bad)) << bad;
  }
}

// A connection from this process is the user's own; as root, one from a
// process that changed to another user is refused.
TEST(PeerUser, AsksTheKernel) {
  auto l = TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  const std::string& a = l->address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto dial = [&] {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  Fd mine = dial();
  auto accepted = l->accept();
  ASSERT_TRUE(accepted.ok());
  auto who = peerUser(*accepted);
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who, PeerUser::Same);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to make";
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Fd theirs = dial();
    char b;
    (void)::read(done[0], &b, 1);  // held open until the parent looked
    ::_exit(0);
  }
  ::close(done[0]);
  auto other = l->accept();
  ASSERT_TRUE(other.ok());
  who = peerUser(*other);
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who, PeerUser::Other);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace lagwell::platform
