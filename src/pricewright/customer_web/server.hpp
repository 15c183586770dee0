#pragma once
// The loopback dashboard server: a small HTTP/1.0 server over POSIX sockets
// on 127.0.0.1 with a port the system chooses. One request per connection,
// each connection served on its own background thread; answers carry the
// dashboard's security headers. GET serves "/api/bootstrap" (the CSRF token
// and the service's view) and the three static files; POST passes the host,
// origin, CSRF and content-type checks before any body byte is read, then the
// route table (routes.hpp).
//
// Threads: serve_forever runs the accept loop on the calling thread;
// shutdown, begin_shutdown, drain_requests and server_close may be called
// from any other thread. One mutex with its condition guards the in-flight
// count and the stopping flag; it is never held while a request is served.
// Only the user the program runs as is served: right after accept, before a
// byte is read or the connection counted, the owner of the client's end is
// looked up (platform/peer_owner.hpp), and another user's connection, or
// one whose owner cannot be found, is closed unanswered, so strangers never
// hold one of the slots. At most MAX_CONNECTIONS connections are served at
// once; further ones, and every connection after begin_shutdown, are closed
// unanswered. Each connection has HEADER_DEADLINE seconds for its request
// line and headers (at most MAX_HEADER_BLOCK bytes together) and then
// BODY_DEADLINE seconds for its body; past either it is closed unanswered.
// Lifetimes: the server is shared by its connection threads, so it lives
// until the last one has ended; the service is shared with the server.
// Throws: bind throws core::FileError when the socket cannot be made;
// serve_forever throws core::FileError when polling or accepting fails for
// a reason other than a passing shortage.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.hpp"
#include "pricewright/customer_web/dashboard_service.hpp"

namespace customer_web {

inline constexpr const char* CSRF_HEADER = "X-Vantrel-CSRF";
inline constexpr std::size_t MAX_BODY = 32768;
inline constexpr double SOCKET_TIMEOUT = 5.0;
inline constexpr int MAX_CONNECTIONS = 64;
inline constexpr double HEADER_DEADLINE = 10.0;
inline constexpr double BODY_DEADLINE = 10.0;
inline constexpr std::size_t MAX_HEADER_BLOCK = 65536;
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

struct StaticFile {
  const char* request_path;
  const char* file_name;
  const char* content_type;
};
inline constexpr StaticFile FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/customer.css", "customer.css", "text/css; charset=utf-8"},
    {"/customer.js", "customer.js", "text/javascript; charset=utf-8"},
};

// The folder "customer_static" beside the running program (from
// /proc/self/exe). core::FileError when the program's path cannot be read.
std::filesystem::path STATIC();

// 32 random bytes as base64url without padding (43 characters).
std::string make_csrf_token();

class CustomerHTTPServer : public std::enable_shared_from_this<CustomerHTTPServer> {
 public:
  struct Settings {
    std::filesystem::path static_dir;  // empty: STATIC()
    int max_connections = MAX_CONNECTIONS;
    double socket_timeout = SOCKET_TIMEOUT;
    double header_deadline = HEADER_DEADLINE;
    double body_deadline = BODY_DEADLINE;
    // The user owning the client's end of an accepted connection (nullopt:
    // not found); empty: platform::accepted_peer_owner. Called on the accept
    // loop's thread; a throw counts as not found.
    std::function<std::optional<uid_t>(int fd)> peer_owner;
  };

  // Binds 127.0.0.1 with port 0 and listens; serves nothing yet.
  static std::shared_ptr<CustomerHTTPServer> bind(std::shared_ptr<DashboardService> service, std::string csrf,
                                                  Settings settings);
  ~CustomerHTTPServer();
  CustomerHTTPServer(const CustomerHTTPServer&) = delete;
  CustomerHTTPServer& operator=(const CustomerHTTPServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::string& csrf() const noexcept { return csrf_; }
  const std::filesystem::path& static_dir() const noexcept { return settings_.static_dir; }
  double socket_timeout() const noexcept { return settings_.socket_timeout; }
  double header_deadline() const noexcept { return settings_.header_deadline; }
  double body_deadline() const noexcept { return settings_.body_deadline; }
  // The service bound by serve.
  const std::shared_ptr<DashboardService>& steward_core() const noexcept { return service_; }

  // The accept loop: returns once shutdown() asked it to (looked for every
  // poll_interval seconds). A shutdown asked before the loop began ends it
  // at its first look.
  void serve_forever(double poll_interval) EXCLUDES(loop_mutex_);
  // Asks the accept loop to end and waits until it has; returns at once when
  // no loop runs.
  void shutdown() EXCLUDES(loop_mutex_);
  // Closes the listening socket (idempotent). Call after the loop ended.
  void server_close() EXCLUDES(close_mutex_);
  // From now on new connections are closed unanswered; accepted ones are
  // served to the end. Never undone.
  void begin_shutdown() EXCLUDES(requests_mutex_);
  // Waits until no connection is in flight or `timeout` seconds (negative:
  // none) passed; true when none is.
  bool drain_requests(double timeout) EXCLUDES(requests_mutex_);
  int active_requests() const EXCLUDES(requests_mutex_);
  bool stopping() const EXCLUDES(requests_mutex_);

 private:
  CustomerHTTPServer(std::shared_ptr<DashboardService> service, std::string csrf, Settings settings);
  void accept_one() EXCLUDES(requests_mutex_);
  bool served_user(int fd) const noexcept;
  void finish_connection() EXCLUDES(requests_mutex_);

  std::shared_ptr<DashboardService> service_;
  std::string csrf_;
  Settings settings_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  uid_t owner_;  // the user the program runs as

  mutable core::Mutex requests_mutex_;
  std::condition_variable_any requests_;
  int active_requests_ GUARDED_BY(requests_mutex_) = 0;
  bool stopping_ GUARDED_BY(requests_mutex_) = false;

  core::Mutex loop_mutex_;
  std::condition_variable_any loop_cv_;
  bool loop_running_ GUARDED_BY(loop_mutex_) = false;
  bool shutdown_request_ GUARDED_BY(loop_mutex_) = false;
  core::Mutex close_mutex_;
};

struct ServeOptions {
  bool open_browser = true;
  std::filesystem::path static_dir;  // empty: STATIC()
  // Opens a URL in the default browser; empty: the desktop's generic opener
  // (xdg-open). Called on a one-shot thread 0.25 s after binding.
  std::function<void(const std::string& url)> open_url;
  int max_connections = MAX_CONNECTIONS;
};

// Builds one bound server for `service` (required) with a fresh CSRF token.
std::shared_ptr<CustomerHTTPServer> serve(std::shared_ptr<DashboardService> service, ServeOptions options = {});

}  // namespace customer_web
