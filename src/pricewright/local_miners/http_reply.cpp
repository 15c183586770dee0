// A small HTTP/1.x response reader over the raw bytes of one exchange: the
// Nano endpoint is read with one request and no client library, so no
// redirect, retry or other road can ever be taken behind our back.
#define PW_LOCAL_MINERS_INTERNAL
#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "pricewright/local_miners/basics.hpp"
#include "pricewright/local_miners/internal.hpp"

namespace local_miners {

namespace {

// Each line may hold at most kMaxLine bytes before its CRLF, and a head may hold at most
// kMaxHeaders field lines; the chunked trailer loop in body_of reuses the same header bound.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxHeaders = 100;

// Every parse failure throws the same code, so callers cannot tell which rule was broken.
[[noreturn]] void invalid() { throw LocalMinerError("nano_http_invalid"); }

// Only these token characters may appear in a header name; anything else makes parse_http_reply
// throw, including a space or a tab.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control characters are those below 0x20 plus DEL; tab is exempt because header values and reason
// phrases may contain it.
bool is_ctl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next CRLF-terminated line from `at`; nullopt when the data ends first.
std::optional<std::string_view> next_line(std::string_view raw, std::size_t& at) {
  // With no CRLF left, an unfinished tail longer than kMaxLine throws at once; a shorter tail
  // returns nullopt and lets the caller decide.
  const auto end = raw.find("\r\n", at);
  if (end == std::string_view::npos) {
    if (raw.size() - at > kMaxLine) invalid();
    return std::nullopt;
  }
  if (end - at > kMaxLine) invalid();
  const auto line = raw.substr(at, end - at);
  // A bare CR or LF inside a line is refused, so only CRLF can end a line.
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) invalid();
  at = end + 2;
  return line;
}

// Accepts only digits, with no sign or whitespace, and max_len bounds the result: 18 decimal or 15
// hex digits stay below 2^64. For example, "1a" in base 16 gives 26.
std::optional<std::size_t> parse_digits(std::string_view s, int base, std::size_t max_len) {
  if (s.empty() || s.size() > max_len) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return v;
}

}  // namespace

HttpReply parse_http_reply(std::string_view raw) {
  std::size_t at = 0;
  const auto status_line = next_line(raw, at);
  if (!status_line) invalid();
  // "HTTP/1.x" SP 3DIGIT [ SP reason-phrase ]
  const std::string_view s = *status_line;
  // Twelve characters is the shortest valid status line, such as "HTTP/1.1 200".
  if (s.size() < 12 || (s.substr(0, 9) != "HTTP/1.1 " && s.substr(0, 9) != "HTTP/1.0 ")) invalid();
  const auto code = parse_digits(s.substr(9, 3), 10, 3);
  // The three digits may spell 000 to 099, which are not status codes and are refused.
  if (!code || *code < 100) invalid();
  // After the code the line either ends or continues with a space and a reason phrase.
  if (s.size() > 12 && s[12] != ' ') invalid();
  if (std::any_of(s.begin() + 12, s.end(), is_ctl)) invalid();

  HttpReply reply;
  reply.status = static_cast<int>(*code);
  std::optional<std::size_t> length;
  std::optional<std::string> coding;
  for (std::size_t count = 0;; ++count) {
    const auto line = next_line(raw, at);
    if (!line) invalid();  // the head never ended
    if (line->empty()) break;
    // The count is checked only after the blank-line test, so exactly kMaxHeaders field lines are
    // accepted.
    if (count >= kMaxHeaders) invalid();
    const auto colon = line->find(':');
    if (colon == 0 || colon == std::string_view::npos) invalid();
    const auto name = line->substr(0, colon);
    // A folded continuation line starts with a space or tab, which is not a tchar, so such a line
    // fails this check.
    if (!std::all_of(name.begin(), name.end(), is_tchar)) invalid();  // also refuses folded lines
    const auto value = trim_ows(line->substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), is_ctl)) invalid();
    const std::string key = core::text::ascii_lower(name);
    if (key == "content-length") {
      const auto n = parse_digits(value, 10, 18);
      // A repeated Content-Length is allowed only when it repeats the same number.
      if (!n || (length && *length != *n)) invalid();
      length = n;
    } else if (key == "transfer-encoding") {
      // A second Transfer-Encoding header is refused rather than merged with the first.
      if (coding) invalid();
      coding = core::text::ascii_lower(value);
    }
  }
  reply.body_start = at;
  if (coding) {
    // Only plain chunked framing; with a Content-Length beside it the framing
    // would be ambiguous.
    if (*coding != "chunked" || length) invalid();
    reply.framing = HttpReply::Framing::chunked;
  } else if (length) {
    reply.framing = HttpReply::Framing::length;
    reply.content_length = *length;
  }
  // With neither header present, framing stays until_close and the body runs to the end of raw.
  return reply;
}

std::string body_of(const HttpReply& reply, std::string_view raw, std::size_t cap) {
  const std::string_view rest = raw.substr(reply.body_start);
  switch (reply.framing) {
    case HttpReply::Framing::until_close:
      // until_close and length both take what is there up to the limit. A body shorter than its
      // Content-Length is returned as far as it goes.
      return std::string(rest.substr(0, cap));
    case HttpReply::Framing::length:
      return std::string(rest.substr(0, std::min(reply.content_length, cap)));
    case HttpReply::Framing::chunked:
      break;
  }
  std::string body;
  std::size_t at = reply.body_start;
  for (;;) {
    const auto line = next_line(raw, at);
    if (!line) invalid();
    // Chunk extensions after ';' are dropped; only the hex size is read.
    const auto size_text = trim_ows(line->substr(0, line->find(';')));
    const auto size = parse_digits(size_text, 16, 15);
    if (!size) invalid();
    if (*size == 0) break;
    // The whole chunk and its closing CRLF must be present in raw, or the call throws.
    if (raw.size() - at < *size + 2 || raw.substr(at + *size, 2) != "\r\n") invalid();
    // Only as much as cap still allows is kept, but every chunk is still walked so the framing is
    // checked. With cap 10, 8 bytes kept and a 5-byte chunk, 2 bytes are appended.
    body.append(raw.substr(at, std::min(*size, cap - std::min(cap, body.size()))));
    at += *size + 2;
  }
  // Trailer fields, then the empty line that ends the message.
  for (std::size_t count = 0;; ++count) {
    const auto line = next_line(raw, at);
    if (!line || count > kMaxHeaders) invalid();
    if (line->empty()) break;
  }
  return body;
}

}  // namespace local_miners
