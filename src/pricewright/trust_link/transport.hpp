#pragma once
// The guarded HTTPS transport to the maker's product server.
// Threads: stateless; any number of exchanges may run at once, each on a new
// connection, each bounded by TOTAL_DEADLINE whatever the peer does.
// Throws: TrustLinkError, codes listed at post_server().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/trust_link/canonical.hpp"

namespace trust_link {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 131072;
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
// For connecting and for each wait on the connection.
inline constexpr std::chrono::seconds TIMEOUT{20};
// For the whole exchange, whatever the peer does: callers hold locks across
// exchanges.
inline constexpr std::chrono::seconds TOTAL_DEADLINE{30};

// An open answer: its status, and a read of at most `max_bytes` body bytes.
// Closed (destroyed) after use.
class ServerAnswer {
 public:
  virtual ~ServerAnswer();
  virtual long status() const = 0;
  virtual std::string read(std::size_t max_bytes) = 0;
};

// Sends the prepared request within the time-out and returns the open
// answer. A TrustLinkError thrown from it reaches post_server's caller as it
// is; any other exception counts as "server_unavailable".
using Opener =
    std::function<std::unique_ptr<ServerAnswer>(const core::http::Request& request, std::chrono::seconds timeout)>;

struct PostOptions {
  // Absent: a new default connection per call (no proxy, no redirect, TLS
  // verified against the system store).
  Opener opener;
};

// POSTs `payload` as compact ASCII JSON to PUBLIC_BASE_URL + path and
// returns the answer's JSON object. Verifies no signature: callers pass every
// document to verify_server_signature. TrustLinkError codes:
// "server_path_rejected", "secret_field_rejected", "request_fields_invalid"
// (a text that is not UTF-8, so no JSON body exists), "request_too_large",
// "server_redirect_rejected", "server_unavailable",
// "server_response_too_large", "server_response_invalid".
core::json::Object post_server(std::string_view path, const core::json::Object& payload,
                               const PostOptions& options = {});

// A POST of the compact JSON `body` to `url` with the headers every request to
// the maker's servers carries: JSON both ways, nothing cached, this program's
// User-Agent. Throws nothing of its own.
core::http::Request json_post(std::string url, std::string body);

}  // namespace trust_link
