#define PW_CUSTOMER_WEB_INTERNAL
#include "pricewright/customer_web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/threads.hpp"
#include "platform/peer_owner.hpp"
#include "platform/process.hpp"
#include "pricewright/customer_web/internal.hpp"

namespace customer_web {

namespace {

// Splits seconds into whole seconds and microseconds for the socket timeouts, so 5.25 gives tv_sec
// 5 and tv_usec 250000. A negative value becomes a zero timeval, and for SO_RCVTIMEO and
// SO_SNDTIMEO zero means no timeout at all.
timeval as_timeval(double seconds) {
  timeval tv{};
  if (seconds < 0) seconds = 0;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

[[noreturn]] void fail(const char* step) {
  // errno is copied first because building the message string allocates, and that could overwrite
  // it.
  const int err = errno;
  throw core::FileError(err, std::string("dashboard server: ") + step + ": " + std::strerror(err));
}

}  // namespace

std::filesystem::path STATIC() {
  std::error_code ec;
  // Uses the Linux /proc link to the running executable, so the folder follows wherever the
  // program itself is installed.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw core::FileError(ec.value(), "dashboard static folder: the program's path is unreadable");
  return exe.parent_path() / "customer_static";
}

std::string make_csrf_token() {
  const core::crypto::Bytes raw = core::crypto::random_bytes(32);
  return core::crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

CustomerHTTPServer::CustomerHTTPServer(std::shared_ptr<DashboardService> service, std::string csrf, Settings settings)
    : service_(std::move(service)), csrf_(std::move(csrf)), settings_(std::move(settings)), owner_(::geteuid()) {}

CustomerHTTPServer::~CustomerHTTPServer() { server_close(); }

std::shared_ptr<CustomerHTTPServer> CustomerHTTPServer::bind(std::shared_ptr<DashboardService> service,
                                                             std::string csrf, Settings settings) {
  // The constructor is private, so a server only ever exists inside a shared_ptr; accept_one
  // depends on this for shared_from_this.
  if (settings.static_dir.empty()) settings.static_dir = STATIC();
  std::shared_ptr<CustomerHTTPServer> server(
      new CustomerHTTPServer(std::move(service), std::move(csrf), std::move(settings)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // listen_fd_ is stored before bind or listen can fail, so when fail throws and the shared_ptr
  // drops the server, the destructor's server_close still closes the socket.
  server->listen_fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd, 128) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  // Port 0 asked the kernel for a free port, and getsockname reads back the one it chose.
  server->port_ = ntohs(addr.sin_port);
  return server;
}

void CustomerHTTPServer::serve_forever(double poll_interval) {
  {
    core::MutexLock lock(loop_mutex_);
    loop_running_ = true;
  }
  // LoopEnd's destructor runs on every exit, including a throw from fail. It wakes any shutdown
  // caller and clears shutdown_request_, so a later serve_forever starts fresh.
  struct LoopEnd {
    CustomerHTTPServer* self;
    ~LoopEnd() {
      core::MutexLock lock(self->loop_mutex_);
      self->shutdown_request_ = false;
      self->loop_running_ = false;
      self->loop_cv_.notify_all();
    }
  } end{this};
  // A poll_interval of 0.5 gives 500 ms; a negative one gives 0, a poll that does not wait.
  const int timeout_ms = static_cast<int>(std::lround(std::max(poll_interval, 0.0) * 1000.0));
  for (;;) {
    {
      core::MutexLock lock(loop_mutex_);
      if (shutdown_request_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // When the poll times out (n == 0), the loop only goes round to check shutdown_request_ again.
    if (n > 0) accept_one();
  }
}

void CustomerHTTPServer::accept_one() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that went away before it was taken, or a passing
    // shortage of descriptors or memory: the loop goes on.
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case EPERM:
        return;
      default:
        fail("accept");
    }
  }
  // Before anything is read or counted: another user's connection never
  // reaches the handler and never takes a slot.
  if (!served_user(fd)) {
    ::close(fd);
    return;
  }
  {
    core::MutexLock lock(requests_mutex_);
    // The slot is counted here, before the thread exists, so max_connections also bounds threads
    // that are still starting.
    if (stopping_ || active_requests_ >= settings_.max_connections) {
      ::close(fd);
      return;
    }
    ++active_requests_;
  }
  const timeval tv = as_timeval(settings_.socket_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  try {
    // The thread holds a shared_ptr to the server, so the server outlives every connection. The
    // descriptor is closed before the slot is released, so drain_requests returning true means
    // every connection socket is closed.
    std::thread([self = shared_from_this(), fd] {
      internal::handle_connection(self, fd);
      ::close(fd);
      self->finish_connection();
    }).detach();
  } catch (const std::system_error&) {
    // Thread creation failed, so the slot taken above is handed back here, or the count would
    // never drain.
    finish_connection();
    ::close(fd);
  }
}

bool CustomerHTTPServer::served_user(int fd) const noexcept {
  try {
    const std::optional<uid_t> owner =
        settings_.peer_owner ? settings_.peer_owner(fd) : platform::accepted_peer_owner(fd);
    return owner && *owner == owner_;
  } catch (...) {
    return false;  // unknown owner: a stranger
  }
}

void CustomerHTTPServer::finish_connection() {
  core::MutexLock lock(requests_mutex_);
  // The guard keeps the count from going below zero, and notify_all wakes drain_requests to check
  // the count again.
  if (active_requests_ > 0) --active_requests_;
  requests_.notify_all();
}

void CustomerHTTPServer::shutdown() {
  core::MutexLock lock(loop_mutex_);
  if (!loop_running_) {
    // Asked before the loop began: it ends at its first look.
    shutdown_request_ = true;
    return;
  }
  shutdown_request_ = true;
  // Waits for LoopEnd to clear loop_running_. Calling this from the loop's own thread would wait
  // for itself forever.
  lock.wait(loop_cv_, [&]() REQUIRES(loop_mutex_) { return !loop_running_; });
}

void CustomerHTTPServer::server_close() {
  // close_mutex_ keeps an explicit call and the destructor from closing the same descriptor twice,
  // and setting it to -1 makes repeat calls do nothing.
  core::MutexLock lock(close_mutex_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void CustomerHTTPServer::begin_shutdown() {
  core::MutexLock lock(requests_mutex_);
  stopping_ = true;
}

bool CustomerHTTPServer::drain_requests(double timeout) {
  core::MutexLock lock(requests_mutex_);
  // A negative timeout is clamped to zero, so the count is checked once without waiting.
  const auto wait = std::chrono::duration<double>(std::max(timeout, 0.0));
  return lock.wait_for(requests_, wait, [&]() REQUIRES(requests_mutex_) { return active_requests_ == 0; });
}

int CustomerHTTPServer::active_requests() const {
  core::MutexLock lock(requests_mutex_);
  return active_requests_;
}

bool CustomerHTTPServer::stopping() const {
  core::MutexLock lock(requests_mutex_);
  return stopping_;
}

std::shared_ptr<CustomerHTTPServer> serve(std::shared_ptr<DashboardService> service, ServeOptions options) {
  if (!service) throw core::ValueError("service_required");
  std::string csrf = make_csrf_token();
  // Only static_dir and max_connections come from the options; timeouts, deadlines and peer_owner
  // keep their Settings defaults.
  CustomerHTTPServer::Settings settings;
  settings.static_dir = std::move(options.static_dir);
  settings.max_connections = options.max_connections;
  auto server = CustomerHTTPServer::bind(std::move(service), std::move(csrf), std::move(settings));
  if (options.open_browser) {
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    auto open_url = options.open_url;
    if (!open_url) {
      open_url = [](const std::string& u) { platform::spawn_detached({"xdg-open", u}, /*search_path=*/true); };
    }
    // The 250 ms delay runs on its own thread, so serve returns at once and the caller can start
    // serve_forever before the browser connects.
    core::threads::NamedThread timer("VantrelOpenBrowser", [url, open_url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      open_url(url);
    });
  }
  return server;
}

}  // namespace customer_web

namespace customer_web {
// The service interface's destructor is defined out of line here.
DashboardService::~DashboardService() = default;
}  // namespace customer_web
