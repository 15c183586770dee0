#pragma once
// Who is on the other end of a loopback TCP connection: the user that owns
// the client's socket, found by the connection's exact address pair. The
// dashboard serves the user the program runs as and nobody else, so it asks
// this at accept. (Windows would ask for the owning process of the TCP row
// and then for its account.)
//
// The socket-diagnostics netlink interface answers one exact 4-tuple; when
// it cannot be used (no inet_diag in the kernel, a filter that forbids
// netlink), /proc/net/tcp or /proc/net/tcp6 is read instead.
// Threads: any thread; no shared state. Throws: nothing; every failure is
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
// already gone, a time-wait remnant) or the lookup fails.
std::optional<uid_t> tcp_client_owner(const TcpEnd& client, const TcpEnd& server);

// The same for a connection accepted by us (`fd`): its peer is the client.
std::optional<uid_t> accepted_peer_owner(int fd);

namespace peer_owner_detail {
// The two ways of asking, for tests: the netlink query alone, and the
// /proc table read alone (the table's text given, as /proc/net/tcp{,6}
// shows it).
std::optional<uid_t> ask_netlink(const TcpEnd& client, const TcpEnd& server);
std::optional<uid_t> find_in_proc_table(std::string_view table, const TcpEnd& client, const TcpEnd& server);
}  // namespace peer_owner_detail

}  // namespace platform
