#pragma once
// Internals of local_miners, shared by its own files only.
#ifndef PW_LOCAL_MINERS_INTERNAL
#error "local_miners/internal.hpp belongs to local_miners alone"
#endif
#include <cstddef>
#include <string>
#include <string_view>

namespace local_miners {

// Aborts, naming `what` on standard error, once abort_on_system_network ran.
void abort_if_system_network_forbidden(const char* what);

// An HTTP/1.x response read from raw bytes: the status line and headers, and
// how the body is framed. LocalMinerError "nano_http_invalid" for anything
// that is not a well-formed HTTP/1.0 or HTTP/1.1 response head.
struct HttpReply {
  enum class Framing { length, chunked, until_close };
  int status = 0;
  std::size_t body_start = 0;
  Framing framing = Framing::until_close;
  std::size_t content_length = 0;
};
HttpReply parse_http_reply(std::string_view raw);
// The body after the head, at most `cap` bytes: as far as it goes when
// shorter than its Content-Length; "nano_http_invalid" for a broken chunked
// body.
std::string body_of(const HttpReply& reply, std::string_view raw, std::size_t cap);

}  // namespace local_miners
