/*
 * Performs one bounded, read-only network exchange per call. exchange validates the address, fixes
 * a single deadline and gets a socket from the connector (tcp_connect by default). It then sends
 * the request and reads the reply under that deadline and the byte cap. command wraps this with a
 * checked cgminer JSON request and the json and success readers; nano_info wraps it with a fixed
 * HTTP GET and a status check. MinerSocket owns the descriptor and runs its close callback once.
 */
#define PW_LOCAL_MINERS_INTERNAL
#include "pricewright/local_miners/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "pricewright/local_miners/addresses.hpp"
#include "pricewright/local_miners/internal.hpp"
#include "pricewright/local_miners/replies.hpp"

namespace local_miners {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlock = 4096;

[[noreturn]] void unreachable() { throw LocalMinerError("miner_unreachable_or_timeout"); }

// Waits for `events` on fd until the deadline (at least `floor`); true when
// ready, false on time-out. Socket errors count as ready (the next call
// reports them).
bool wait_for(int fd, short events, Deadline deadline, Clock::duration floor = Clock::duration::zero()) {
  for (;;) {
    // The floor lets connect and send wait briefly even after the deadline; receiving passes none,
    // so a spent deadline returns false at once.
    auto left = std::max(deadline - Clock::now(), floor);
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, events, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) unreachable();
    // The floor covers only the first wait, so repeated signals cannot keep extending it.
    floor = Clock::duration::zero();
  }
}

// After the NUL that ends a cgminer reply, only NULs and white space may follow.
bool only_frame_padding(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == ' '; });
}

}  // namespace

MinerSocket::MinerSocket(MinerSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), on_close_(std::move(other.on_close_)) {
  // A moved-from std::function is left unspecified, so it is cleared to keep the source from
  // running the callback.
  other.on_close_ = nullptr;
}

MinerSocket& MinerSocket::operator=(MinerSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    on_close_ = std::move(other.on_close_);
    other.on_close_ = nullptr;
  }
  return *this;
}

void MinerSocket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (on_close_) {
      // The callback is moved out before it runs, so it runs at most once even if it re-enters
      // close.
      auto done = std::move(on_close_);
      on_close_ = nullptr;
      done();
    }
  }
}

MinerSocket tcp_connect(const std::string& ip, std::uint16_t port, Deadline deadline) {
  abort_if_system_network_forbidden("default connector");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) unreachable();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) unreachable();
  // Wrapped at once so that every later throw closes the descriptor.
  MinerSocket socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect reports EINPROGRESS; completion shows as writability, and SO_ERROR
    // tells whether it succeeded.
    if (errno != EINPROGRESS && errno != EINTR) unreachable();
    if (!wait_for(fd, POLLOUT, deadline, std::chrono::milliseconds(10))) unreachable();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) unreachable();
  }
  return socket;
}

// std::clamp would pass a NaN through, so NaN becomes 0.8 first; 5.0 gives 1.5 and 0.01 gives 0.1.
ReadOnlyMinerTransport::ReadOnlyMinerTransport(double timeout, Connector connector)
    : timeout_(std::isnan(timeout) ? 0.8 : std::clamp(timeout, 0.1, 1.5)),
      connector_(connector ? std::move(connector) : Connector(&tcp_connect)) {}

std::string ReadOnlyMinerTransport::exchange(std::string_view ip_text, std::uint16_t port, std::string_view request,
                                             bool nul) const {
  const std::string ip = local_ipv4(ip_text);
  // One deadline for connecting, sending and receiving together.
  const Deadline deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_));
  MinerSocket socket;
  // Module errors from the connector pass unchanged and std::system_error becomes the unreachable
  // code; other exception types propagate.
  try {
    socket = connector_(ip, port, deadline);
  } catch (const LocalMinerError&) {
    throw;
  } catch (const std::system_error&) {
    unreachable();
  }
  const int fd = socket.fd();
  if (fd < 0) unreachable();
  const int flags = ::fcntl(fd, F_GETFL);
  // Forced non-blocking even if a connector returned a blocking socket, so send and recv never
  // block past the deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) unreachable();

  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline, std::chrono::milliseconds(10))) unreachable();
      continue;
    }
    unreachable();
  }

  std::string received;
  char block[kReadBlock];
  for (;;) {
    // A deadline already spent when a read begins gives miner_response_timeout; one expiring
    // inside the wait gives miner_unreachable_or_timeout.
    if (deadline - Clock::now() <= Clock::duration::zero()) throw LocalMinerError("miner_response_timeout");
    if (!wait_for(fd, POLLIN, deadline)) unreachable();  // a socket time-out while receiving
    // Reading at most one byte past MAX_BYTES is enough to detect an oversized reply.
    const std::size_t want = std::min(kReadBlock, MAX_BYTES + 1 - received.size());
    const ssize_t n = ::recv(fd, block, want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      unreachable();
    }
    // In NUL mode, a close before any NUL returns all the bytes read, unterminated.
    if (n == 0) break;  // the peer closed: everything it sent is the reply
    received.append(block, static_cast<std::size_t>(n));
    if (received.size() > MAX_BYTES) throw LocalMinerError("miner_response_too_large");
    if (nul) {
      const auto at = received.find('\0');
      if (at != std::string::npos) {
        if (!only_frame_padding(std::string_view(received).substr(at + 1))) {
          throw LocalMinerError("miner_frame_invalid");
        }
        received.resize(at);
        return received;
      }
    }
  }
  return received;
}

core::json::Object ReadOnlyMinerTransport::command(std::string_view ip, std::string_view command,
                                                   std::optional<std::string_view> parameter) const {
  if (command != "check" && !is_read_command(command)) throw LocalMinerError("miner_write_command_forbidden");
  // check must carry a read command as its parameter; every other command must carry none.
  if (command == "check" ? (!parameter || !is_read_command(*parameter)) : parameter.has_value()) {
    throw LocalMinerError("miner_command_parameter_forbidden");
  }
  core::json::Object request{{"command", core::json::Value(command)}};
  if (parameter) request.set("parameter", core::json::Value(*parameter));
  // The request is one compact JSON object with the command and, for check, its parameter; the
  // reply is read in NUL mode.
  const std::string reply = exchange(ip, CGMINER_PORT, core::json::write_compact(core::json::Value(request)), true);
  auto payload = json(reply);
  success(payload);
  return payload;
}

core::json::Object ReadOnlyMinerTransport::nano_info(std::string_view ip_text) const {
  const std::string ip = local_ipv4(ip_text);
  // Connection: close makes the device end the stream, which is how exchange knows the reply is
  // complete.
  const std::string request =
      "GET /api/system/info HTTP/1.1\r\nHost: " + ip + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  const std::string raw = exchange(ip, NANO_PORT, request, false);
  const HttpReply reply = parse_http_reply(raw);
  // Redirects and every other non-200 status fall through to the next check.
  if (reply.status == 401 || reply.status == 403) {
    throw LocalMinerError("nano_read_access_requires_device_authorization");
  }
  if (reply.status != 200) throw LocalMinerError("nano_info_unavailable_no_redirect_or_fallback");
  return json(body_of(reply, raw, MAX_BYTES + 1));
}

}  // namespace local_miners
