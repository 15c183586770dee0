#pragma once
// Internals of customer_web; only the module's own files include this.
#ifndef PW_CUSTOMER_WEB_INTERNAL
#error "customer_web/internal.hpp is private to the customer_web module"
#endif
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/customer_web/server.hpp"

namespace customer_web::internal {

// Serves the one request of an accepted connection (blocking socket `fd`
// with the server's timeouts already set). Never throws; does not close fd.
void handle_connection(const std::shared_ptr<CustomerHTTPServer>& server, int fd) noexcept;

// The path of a request target read as a URL reference: query and fragment
// dropped, scheme and authority of an absolute or "//" target dropped.
std::string target_path(std::string_view target);

// Constant-time comparison of two texts (the length is not hidden).
bool same_secret(std::string_view a, std::string_view b) noexcept;

// The code a refusal is answered with: its code when it is ASCII text of at
// most 100 characters, else "request_failed".
std::string answer_code(const std::string& code);

// Writes the whole buffer (MSG_NOSIGNAL); false on failure or time-out.
bool send_all(int fd, std::string_view data) noexcept;

// RFC 7231 date of now ("Wed, 16 Dec 2026 15:41:42 GMT").
std::string http_date();

}  // namespace customer_web::internal
