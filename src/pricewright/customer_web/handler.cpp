/*
 * Serves the one request of each dashboard connection. handle_connection reads the request line
 * and headers through a Reader, which buffers the socket and enforces both a per-read time-out and
 * a whole-request deadline. GET goes to handle_get (the bootstrap JSON or a listed static file);
 * POST goes to handle_post, which checks host, origin, CSRF token and content type before run_post
 * reads the body and hands it to dispatch. Malformed requests get the layer's own plain-text
 * answer, dashboard answers carry headers_block, and other failures close the connection
 * unanswered.
 */
#define PW_CUSTOMER_WEB_INTERNAL
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "pricewright/customer_web/internal.hpp"
#include "pricewright/customer_web/routes.hpp"

namespace customer_web::internal {

namespace {

using core::json::Object;
using core::json::Value;

// A request with more header lines than this is answered 431.
constexpr std::size_t MAX_HEADERS = 100;
constexpr std::size_t MAX_STATIC_FILE = std::size_t{16} * 1024 * 1024;
constexpr const char* SERVER_NAME = "OrbiskVantrel/0.1.0";

// A read that waited longer than the socket time-out: not a refusal, so a
// POST answers it 500.
class ReadTimeout : public std::runtime_error {
 public:
  ReadTimeout() : std::runtime_error("dashboard request read timed out") {}
};
// The whole-request deadline of the headers or of the body passed: the
// connection is closed unanswered.
class DeadlinePassed : public std::runtime_error {
 public:
  DeadlinePassed() : std::runtime_error("dashboard request deadline passed") {}
};
// The peer closed or the connection failed while reading.
class ReadClosed : public std::runtime_error {
 public:
  ReadClosed() : std::runtime_error("dashboard connection closed") {}
};
// A request the HTTP layer answers itself (400, 414, 431, 501, 505).
struct LayerError {
  int status;
};

using Clock = std::chrono::steady_clock;

// Turns seconds into a steady-clock deadline: 0.5 gives now plus 500 ms.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// buf_ holds received bytes and pos_ the first one not yet consumed; line and exactly share them,
// so body bytes that arrived with the headers are read by exactly.
class Reader {
 public:
  Reader(int fd, double read_timeout, Clock::time_point deadline)
      : fd_(fd), read_timeout_(read_timeout), deadline_(deadline) {}

  // handle_post replaces the header deadline with the body deadline before reading the body.
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // One line with its end ("\n" or "\r\n") removed; nullopt at the end of
  // the stream before any byte. More than `limit` bytes with its end counted
  // as two: `too_long` status.
  std::optional<std::string> line(std::size_t limit, int too_long) {
    std::string out;
    for (;;) {
      const auto nl = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        const std::size_t end = static_cast<std::size_t>(nl - buf_.begin());
        out.append(buf_, pos_, end - pos_);
        pos_ = end + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        // The end counts as two bytes: with limit 8, "abcdef\r\n" passes (6 + 2) and a seven-byte
        // line is refused.
        if (out.size() + 2 > limit) throw LayerError{too_long};
        return out;
      }
      out.append(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      // Unfinished: its "\n" (at least) is still to come.
      if (out.size() + 1 > limit) throw LayerError{too_long};
      if (!fill()) {
        // nullopt only when the stream ended before any byte of this line; a partial line then cut
        // off is ReadClosed.
        if (out.empty()) return std::nullopt;
        throw ReadClosed();
      }
    }
  }

  // Up to n bytes: fewer only when the peer closed first.
  std::string exactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      // Refills only when the buffer is used up; at the end of the stream the shorter text is
      // returned.
      if (pos_ == buf_.size() && !fill()) break;
      const std::size_t take = std::min(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    return out;
  }

 private:
  // False at the end of the stream; ReadTimeout when one read waits longer
  // than the socket time-out, DeadlinePassed once the request's deadline is
  // reached, whichever comes first.
  bool fill() {
    // The buffer is emptied only when fully consumed, so unread bytes stay ahead of the new chunk.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[8192];
    for (;;) {
      const double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
      if (left <= 0) throw DeadlinePassed();
      // Waits for whichever comes first: with a 10 s time-out and 3 s to the deadline it waits 3
      // s, and a wait with no data then is DeadlinePassed.
      const bool deadline_first = left < read_timeout_;
      const double wait = std::max(0.0, deadline_first ? left : read_timeout_);
      pollfd p{fd_, POLLIN, 0};
      // Rounded up to whole milliseconds so a wait of 0.0004 s becomes 1 ms instead of a zero-time
      // poll.
      const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000.0)));
      if (ready < 0) {
        // An interrupted poll retries, recomputing what is left of the deadline.
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) {
        if (deadline_first) throw DeadlinePassed();
        throw ReadTimeout();
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      // A socket receive time-out is treated like the poll expiring.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw ReadTimeout();
      return false;
    }
  }

