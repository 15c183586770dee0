#include "core/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace core::http {

HttpError::~HttpError() = default;

const char* failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::connect:
      return "connect";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::tls:
      return "tls";
    case FailureKind::too_large:
      return "too_large";
    case FailureKind::redirect:
      return "redirect";
    case FailureKind::protocol:
      return "protocol";
    case FailureKind::other:
      return "other";
  }
  return "other";
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpError(FailureKind::other, "HTTP client could not be initialised");
    }
  });
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location that names a target a browser-like client would go to: a
// relative reference, or an absolute one of the http, https or ftp scheme
// (compared without case). Another scheme ("javascript:", "file:") names no
// redirect, so its 3xx is an ordinary answer.
bool is_redirect_target(std::string_view location) {
  const std::size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  if (!text::is_ascii_alpha(location[0])) return true;
  for (char c : location.substr(0, colon)) {
    if (!(text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.')) return true;  // no scheme: relative
  }
  const std::string_view scheme = location.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https") || iequals(scheme, "ftp");
}

// State shared with the callbacks of one transfer.
struct Transfer {
  const Policy* policy = nullptr;
  Response response;
  long status = 0;               // of the header block being read
  bool have_location = false;    // of the header block being read
  bool location_seen = false;    // of the header block being read
  bool redirect_target = false;  // its first Location names a redirect target
  bool is_error = false;         // final answer with a status outside 2xx
  bool stopped_for_error = false;
  bool stopped_for_redirect = false;
  bool stopped_too_large = false;
  bool idle_expired = false;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_progress;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (istarts_with(line, "HTTP/")) {
    // A new header block (after 1xx or a followed redirect): only the final
    // answer's headers and body are kept.
    t->response.headers.clear();
    t->response.body.clear();
    t->have_location = false;
    t->location_seen = false;
    t->redirect_target = false;
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      std::size_t i = sp + 1;
      int digits = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
        code = code * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      t->status = code;
    }
    return n;
  }
  std::string_view stripped = trim(line);
  if (stripped.empty()) {
    // End of a header block.
    const long status = t->status;
    if (status >= 100 && status < 200) return n;
    const Policy& p = *t->policy;
    if (is_redirect_status(status) && p.redirects == RedirectMode::refuse && t->redirect_target) {
      t->stopped_for_redirect = true;
      return 0;  // abort: nothing of the redirect's body is read, nothing followed
    }
    if (is_redirect_status(status) && p.redirects == RedirectMode::follow_https && t->have_location) {
      return n;  // libcurl follows it (https only) and ignores its body
    }
    const bool success = p.only_success_status ? status == *p.only_success_status : (status >= 200 && status <= 299);
    if (!success) {
      t->is_error = true;
      if (p.error_body == ErrorBodyMode::skip) {
        t->stopped_for_error = true;
        return 0;
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continue the previous value.
    if (!t->response.headers.empty()) {
      auto& value = t->response.headers.back().second;
      value += ' ';
      value += stripped;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "Location")) {
    // Of repeated Location headers the first one names the target.
    if (!t->location_seen) t->redirect_target = !value.empty() && is_redirect_target(value);
    t->location_seen = true;
    if (!value.empty()) t->have_location = true;
  }
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const Policy& p = *t->policy;
  std::string& body = t->response.body;
  if (t->is_error) {
    // ErrorBodyMode::read: keep up to the cap, then stop quietly.
    const std::size_t room = p.max_error_body - std::min(p.max_error_body, body.size());
    if (n > room) {
      body.append(data, room);
      t->response.body_truncated = true;
      return 0;
    }
    body.append(data, n);
    return n;
  }
  const std::size_t room = p.max_body - std::min(p.max_body, body.size());
  if (n > room) {
    if (p.long_body == LongBodyMode::cut) {
      body.append(data, room);
      t->response.body_truncated = true;
      return 0;
    }
    t->stopped_too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow;
  if (moved != t->last_bytes) {
    t->last_bytes = moved;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress >= t->policy->idle_timeout) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

// libcurl opens its sockets without close-on-exec; a child process started
// by another thread meanwhile would inherit the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return true;
}

FailureKind classify(CURLcode code, const Transfer& t) {
  if (t.idle_expired) return FailureKind::timeout;
  if (t.stopped_too_large) return FailureKind::too_large;
  if (t.stopped_for_redirect) return FailureKind::redirect;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return FailureKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme was checked before sending, so this is a
      // redirect to a scheme the policy refuses.
      return FailureKind::redirect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return FailureKind::protocol;
    default:
      return FailureKind::other;
  }
}

[[noreturn]] void fail(FailureKind kind, CURLcode code, long status = 0) {
  // libcurl's generic text only: its error buffer may name the URL.
  std::string message = "HTTP request failed: ";
  message += failure_kind_name(kind);
  message += " (";
  message += curl_easy_strerror(code);
  message += ")";
  throw HttpError(kind, message, status);
}

template <typename T>
void set(CURL* c, CURLoption option, T value) {
  if (curl_easy_setopt(c, option, value) != CURLE_OK) {
    throw HttpError(FailureKind::other, "HTTP request failed: other (option not supported)");
  }
}

long to_ms(std::chrono::milliseconds d) {
  const auto v = d.count();
  if (v <= 0) return 1;
  if (v > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(v);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) found = v;
  }
  return found;
}

std::optional<std::string> Response::header_exact(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) found = v;
  }
  return found;
}

