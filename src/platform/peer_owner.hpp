#pragma once
// Who is on the other end of a loopback TCP connection: the user that owns
// the client's socket, found by the connection's exact address pair. The
// dashboard serves the user the program runs as and nobody else, so it asks
// this at accept. (Windows would ask for the owning process of the TCP row
// and then for its account.)
//
// The socket-diagnostics netlink interface answers one exact 4-tuple, and
// its answer is final: a socket it does not find, or one no file holds (an
// orphan left by close()), has no owner. Only when the interface cannot be
// used at all (no inet_diag or no TCP support in the kernel, a filter that
// forbids netlink) is /proc/net/tcp or /proc/net/tcp6 read instead. An
// IPv4 connection's client may be an IPv6 socket with mapped addresses;
// the same exact query finds it.
// Threads: any thread; the one thing shared, whether the interface finds
// sockets at all, is learnt once. Throws: nothing; every failure is
// "unknown owner" (nullopt), and callers treat that as a stranger.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace platform {

// One end of a TCP connection: IPv4 or IPv6 address and port.
struct TcpEnd {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The uid owning the client socket whose local end is `client` and whose
// remote end is `server`; nullopt when no live socket matches (the client
// already gone or closed, a time-wait remnant) or the lookup fails.
std::optional<uid_t> tcp_client_owner(const TcpEnd& client, const TcpEnd& server);

// The same for a connection accepted by us (`fd`): its peer is the client.
std::optional<uid_t> accepted_peer_owner(int fd);

namespace peer_owner_detail {
// The two ways of asking, for tests: the netlink query alone, and the
// /proc table read alone (the table's text given, as /proc/net/tcp{,6}
// shows it).
struct NetlinkAnswer {
  bool answered = false;       // false: the interface could not be used
  std::optional<uid_t> owner;  // when answered: the owner, or none
};
NetlinkAnswer ask_netlink(const TcpEnd& client, const TcpEnd& server);
std::optional<uid_t> find_in_proc_table(std::string_view table, const TcpEnd& client, const TcpEnd& server);
}  // namespace peer_owner_detail

}  // namespace platform