  int fd_;
  double read_timeout_;
  Clock::time_point deadline_;
  std::string buf_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any letter case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return core::text::ascii_lower(a) == core::text::ascii_lower(b);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// The HTTP/1.0 status line with Server and Date, shared by dashboard answers and the layer's own.
std::string status_block(int status) {
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Server: ";
  out += SERVER_NAME;
  out += "\r\nDate: " + http_date() + "\r\n";
  return out;
}

// The dashboard's header block.
std::string headers_block(int status, std::string_view content_type, std::size_t length) {
  std::string out = status_block(status);
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "X-Frame-Options: DENY\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Cross-Origin-Resource-Policy: same-origin\r\n";
  out += "Content-Security-Policy: ";
  out += CONTENT_SECURITY_POLICY;
  out += "\r\n\r\n";
  return out;
}

// The HTTP layer's own short answer, outside the dashboard's header block.
void send_layer_error(int fd, int status) {
  // The body is the status and reason, e.g. "431 Request Header Fields Too Large", without the
  // dashboard's security headers.
  const std::string body = std::to_string(status) + " " + reason(status) + "\n";
  std::string out = status_block(status);
  out +=
      "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  send_all(fd, out);
}

// The JSON text of an answer, made whole before anything is sent: a value
// that has no JSON form (NaN, infinities) is refused here.
std::string answer_text(const Value& v) {
  // Checked before any byte is sent, so in handle_post the refusal is caught and becomes a whole
  // 500 answer.
  if (core::json::has_nonfinite(v)) throw core::ValueError("Out of range float values are not JSON compliant");
  return core::json::write_compact(v);
}

void send_json(int fd, int status, const Object& body) {
  const std::string text = answer_text(Value(body));
  send_all(fd, headers_block(status, "application/json; charset=utf-8", text.size()) + text);
}

void send_error_only(int fd, int status, const char* code) { send_json(fd, status, Object{{"error", code}}); }

// Content-Length as a base-10 integer (surrounding blanks allowed); -1 when
// missing. Not an integer: a value error; too many digits for any body size:
// a size refusal.
long long content_length(const Request& req) {
  // Examples: " +0012 " gives 12; "-5" gives -5, which run_post refuses; "abc" or "" is a value
  // error.
  const std::optional<std::string> raw = req.header("Content-Length");
  if (!raw) return -1;
  std::string_view s = *raw;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw core::ValueError("content_length_not_an_integer");
  }
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 12) return negative ? -1 : static_cast<long long>(MAX_BODY) + 1;
  const long long n = std::stoll(std::string(s));
  return negative ? -n : n;
}

bool same_host(const CustomerHTTPServer& server, const Request& req) {
  const std::optional<std::string> host = req.header("Host");
  return host && *host == "127.0.0.1:" + std::to_string(server.port());
}

void handle_get(const std::shared_ptr<CustomerHTTPServer>& server, int fd, const Request& req) {
  if (!same_host(*server, req)) {
    send_error_only(fd, 403, "origin_forbidden");
    return;
  }
  // The query is dropped first, so "/api/bootstrap?x=1" matches the bootstrap route.
  const std::string path = target_path(req.target);
  if (path == "/api/bootstrap") {
    Object body;
    body.set("csrf", server->csrf());
    body.set("view", Value(server->steward_core()->view()));
    send_json(fd, 200, body);
    return;
  }
  for (const StaticFile& file : FILES) {
    if (path == file.request_path) {
      // Read from disk on every request; a failed read throws and handle_connection closes the
      // connection unanswered.
      const std::string bytes = core::files::read_file(server->static_dir() / file.file_name, MAX_STATIC_FILE);
      send_all(fd, headers_block(200, file.content_type, bytes.size()) + bytes);
      return;
    }
  }
  send_error_only(fd, 404, "not_found");
}

Value run_post(const std::shared_ptr<CustomerHTTPServer>& server, Reader& reader, const Request& req) {
  const long long length = content_length(req);
  // A missing, negative or oversize Content-Length is refused before any body byte is read.
  if (length < 0 || length > static_cast<long long>(MAX_BODY)) throw core::ValueError("request_size_invalid");
  // The body deadline counts from now, not from the start of the headers.
  reader.set_deadline(after(server->body_deadline()));
  // A body cut short by the peer is passed on as read.
  const std::string body = reader.exactly(static_cast<std::size_t>(length));
  core::json::ReadOptions options;
  // Duplicate keys are accepted.
  options.reject_duplicate_keys = false;
  Value parsed = core::json::parse(body, options);
  if (!parsed.is_object()) throw core::ValueError("request_invalid");
  return dispatch(*server->steward_core(), req.target, parsed.as_object());
}

