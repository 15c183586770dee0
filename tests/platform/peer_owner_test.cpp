#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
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
// client's end, both ours. An IPv6 client may reach an IPv4 listener
// through the mapped address ::ffff:127.0.0.1.
struct Connection {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool open(int family, bool mapped_client = false) {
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
    if (mapped_client) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = reinterpret_cast<sockaddr_in&>(addr).sin_port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    } else {
      client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    }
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

// The /proc reading as the lookup does it without netlink: tcp, then tcp6.
std::optional<uid_t> from_proc_tables(const TcpEnd& client, const TcpEnd& server) {
  if (auto uid = platform::peer_owner_detail::find_in_proc_table(read_text("/proc/net/tcp"), client, server)) {
    return uid;
  }
  return platform::peer_owner_detail::find_in_proc_table(read_text("/proc/net/tcp6"), client, server);
}

TEST(PeerOwner, FindsOurOwnLoopbackClientByEachWayOfAsking) {
  struct Case {
    const char* name;
    int family;
    bool mapped_client;
  } cases[] = {
      {"IPv4", AF_INET, false},
      {"IPv6", AF_INET6, false},
      {"an IPv6 client over ::ffff:127.0.0.1", AF_INET, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    if (!c.open(k.family, k.mapped_client)) {
      ASSERT_TRUE(k.family == AF_INET6 || k.mapped_client) << "an IPv4 loopback connection must open";
      continue;  // no IPv6 on this machine
    }
    const TcpEnd client = end_of(c.accepted, /*peer=*/true);
    const TcpEnd server = end_of(c.accepted, /*peer=*/false);
    EXPECT_EQ(platform::accepted_peer_owner(c.accepted), ::geteuid());
    EXPECT_EQ(platform::tcp_client_owner(client, server), ::geteuid());
    const auto asked = platform::peer_owner_detail::ask_netlink(client, server);
    EXPECT_TRUE(asked.answered);
    EXPECT_EQ(asked.owner, ::geteuid());
    EXPECT_EQ(from_proc_tables(client, server), ::geteuid());
    // The ends swapped name the server's socket, not the client's: the
    // accepted socket is ours too, but asking for it the wrong way round
    // must not be mistaken for the client.
    TcpEnd elsewhere = client;
    reinterpret_cast<sockaddr_in&>(elsewhere.addr).sin_port = 0;  // same offset for both families
    EXPECT_EQ(platform::tcp_client_owner(elsewhere, server), std::nullopt);
    EXPECT_TRUE(platform::peer_owner_detail::ask_netlink(elsewhere, server).answered)
        << "a socket that is not there is an answer, not a reason to read the tables";
  }
}

// However the client leaves before the lookup, its socket has no owner any
// more: gone at once after an abortive close, or an orphan (no file, the
// kernel reports uid 0) after a graceful one. A client that only shut down
// its writing still holds its socket and is judged by its owner.
TEST(PeerOwner, AClientThatClosedHasNoOwner) {
  struct Case {
    const char* name;
    bool mapped_client;
    std::function<void(int)> leave;
    bool still_owned;
  } cases[] = {
      {"abortive close", false,
       [](int fd) {
         const linger hard{1, 0};
         ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
         ::close(fd);
       },
       false},
      {"whole request, then close()", false, [](int fd) { ::close(fd); }, false},
      {"mapped client: whole request, then close()", true, [](int fd) { ::close(fd); }, false},
      {"whole request, then shutdown(SHUT_WR)", false, [](int fd) { ::shutdown(fd, SHUT_WR); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    if (!c.open(AF_INET, k.mapped_client)) {
      ASSERT_TRUE(k.mapped_client);
      continue;
    }
    const TcpEnd client = end_of(c.accepted, true);
    const TcpEnd server = end_of(c.accepted, false);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(c.client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    k.leave(c.client);
    if (!k.still_owned) c.client = -1;
    // Once the server has read the client's end of stream, the client's
    // FIN is acknowledged and its socket has left established.
    char buf[64];
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(c.accepted, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
    EXPECT_EQ(got, request.size());
    const std::optional<uid_t> want = k.still_owned ? std::optional<uid_t>(::geteuid()) : std::nullopt;
    EXPECT_EQ(platform::accepted_peer_owner(c.accepted), want);
    const auto asked = platform::peer_owner_detail::ask_netlink(client, server);
    EXPECT_TRUE(asked.answered);
    EXPECT_EQ(asked.owner, want);
    EXPECT_EQ(from_proc_tables(client, server), want);
  }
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
  auto row = [&](const std::string& local, const std::string& remote, const std::string& state, const std::string& uid,
                 const std::string& inode = "4242") {
    return "   1: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
           "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  // The same address as tcp6 shows an IPv6 socket's mapped one.
  const std::string mapped = "0000000000000000FFFF0000" + lo;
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
      {"an orphan: no inode, uid 0", head + row(lo + ":C350", lo + ":1F90", "05", "0", "0"), std::nullopt},
      {"an orphan still established", head + row(lo + ":C350", lo + ":1F90", "01", "0", "0"), std::nullopt},
      {"half closed by the client, still held", head + row(lo + ":C350", lo + ":1F90", "05", "1234"), 1234},
      {"a damaged inode", head + row(lo + ":C350", lo + ":1F90", "01", "1234", "-1"), std::nullopt},
      {"an IPv6 client socket, mapped",
       head + row(mapped + ":1F90", mapped + ":C350", "01", "7") +
           row(mapped + ":C350", mapped + ":1F90", "01", "1234"),
       1234},
      {"no rows", head, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(platform::peer_owner_detail::find_in_proc_table(k.table, client, server), k.owner) << k.name;
  }
}

}  // namespace
