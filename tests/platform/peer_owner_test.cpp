#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using platform::TcpEnd;

TcpEnd end_of(int fd, bool peer) {
  TcpEnd e;
  e.len = sizeof e.addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.addr), &e.len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&e.addr), &e.len);
  EXPECT_EQ(rc, 0);
  return e;
}

// A loopback connection made here: the listener's accepted end and the
// client's end, both ours.
struct Connection {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool open(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    if (::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0;
  }
};

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PeerOwner, FindsOurOwnLoopbackClientByEachWayOfAsking) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Connection c;
    if (!c.open(family)) {
      ASSERT_EQ(family, AF_INET6) << "an IPv4 loopback connection must open";
      continue;  // no IPv6 loopback on this machine
    }
    const TcpEnd client = end_of(c.accepted, /*peer=*/true);
    const TcpEnd server = end_of(c.accepted, /*peer=*/false);
    EXPECT_EQ(platform::accepted_peer_owner(c.accepted), ::geteuid());
    EXPECT_EQ(platform::tcp_client_owner(client, server), ::geteuid());
    EXPECT_EQ(platform::peer_owner_detail::ask_netlink(client, server), ::geteuid());
    const std::string table = read_text(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    EXPECT_EQ(platform::peer_owner_detail::find_in_proc_table(table, client, server), ::geteuid());
    // The ends swapped name the server's socket, not the client's: the
    // accepted socket is ours too, but asking for it the wrong way round
    // must not be mistaken for the client.
    TcpEnd elsewhere = client;
    reinterpret_cast<sockaddr_in&>(elsewhere.addr).sin_port = 0;  // same offset for both families
    EXPECT_EQ(platform::tcp_client_owner(elsewhere, server), std::nullopt);
  }
}

TEST(PeerOwner, AClientThatIsGoneHasNoOwner) {
  Connection c;
  ASSERT_TRUE(c.open(AF_INET));
  const TcpEnd client = end_of(c.accepted, true);
  const TcpEnd server = end_of(c.accepted, false);
  // Abortive close: the client's socket disappears at once (no time-wait).
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(c.client);
  c.client = -1;
  EXPECT_EQ(platform::tcp_client_owner(client, server), std::nullopt);
  EXPECT_EQ(platform::accepted_peer_owner(-1), std::nullopt);
}

TEST(PeerOwner, ProcTableRows) {
  TcpEnd client;
  TcpEnd server;
  auto& c = reinterpret_cast<sockaddr_in&>(client.addr);
  auto& s = reinterpret_cast<sockaddr_in&>(server.addr);
  c.sin_family = s.sin_family = AF_INET;
  c.sin_addr.s_addr = s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c.sin_port = htons(0xC350);
  s.sin_port = htons(0x1F90);
  client.len = server.len = sizeof(sockaddr_in);
  // 127.0.0.1 as the kernel prints it: the address word in the machine's
  // own reading of its bytes.
  std::uint32_t word;
  std::memcpy(&word, &c.sin_addr, 4);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", word);
  const std::string lo = hex;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto row = [&](const std::string& local, const std::string& remote, const std::string& state,
                 const std::string& uid) {
    return "   1: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
  };
  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> owner;
  } cases[] = {
      {"the client's row",
       head + row(lo + ":1F90", lo + ":C350", "01", "7") + row(lo + ":C350", lo + ":1F90", "01", "1234"), 1234},
      {"only the server's row", head + row(lo + ":1F90", lo + ":C350", "01", "7"), std::nullopt},
      {"a time-wait remnant", head + row(lo + ":C350", lo + ":1F90", "06", "0"), std::nullopt},
      {"another port", head + row(lo + ":C351", lo + ":1F90", "01", "1234"), std::nullopt},
      {"a damaged uid", head + row(lo + ":C350", lo + ":1F90", "01", "12x"), std::nullopt},
      {"no rows", head, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(platform::peer_owner_detail::find_in_proc_table(k.table, client, server), k.owner) << k.name;
  }
}

}  // namespace
