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
#include <sstream>
#include <string>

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

// The address as the four 32-bit words inet_diag and /proc use (IPv4 in
// the first word), each in the machine's own reading of the bytes.
void words_of(const TcpEnd& end, std::uint32_t out[4]) {
  std::memset(out, 0, 4 * sizeof(std::uint32_t));
  if (family_of(end) == AF_INET) {
    std::memcpy(&out[0], &v4(end).sin_addr, 4);
  } else {
    std::memcpy(out, &v6(end).sin6_addr, 16);
  }
}

// An IPv4-mapped IPv6 end (a dual-stack listener) as the IPv4 end the
// client's socket really has; nullopt for any other end.
std::optional<TcpEnd> unmapped(const TcpEnd& end) {
  if (family_of(end) != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6(end).sin6_addr)) return std::nullopt;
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

// "0100007F:1F90" (or 32 hex digits for IPv6) against an end.
bool same_end(std::string_view field, const TcpEnd& end) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  const std::optional<std::uint32_t> port = hex_word(field.substr(colon + 1));
  if (!port || *port != ntohs(port_of(end))) return false;
  const std::size_t words = family_of(end) == AF_INET ? 1 : 4;
  if (addr.size() != words * 8) return false;
  std::uint32_t want[4];
  words_of(end, want);
  for (std::size_t i = 0; i < words; ++i) {
    const std::optional<std::uint32_t> w = hex_word(addr.substr(i * 8, 8));
    if (!w || *w != want[i]) return false;
  }
  return true;
}

std::optional<uid_t> lookup(const TcpEnd& client, const TcpEnd& server) {
  if (std::optional<uid_t> uid = peer_owner_detail::ask_netlink(client, server)) return uid;
  const char* table = family_of(client) == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return peer_owner_detail::find_in_proc_table(text.str(), client, server);
}

}  // namespace

namespace peer_owner_detail {

std::optional<uid_t> ask_netlink(const TcpEnd& client, const TcpEnd& server) {
  if (!valid(client) || !valid(server) || family_of(client) != family_of(server)) return std::nullopt;
  const Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return std::nullopt;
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
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(sock.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // One exact request, so the first message is the answer.
  const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
  if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) ||
      h->nlmsg_len > static_cast<std::size_t>(n)) {
    return std::nullopt;
  }
  if (h->nlmsg_seq != 1 || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error answer
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The kernel found the socket by these fields; check it answered ours.
  const bool same = r->idiag_family == family_of(client) && r->id.idiag_sport == id.idiag_sport &&
                    r->id.idiag_dport == id.idiag_dport &&
                    std::memcmp(r->id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
                    std::memcmp(r->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) == 0;
  if (!same || !owned_state(r->idiag_state)) return std::nullopt;
  return static_cast<uid_t>(r->idiag_uid);
}

std::optional<uid_t> find_in_proc_table(std::string_view table, const TcpEnd& client, const TcpEnd& server) {
  if (!valid(client) || !valid(server) || family_of(client) != family_of(server)) return std::nullopt;
  std::size_t pos = table.find('\n');  // the column titles
  while (pos != std::string_view::npos && pos < table.size()) {
    const std::size_t start = pos + 1;
    pos = table.find('\n', start);
    const std::string_view line =
        table.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view fields[8];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 8 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t j = line.find(' ', i);
      const std::size_t end = j == std::string_view::npos ? line.size() : j;
      if (end > i) fields[count++] = line.substr(i, end - i);
      i = end;
    }
    if (count < 8 || !same_end(fields[1], client) || !same_end(fields[2], server)) continue;
    const std::optional<std::uint32_t> state = hex_word(fields[3]);
    if (!state || !owned_state(static_cast<int>(*state))) return std::nullopt;
    uid_t uid = 0;
    if (fields[7].empty() || fields[7].size() > 10) return std::nullopt;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

}  // namespace peer_owner_detail

std::optional<uid_t> tcp_client_owner(const TcpEnd& client, const TcpEnd& server) {
  if (!valid(client) || !valid(server)) return std::nullopt;
  const std::optional<TcpEnd> c4 = unmapped(client);
  const std::optional<TcpEnd> s4 = unmapped(server);
  if (c4 && s4) {
    // A dual-stack listener sees an IPv4 client through mapped addresses;
    // the client's own socket may be either kind.
    if (std::optional<uid_t> uid = lookup(*c4, *s4)) return uid;
  }
  return lookup(client, server);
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