void handle_post(const std::shared_ptr<CustomerHTTPServer>& server, int fd, Reader& reader, const Request& req) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  const std::optional<std::string> content_type = req.header("Content-Type");
  const std::string type = content_type ? content_type->substr(0, content_type->find(';')) : std::string();
  const std::optional<std::string> csrf = req.header(CSRF_HEADER);
  // All five checks must hold: Origin must equal the exact origin (a missing header fails), the
  // token must match the server's CSRF secret, and the media type before any ";" must be exactly
  // "application/json".
  const bool allowed = same_host(*server, req) && req.header("Origin") == origin && csrf &&
                       same_secret(*csrf, server->csrf()) && type == "application/json";
  if (!allowed) {
    send_error_only(fd, 403, "origin_or_session_forbidden");
    return;
  }
  Object answer;
  int status = 200;
  try {
    Value result = run_post(server, reader, req);
    answer.set("ok", true);
    answer.set("result", std::move(result));
    // The answer text is made whole before sending, so a value with no JSON form becomes a 500
    // answer instead of a partial one.
    const std::string text = answer_text(Value(answer));
    send_all(fd, headers_block(200, "application/json; charset=utf-8", text.size()) + text);
    return;
  } catch (const DeadlinePassed&) {
    // Rethrown to handle_connection, which closes the connection without an answer.
    throw;  // closed unanswered
  } catch (const core::Refusal& e) {
    status = 400;
    // The refusal's code goes through answer_code, so overlong or non-ASCII codes become
    // "request_failed".
    answer = Object{{"ok", false}, {"error", answer_code(e.code())}};
  } catch (...) {
    status = 500;
    answer = Object{{"ok", false}, {"error", "service_unavailable"}};
  }
  send_json(fd, status, answer);
}

// The request line and headers; together at most MAX_HEADER_BLOCK bytes
// through the blank line that ends them (line ends counted as two), so
// unfinished requests hold little memory.
Request read_head(Reader& reader, bool& idle) {
  Request req;
  const std::optional<std::string> first = reader.line(MAX_HEADER_BLOCK, 414);
  // A stream that ends at once or a blank first line counts as idle: nothing is answered.
  if (!first || first->empty()) {
    idle = true;
    return req;
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::string& line = *first;
  // Words are split on runs of spaces and tabs; exactly three are required.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() != 3) throw LayerError{400};
  const std::string& version = words[2];
  // The version must have the form HTTP/d.d: "HTTP/1.1" and "HTTP/1.0" pass, "HTTP/0.9" is 400 and
  // "HTTP/2.0" is 505.
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !core::text::is_ascii_digit(version[5]) ||
      version[6] != '.' || !core::text::is_ascii_digit(version[7])) {
    throw LayerError{400};
  }
  if (version[5] != '1') throw LayerError{version[5] == '0' ? 400 : 505};
  req.method = words[0];
  req.target = words[1];
  // Bytes used so far, line ends counted as two, against the whole-block budget.
  std::size_t used = first->size() + 2;
  for (;;) {
    // Two bytes must remain for the blank line that ends the headers.
    if (used + 2 > MAX_HEADER_BLOCK) throw LayerError{431};  // no room left for the blank line
    const std::optional<std::string> h = reader.line(MAX_HEADER_BLOCK - used, 431);
    if (!h) throw ReadClosed();
    if (h->empty()) break;
    used += h->size() + 2;
    if (req.headers.size() >= MAX_HEADERS) throw LayerError{431};
    const std::size_t colon = h->find(':');
    // Lines starting with a blank (continuations) and lines with an empty or missing name are
    // refused.
    if (colon == 0 || colon == std::string::npos || (*h)[0] == ' ' || (*h)[0] == '\t') throw LayerError{400};
    std::string name = h->substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) throw LayerError{400};
    std::size_t v = colon + 1;
    while (v < h->size() && ((*h)[v] == ' ' || (*h)[v] == '\t')) ++v;
    req.headers.emplace_back(std::move(name), h->substr(v));
  }
  return req;
}

}  // namespace

void handle_connection(const std::shared_ptr<CustomerHTTPServer>& server, int fd) noexcept {
  try {
    // The header deadline starts when handling of the connection starts.
    Reader reader(fd, server->socket_timeout(), after(server->header_deadline()));
    Request req;
    try {
      bool idle = false;
      req = read_head(reader, idle);
      if (idle) return;
    } catch (const LayerError& e) {
      send_layer_error(fd, e.status);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (req.method == "GET") {
      handle_get(server, fd, req);
    } else if (req.method == "POST") {
      handle_post(server, fd, reader, req);
    } else {
      send_layer_error(fd, 501);
    }
    ::shutdown(fd, SHUT_WR);
  } catch (...) {
    // Abandoned: an idle or broken connection, a failed view or static
    // read. The connection closes without an answer and nothing is logged.
  }
}

std::string target_path(std::string_view target) {
  std::string_view s = target;
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (const std::size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  const std::size_t colon = s.find(':');
  // A target starting with "/" never has a scheme, so "/a:b" is kept whole.
  if (colon != std::string_view::npos && colon > 0 && core::text::is_ascii_alpha(s[0])) {
    const bool scheme = std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return core::text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) s = s.substr(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    const std::size_t slash = s.find('/', 2);
    // "//host" with no path becomes empty, which matches no route.
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  return std::string(s);
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // ORs every byte difference without stopping early, so the time depends only on the length.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string answer_code(const std::string& code) {
  if (code.size() > 100 || !core::text::is_ascii(code)) return "request_failed";
  return code;
}

bool send_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; partial sends continue
    // from where they stopped.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  // The buffer fits the 29-character form with room to spare.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace customer_web::internal
