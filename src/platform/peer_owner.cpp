#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/text.hpp"

namespace platform {

namespace {

// States in which the kernel reports no real owner: a time-wait remnant
// (uid 0 in the answer) and a half-open request (the listener's owner).
constexpr int STATE_SYN_RECV = 3;
constexpr int STATE_TIME_WAIT = 6;
constexpr int STATE_NEW_SYN_RECV = 12;

bool owned_state(int state) {
  return state != STATE_SYN_RECV && state != STATE_TIME_WAIT && state != STATE_NEW_SYN_RECV;
}

// A socket's owner as the kernel reports it. Inode 0 means no file holds
// the socket (an orphan left by close(), whatever its state); the uid then
// says nothing (root), so such a socket has no owner.
std::optional<uid_t> owner_of(int state, std::uint64_t inode, uid_t uid) {
  if (inode == 0 || !owned_state(state)) return std::nullopt;
  return uid;
}

int family_of(const TcpEnd& end) { return end.addr.ss_family; }

const sockaddr_in& v4(const TcpEnd& end) { return *reinterpret_cast<const sockaddr_in*>(&end.addr); }
const sockaddr_in6& v6(const TcpEnd& end) { return *reinterpret_cast<const sockaddr_in6*>(&end.addr); }

bool valid(const TcpEnd& end) {
  if (end.addr.ss_family == AF_INET) return end.len >= static_cast<socklen_t>(sizeof(sockaddr_in));
  if (end.addr.ss_family == AF_INET6) return end.len >= static_cast<socklen_t>(sizeof(sockaddr_in6));
  return false;
}

std::uint16_t port_of(const TcpEnd& end) {  // network order
  return family_of(end) == AF_INET ? v4(end).sin_port : v6(end).sin6_port;
}

// The address as the four 32-bit words inet_diag and /proc use, each in the
// machine's own reading of the bytes: an IPv4 end in the first word, or, as
// `mapped`, as the IPv4-mapped IPv6 address an IPv6 client socket has.
void words_of(const TcpEnd& end, std::uint32_t out[4], bool mapped = false) {
  std::memset(out, 0, 4 * sizeof(std::uint32_t));
  if (family_of(end) == AF_INET6) {
    std::memcpy(out, &v6(end).sin6_addr, 16);
  } else if (mapped) {
    const unsigned char prefix[4] = {0, 0, 0xff, 0xff};
    std::memcpy(&out[2], prefix, 4);
    std::memcpy(&out[3], &v4(end).sin_addr, 4);
  } else {
    std::memcpy(&out[0], &v4(end).sin_addr, 4);
  }
}

// An IPv4-mapped IPv6 end (a dual-stack listener) as the IPv4 end it
// stands for; any other end as it is. The kernel keeps one table for both:
// an IPv4 connection's client socket is an IPv4 one or an IPv6 one with
// mapped addresses, and an exact IPv4 query finds either.
TcpEnd unmapped(const TcpEnd& end) {
  if (family_of(end) != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6(end).sin6_addr)) return end;
  TcpEnd out;
  auto& a = *reinterpret_cast<sockaddr_in*>(&out.addr);
  a.sin_family = AF_INET;
  a.sin_port = v6(end).sin6_port;
  std::memcpy(&a.sin_addr, &v6(end).sin6_addr.s6_addr[12], 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::uint32_t> hex_word(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> decimal_field(std::string_view s) {
  if (s.size() > 19 || !core::text::is_ascii_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// "0100007F:1F90" from /proc/net/tcp, or 32 hex digits from tcp6 (where
// an IPv4 end appears mapped), against an end.
bool same_end(std::string_view field, const TcpEnd& end) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  const std::optional<std::uint32_t> port = hex_word(field.substr(colon + 1));
  if (!port || *port != ntohs(port_of(end))) return false;
  const std::size_t words = addr.size() / 8;
  if (addr.size() % 8 != 0 || (words != 1 && words != 4) || (words == 1 && family_of(end) != AF_INET)) return false;
  std::uint32_t want[4];
  words_of(end, want, /*mapped=*/words == 4);
  for (std::size_t i = 0; i < words; ++i) {
    const std::optional<std::uint32_t> w = hex_word(addr.substr(i * 8, 8));
    if (!w || *w != want[i]) return false;
  }
  return true;
}

std::optional<uid_t> read_proc_table(const char* path, const TcpEnd& client, const TcpEnd& server) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return peer_owner_detail::find_in_proc_table(text.str(), client, server);
}

// What one exact socket-diagnostics request brought back.
struct Reply {
  enum Kind { found, no_socket, failed } kind = failed;
  std::optional<uid_t> owner;
};

// One exact request for the socket whose local end is `client` and whose
// remote end is `server`. The caller has unmapped both ends.
Reply query(const TcpEnd& client, const TcpEnd& server) {
  const Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return {};
  const timeval tv{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family_of(client));
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = port_of(client);
  id.idiag_dport = port_of(server);
  words_of(client, id.idiag_src);
  words_of(server, id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return {};
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(sock.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  // One exact request, so the first message is the answer.
  const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
  if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) ||
      h->nlmsg_len > static_cast<std::size_t>(n) || h->nlmsg_seq != 1) {
    return {};
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    return {e->error == -ENOENT ? Reply::no_socket : Reply::failed, std::nullopt};
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The kernel found the socket by these fields; check it answered ours.
  // An IPv4 query finds an IPv6 client socket with mapped addresses too,
  // and that one reports its addresses mapped.
  const bool mapped = r->idiag_family == AF_INET6 && family_of(client) == AF_INET;
  std::uint32_t src[4];
  std::uint32_t dst[4];
  words_of(client, src, mapped);
  words_of(server, dst, mapped);
  const bool same = (r->idiag_family == family_of(client) || mapped) && r->id.idiag_sport == id.idiag_sport &&
                    r->id.idiag_dport == id.idiag_dport && std::memcmp(r->id.idiag_src, src, sizeof src) == 0 &&
                    std::memcmp(r->id.idiag_dst, dst, sizeof dst) == 0;
  if (!same) return {};
  return {Reply::found, owner_of(r->idiag_state, r->idiag_inode, static_cast<uid_t>(r->idiag_uid))};
}

// Whether the interface finds a socket that surely exists: a loopback
// connection made here for the purpose, once per process. Without TCP
// support in the kernel's diagnostics every request is answered "no such
// socket", as for a client that is gone; only this tells the two apart.
bool finds_known_socket() {
  const Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TcpEnd server_end;
  TcpEnd client_end;
  auto& s = *reinterpret_cast<sockaddr_in*>(&server_end.addr);
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server_end.len = sizeof s;
  client_end.len = sizeof client_end.addr;
  if (listener.get() < 0 || client.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&s), &server_end.len) != 0 ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
      ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end.addr), &client_end.len) != 0) {
    return true;  // nothing to learn: believe the interface
  }
  return query(client_end, server_end).kind == Reply::found;
}

}  // namespace