namespace {

void check_request(const Request& request, const Policy& policy) {
  if (!valid_method(request.method)) throw ValueError("HTTP method is malformed");
  if (request.url.empty() || has_line_break(request.url)) throw ValueError("HTTP URL is malformed");
  const bool https = istarts_with(request.url, "https://");
  const bool plain = istarts_with(request.url, "http://");
  if (!https && !(plain && policy.allow_plain_http)) throw ValueError("HTTP URL scheme is not allowed");
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) throw ValueError("HTTP header name is malformed");
    if (has_line_break(value)) throw ValueError("HTTP header value contains a line break: " + name);
  }
}

// Header list: exactly the caller's, plus blanks that switch off libcurl's
// own Accept, Expect and form Content-Type.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& request) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw HttpError(FailureKind::other, "HTTP request failed: other (out of memory)");
    (void)list.release();  // its nodes now hang off next
    list.reset(next);
  };
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Accept")) has_accept = true;
    if (iequals(name, "Expect")) has_expect = true;
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) append("Accept:");
  if (!has_expect) append("Expect:");
  if (!has_content_type && request.body) append("Content-Type:");
  return list;
}

void set_request(CURL* c, const Request& request, const Policy& policy, curl_slist* headers) {
  set(c, CURLOPT_URL, request.url.c_str());
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(c, CURLOPT_PROTOCOLS_STR, policy.allow_plain_http ? "http,https" : "https");
  set(c, CURLOPT_HTTPHEADER, headers);
  // GET without a body and POST with one are libcurl's own requests; naming
  // them as a custom method would keep that method on a followed 301/302/303
  // while the body is dropped (a "POST" with no body).
  const bool plain_get = request.method == "GET" && !request.body;
  const bool plain_post = request.method == "POST" && request.body;
  if (!plain_get && !plain_post) set(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") set(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(c, CURLOPT_POSTFIELDS, request.body->data());
  }
}

void set_policy(CURL* c, const Policy& policy) {
  if (policy.proxy == ProxyMode::ignore) {
    set(c, CURLOPT_PROXY, "");
    set(c, CURLOPT_NOPROXY, "*");
  }
  if (policy.redirects == RedirectMode::follow_https) {
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, std::max(0L, policy.max_redirects));
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    set(c, CURLOPT_FOLLOWLOCATION, 0L);
  }

  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!policy.ca_file.empty()) {
    // The injected CA is the only trust: no system folder besides it.
    set(c, CURLOPT_CAINFO, policy.ca_file.c_str());
    set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  set(c, CURLOPT_CONNECTTIMEOUT_MS, to_ms(policy.connect_timeout));
  set(c, CURLOPT_TIMEOUT_MS, to_ms(policy.total_timeout));
}

void set_transfer(CURL* c, Transfer& t) {
  set(c, CURLOPT_NOPROGRESS, 0L);
  set(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(c, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(c, CURLOPT_HEADERFUNCTION, &on_header);
  set(c, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(c, CURLOPT_WRITEFUNCTION, &on_body);
  set(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  // Keep the connection out of any cache: this handle is used once.
  set(c, CURLOPT_FORBID_REUSE, 1L);
  set(c, CURLOPT_FRESH_CONNECT, 1L);
}

// The response of a finished transfer, or the failure it ended in.
Response outcome(CURL* c, CURLcode code, Transfer& t, const Policy& policy) {
  if (code != CURLE_OK) {
    const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && (t.stopped_for_error || t.response.body_truncated);
    if (!stopped_on_purpose) {
      const FailureKind kind = classify(code, t);
      // A refused redirect was an answer: its status goes with the failure.
      fail(kind, code, kind == FailureKind::redirect && t.stopped_for_redirect ? t.status : 0);
    }
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) status = t.status;
  if (policy.redirects == RedirectMode::follow_https && is_redirect_status(status) && t.have_location) {
    // libcurl stopped following (for instance a Location it could not use).
    fail(FailureKind::redirect, CURLE_TOO_MANY_REDIRECTS);
  }

  Response response = std::move(t.response);
  response.status = status;
  if (t.stopped_for_error) {
    response.body.clear();
    response.body_read = false;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  }
  return response;
}

}  // namespace

Response send(const Request& request, const Policy& policy) {
  check_request(request, policy);
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError(FailureKind::other, "HTTP request failed: other (no handle)");
  CURL* c = handle.get();
  const std::unique_ptr<curl_slist, SlistDeleter> list = header_list(request);

  Transfer t;
  t.policy = &policy;
  set_request(c, request, policy, list.get());
  set_policy(c, policy);
  set_transfer(c, t);
  t.last_progress = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(c);
  return outcome(c, code, t, policy);
}

std::optional<std::int64_t> parse_retry_after(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Saturate: anything past the clamp is the clamp.
    if (value < kRetryAfterMaxSeconds) value = value * 10 + (ch - '0');
  }
  return std::min(value, kRetryAfterMaxSeconds);
}

std::optional<std::int64_t> parse_retry_after_or_date(std::string_view text, std::int64_t now_unix) {
  if (auto seconds = parse_retry_after(text)) return seconds;
  std::string_view t = trim(text);
  if (t.empty() || t.size() > 64) return std::nullopt;
  // An HTTP date always names a weekday and a month, so it holds letters;
  // requiring one keeps stray numbers ("1.5", "-3") out of curl's lenient parser.
  bool letter = false;
  for (char ch : t) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 32 || u >= 127) return std::nullopt;
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) letter = true;
  }
  if (!letter) return std::nullopt;
  const std::string copy(t);
  const time_t when = curl_getdate(copy.c_str(), nullptr);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  const std::int64_t delta = static_cast<std::int64_t>(when) - now_unix;
  if (delta <= 0) return 0;
  return std::min(delta, kRetryAfterMaxSeconds);
}

}  // namespace core::http
