#pragma once
// The one outbound HTTP client of the program (libcurl underneath). Every
// call states its policy explicitly: proxies, redirects, time-outs, body cap,
// whether an error status's body is read, and the TLS trust. A new easy handle
// is made for every call; nothing is shared or reused between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::http {

// Header lines in order; names keep the case they were given or received in.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

enum class FailureKind {
  connect,    // name lookup or TCP connection failed
  timeout,    // connect time-out, idle time-out or total deadline passed
  tls,        // handshake, certificate or host-name verification failed
  too_large,  // more than Policy::max_body bytes of a success body arrived
  redirect,   // a redirect that the policy refuses (or a bad/too long chain)
  protocol,   // the peer did not speak HTTP/1.1 properly
  other,      // anything else (send/receive errors, local failures)
};

// Stable lower-case name of a kind ("connect", "timeout", ...).
const char* failure_kind_name(FailureKind kind) noexcept;

// A request that produced no usable answer. The message names the kind and
// libcurl's generic text only: never the URL, a header or the body, since
// secrets travel in all three.
class HttpError : public std::runtime_error {
 public:
  HttpError(FailureKind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  ~HttpError() override;
  FailureKind kind() const noexcept { return kind_; }
  // The redirect's status when a refused redirect ended the call; 0 for
  // every other failure.
  long status() const noexcept { return status_; }

 private:
  FailureKind kind_;
  long status_;
};

struct Request {
  std::string method = "GET";  // sent as given (GET, POST, PUT, DELETE, ...)
  std::string url;             // absolute http(s) URL
  // Exactly these headers are sent, in this order and spelling, besides the
  // ones HTTP/1.1 itself needs (Host, and Content-Length when a body is
  // given). libcurl's own Accept, Expect and form Content-Type are
  // suppressed. An empty value sends the header with an empty value.
  Headers headers;
  // Sent whenever present, on GET too. Absent: no body, no Content-Length.
  std::optional<std::string> body;
};

enum class ProxyMode { ignore, environment };
enum class RedirectMode {
  // A 301, 302, 303, 307 or 308 whose Location is relative or of the http,
  // https or ftp scheme ends the call as FailureKind::redirect; exactly one
  // request. Any other 3xx (no Location, another scheme) is an ordinary answer.
  refuse,
  // Followed by libcurl, only to https URLs, at most max_redirects hops. The
  // request's headers go to every hop, whatever its host: never use this
  // for requests that carry secrets.
  follow_https,
};
enum class LongBodyMode {
  fail,  // byte max_body + 1 of a success body ends the call as FailureKind::too_large
  cut,   // the answer is returned with its first max_body bytes (body_truncated), the rest unread
};
enum class ErrorBodyMode {
  skip,  // a status outside 200-299: stop at the headers, body left unread
  read,  // read it, silently cut at max_error_body bytes
};

struct Policy {
  ProxyMode proxy = ProxyMode::ignore;
  RedirectMode redirects = RedirectMode::refuse;
  long max_redirects = 5;
  std::chrono::milliseconds connect_timeout{10000};  // TCP + TLS handshake
  std::chrono::milliseconds idle_timeout{15000};     // no byte moved for this long (checked about once a second)
  std::chrono::milliseconds total_timeout{60000};    // the whole exchange, whatever the peer does
  // Largest accepted body of a 2xx answer; what byte max_body + 1 does is
  // long_body's choice (nothing past it is read either way).
  std::size_t max_body = 1048576;
  LongBodyMode long_body = LongBodyMode::fail;
  ErrorBodyMode error_body = ErrorBodyMode::skip;
  std::size_t max_error_body = 1048576;  // only for ErrorBodyMode::read
  // When set, only this status counts as success; any other final status is
  // handled like an error status (its body skipped or read by error_body), so
  // a caller that refuses e.g. a 201 never reads a large body it will drop.
  std::optional<long> only_success_status;
  // Empty: the system trust store. Otherwise the only trusted CA file (PEM).
  std::string ca_file;
  // Plain http:// is refused unless allowed (loopback fakes). Redirects are
  // https-only regardless.
  bool allow_plain_http = false;
};

struct Response {
  long status = 0;
  Headers headers;              // of the final answer, in order, as received
  std::string body;             // empty when the body was not read
  bool body_read = true;        // false when an error status's body was skipped
  bool body_truncated = false;  // cut at max_error_body (ErrorBodyMode::read) or max_body (LongBodyMode::cut)
  std::string effective_url;    // after followed redirects

  // Case-insensitive lookup; of repeated headers the last one wins.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Exact-spelling lookup (some callers must not match "retry-after" for
  // "Retry-After"); of repeated headers the last one wins.
  [[nodiscard]] std::optional<std::string> header_exact(std::string_view name) const;
};

// Sends one request. Throws HttpError for every failure that left no
// answer (see FailureKind), core::ValueError for a malformed request (a
// header with a line break, an empty method or URL, a disallowed scheme)
// before any I/O. Any status is returned as a Response: judging it is the
// caller's business.
Response send(const Request& request, const Policy& policy);

inline constexpr std::int64_t kRetryAfterMaxSeconds = 3600;

// Retry-After in its delta-seconds form: one or more ASCII digits (no sign,
// no blanks, no fraction), any length (saturating), clamped to at most
// kRetryAfterMaxSeconds. Anything else: nullopt (callers apply their own
// default).
[[nodiscard]] std::optional<std::int64_t> parse_retry_after(std::string_view text);

// Retry-After in either form: delta-seconds as above, or an HTTP date, which
// gives the seconds from now_unix until then (0 for a past date), clamped to
// at most kRetryAfterMaxSeconds. Neither: nullopt.
[[nodiscard]] std::optional<std::int64_t> parse_retry_after_or_date(std::string_view text, std::int64_t now_unix);

}  // namespace core::http