namespace peer_owner_detail {

NetlinkAnswer ask_netlink(const TcpEnd& client_end, const TcpEnd& server_end) {
  if (!valid(client_end) || !valid(server_end)) return {true, std::nullopt};
  const TcpEnd client = unmapped(client_end);
  const TcpEnd server = unmapped(server_end);
  if (family_of(client) != family_of(server)) return {true, std::nullopt};
  const Reply reply = query(client, server);
  switch (reply.kind) {
    case Reply::found:
      return {true, reply.owner};
    case Reply::no_socket: {
      static const bool believed = finds_known_socket();
      return {believed, std::nullopt};
    }
    case Reply::failed:
      break;
  }
  return {false, std::nullopt};
}

std::optional<uid_t> find_in_proc_table(std::string_view table, const TcpEnd& client_end, const TcpEnd& server_end) {
  if (!valid(client_end) || !valid(server_end)) return std::nullopt;
  const TcpEnd client = unmapped(client_end);
  const TcpEnd server = unmapped(server_end);
  if (family_of(client) != family_of(server)) return std::nullopt;
  std::size_t pos = table.find('\n');  // the column titles
  while (pos != std::string_view::npos && pos < table.size()) {
    const std::size_t start = pos + 1;
    pos = table.find('\n', start);
    const std::string_view line =
        table.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 10 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t j = line.find(' ', i);
      const std::size_t end = j == std::string_view::npos ? line.size() : j;
      if (end > i) fields[count++] = line.substr(i, end - i);
      i = end;
    }
    if (count < 10 || !same_end(fields[1], client) || !same_end(fields[2], server)) continue;
    const std::optional<std::uint32_t> state = hex_word(fields[3]);
    const std::optional<std::uint64_t> uid = decimal_field(fields[7]);
    const std::optional<std::uint64_t> inode = decimal_field(fields[9]);
    if (!state || !uid || !inode || *uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
    return owner_of(static_cast<int>(*state), *inode, static_cast<uid_t>(*uid));
  }
  return std::nullopt;
}

}  // namespace peer_owner_detail

std::optional<uid_t> tcp_client_owner(const TcpEnd& client, const TcpEnd& server) {
  const peer_owner_detail::NetlinkAnswer answer = peer_owner_detail::ask_netlink(client, server);
  if (answer.answered) return answer.owner;
  // No socket diagnostics at all: the tables. An IPv4 connection's client
  // socket is in tcp, or in tcp6 when it is an IPv6 socket.
  const bool ipv4 = family_of(unmapped(client)) == AF_INET;
  if (ipv4) {
    if (std::optional<uid_t> uid = read_proc_table("/proc/net/tcp", client, server)) return uid;
  }
  return read_proc_table("/proc/net/tcp6", client, server);
}

std::optional<uid_t> accepted_peer_owner(int fd) {
  TcpEnd client;
  TcpEnd server;
  client.len = sizeof client.addr;
  server.len = sizeof server.addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&client.addr), &client.len) != 0) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&server.addr), &server.len) != 0) return std::nullopt;
  return tcp_client_owner(client, server);
}

}  // namespace platform
