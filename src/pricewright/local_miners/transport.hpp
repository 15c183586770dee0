#pragma once
// The read-only miner transport: a fixed set of cgminer read commands (TCP
// port 4028) and one HTTP GET of the Nano 3S system-information endpoint
// (port 80), each one bounded exchange with one total deadline (connect, send
// and receive together) and one byte cap. Anything else is refused before a
// socket is opened. Requests carry no user name, password or key.
//
// The dial is a seam: the transport asks its connector for a connected socket
// (default: a non-blocking TCP connect within the deadline, close-on-exec).
// Tests pass a connector that maps private addresses to local fakes.
//
// Threads: a transport holds no connection and no state; one instance may be
// used by several threads at once. No lock is taken.
// Lifetimes: the connector is copied into the transport.
// Throws: LocalMinerError with the codes of local_ipv4 and
// "miner_response_timeout", "miner_response_too_large", "miner_frame_invalid",
// "miner_unreachable_or_timeout", "miner_write_command_forbidden",
// "miner_command_parameter_forbidden", "nano_read_access_requires_device_authorization",
// "nano_info_unavailable_no_redirect_or_fallback", "nano_http_invalid", and
// every code of the strict readers (replies.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/local_miners/basics.hpp"

namespace local_miners {

// An open, connected stream socket, closed when this is destroyed (and
// `on_close` then called, so a test connector can count open connections).
class MinerSocket {
 public:
  MinerSocket() = default;
  explicit MinerSocket(int fd, std::function<void()> on_close = {}) : fd_(fd), on_close_(std::move(on_close)) {}
  ~MinerSocket() { close(); }
  MinerSocket(MinerSocket&& other) noexcept;
  MinerSocket& operator=(MinerSocket&& other) noexcept;
  MinerSocket(const MinerSocket&) = delete;
  MinerSocket& operator=(const MinerSocket&) = delete;

  int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  int fd_ = -1;
  std::function<void()> on_close_;
};

using Deadline = std::chrono::steady_clock::time_point;
// Connects to ip:port (ip already validated) before `deadline`. A failure is
// LocalMinerError "miner_unreachable_or_timeout".
using Connector = std::function<MinerSocket(const std::string& ip, std::uint16_t port, Deadline deadline)>;

// The default connector: IPv4 TCP, close-on-exec, non-blocking connect
// waited for until the deadline (at least 10 ms).
MinerSocket tcp_connect(const std::string& ip, std::uint16_t port, Deadline deadline);

inline constexpr std::uint16_t CGMINER_PORT = 4028;
inline constexpr std::uint16_t NANO_PORT = 80;

class ReadOnlyMinerTransport {
 public:
  // timeout in seconds, clamped to 0.1 .. 1.5 (a NaN counts as the default).
  explicit ReadOnlyMinerTransport(double timeout = 0.8, Connector connector = {});

  double timeout() const noexcept { return timeout_; }

  // One bounded TCP exchange: sends `request`, reads until the peer closes
  // (or, in NUL mode, up to the NUL that ends a cgminer reply) and returns
  // the bytes read (without the NUL).
  std::string exchange(std::string_view ip, std::uint16_t port, std::string_view request, bool nul) const;

  // One cgminer API request: a command of READ_COMMANDS without parameter,
  // or "check" with a read command as parameter. Returns the reply object
  // after its STATUS section passed.
  core::json::Object command(std::string_view ip, std::string_view command,
                             std::optional<std::string_view> parameter = std::nullopt) const;

  // The Nano 3S system-information document (one GET, no redirect followed,
  // no other path or port tried).
  core::json::Object nano_info(std::string_view ip) const;

 private:
  double timeout_;
  Connector connector_;
};

}  // namespace local_miners
