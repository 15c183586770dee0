#pragma once
// Client of the marketplace REST API v2: request signing, the per-key
// dispatch barrier that orders every request of one API key across threads
// and processes, the answer records, the endpoint methods, and the base
// client's own request path with its in-process request budget.
//
// The gateway (vantrel_customer/provider) derives from MrrApiClient, replaces
// request() and reuses everything else here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/secrets.hpp"

namespace api {

// The marketplace API origin followed by /api/v2: the build setting
// trust_settings::PROVIDER_BASE_URL, read from there.
extern const std::string_view& API_BASE;
inline constexpr int OFFICIAL_REQUEST_LIMIT_PER_MINUTE = 100;  // the marketplace's own limit
inline constexpr int LOCAL_REQUEST_LIMIT_PER_MINUTE = 80;      // what this process admits
inline constexpr double RATE_WINDOW_SECONDS = 60.0;
inline constexpr std::chrono::milliseconds DISPATCH_WAIT{120000};
inline constexpr const char* DISPATCH_MUTEX_PREFIX = "Global\\OrbiskVantrelMRR.";

// Every marketplace failure. code() is a short snake_case text, what() an
// English sentence, status() the HTTP status of the answer that caused it.
class ApiError : public core::CodedError {
 public:
  ApiError(std::string code, const std::string& message, std::optional<int> status = std::nullopt)
      : core::CodedError(std::move(code), message), status_(status) {}
  ~ApiError() override;
  std::optional<int> status() const noexcept { return status_; }

 private:
  std::optional<int> status_;
};

// One successful answer.
struct ApiResponse {
  std::string endpoint;  // as requested, relative to the base URL
  std::string method;    // upper case
  int status = 0;
  double elapsed_ms = 0.0;
  core::json::Value payload;  // the answer's "data" member; null when missing
  std::string raw_body;       // empty where a request path keeps none
  // "server_limit", "server_remaining", "server_reset" (null when absent);
  // empty where a request path keeps none.
  core::json::Object rate_limit;
  bool operator==(const ApiResponse&) const = default;
};

// The per-key dispatch barrier: the process-wide dispatch lock, then the
// machine-wide named mutex of the key's digest (120 s wait). Held for the
// scope's lifetime and released on every way out, on the thread that took
// it. Refusals (ApiError, no status): "dispatch_lock_unavailable" when the
// named mutex cannot be opened, "dispatch_busy" when its wait times out or
// when this thread already holds the barrier (a hook inside a request that
// starts another request would otherwise wait for itself).
class ProviderDispatchBarrier {
 public:
  explicit ProviderDispatchBarrier(std::string_view api_key);
  ~ProviderDispatchBarrier();
  ProviderDispatchBarrier(const ProviderDispatchBarrier&) = delete;
  ProviderDispatchBarrier& operator=(const ProviderDispatchBarrier&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};
using _provider_dispatch_barrier = ProviderDispatchBarrier;

// True while the calling thread holds the dispatch barrier.
bool dispatch_held_by_current_thread() noexcept;
// The named mutex name of a key: the prefix and the SHA-256 hex of the key.
std::string dispatch_mutex_name(std::string_view api_key);

// "x-api-key", "x-api-sign" (HMAC-SHA1 hex of key + nonce + endpoint under the
// secret), "x-api-nonce", in this order.
core::http::Headers _signed_headers(const secrets::Credentials& credentials, std::string_view nonce,
                                    std::string_view endpoint);

// A marketplace flag read leniently: booleans as they are, numbers non-zero,
// texts "1", "on", "yes", "true", "enabled" (trimmed, any case).
bool _boolean_value(const core::json::Value& value);

// ---- in-process request budget (shared by every base client) -----------------

// Blocks until the budget admits one request and records it.
void _acquire_local_budget();
// Seeds a freshly started process with the last minute's usage.
void prime_local_budget(std::int64_t recent_requests, bool recently_limited = false);
// Rate-limit record of lower-cased answer headers.
core::json::Object _rate_limit_headers(const std::map<std::string, std::string>& headers);
// Blocks the budget when the server throttled (limited) or nearly ran out.
void _respect_server_budget(const std::map<std::string, std::string>& headers, bool limited = false);
// Message text of an error body: "message" or "error" text, else a "data"
// text, cut to 500 code points; nullopt otherwise.
std::optional<std::string> _safe_error_message(std::string_view raw);

// ---- the client ------------------------------------------------------------------

using NonceSource = std::function<std::int64_t()>;
using Observer = std::function<void(const core::json::Object&)>;

struct ClientOptions {
  double timeout = 20.0;  // seconds for connecting and for each read
  std::string base_url = std::string(API_BASE);
  Observer observe_request;  // called with every observation event; may be empty
  bool allow_writes = true;
  // Trusted CA file for TLS; empty means the system's trust store.
  std::string ca_file;
};

class MrrApiClient {
 public:
  // Validates the credentials (secrets::SecretStoreError passes through).
  MrrApiClient(const secrets::Credentials& credentials, NonceSource next_nonce, ClientOptions options = {});
  virtual ~MrrApiClient();
  MrrApiClient(const MrrApiClient&) = delete;
  MrrApiClient& operator=(const MrrApiClient&) = delete;

  // One request: method, path relative to the base URL, params sent as a
  // compact JSON object body ("{}" when absent or empty), on GET too.
  virtual ApiResponse request(const std::string& method, const std::string& endpoint,
                              const std::optional<core::json::Object>& params = std::nullopt);
  ApiResponse get(const std::string& endpoint, const std::optional<core::json::Object>& params = std::nullopt);
  ApiResponse post(const std::string& endpoint, const std::optional<core::json::Object>& params = std::nullopt);

  // {"authenticated": true, "user_id": text, "permissions": object}.
  core::json::Object whoami();
  std::string account_identity();
  std::map<std::string, bool> account_currencies();
  core::json::Object pricing();
  ApiResponse algorithm_catalog();
  ApiResponse algo_info(const core::json::Value& currency, const core::json::Value& algorithm);
  ApiResponse own_rigs();
  ApiResponse market_page(const core::json::Value& currency, const core::json::Value& offset,
                          const core::json::Value& count, const core::json::Value& algorithm,
                          const core::json::Value& include_offline = core::json::Value(true),
                          const core::json::Value& include_rented = core::json::Value(true));
  ApiResponse rigs_by_id(const std::vector<core::json::Value>& rig_ids);
  // rig_id absent or null: the rentals of every rig.
  ApiResponse rentals(const core::json::Value& history, const core::json::Value& start = core::json::Value(0),
                      const core::json::Value& limit = core::json::Value(100),
                      const std::optional<core::json::Value>& rig_id = std::nullopt);
  ApiResponse rig_groups();
  ApiResponse rig_group(const core::json::Value& group_id);
  ApiResponse update_rigs(const core::json::Array& rigs);

  const secrets::Credentials& credentials() const noexcept { return credentials_; }
  const NonceSource& next_nonce() const noexcept { return next_nonce_; }
  double timeout() const noexcept { return options_.timeout; }
  const std::string& base_url() const noexcept { return options_.base_url; }
  bool allow_writes() const noexcept { return options_.allow_writes; }

  // Called inside the barrier right before a POST to /rig/batch is signed; an
  // error it raises stops the request unsent. Set or clear between requests.
  std::function<void()> before_price_write;

 protected:
  // Takes the client's request lock. Refuses with "dispatch_busy" when the
  // calling thread already holds the dispatch barrier, since the lock is not
  // re-entrant and a request from inside a hook would wait for itself.
  std::unique_lock<std::mutex> _acquire_request_lock();
  void _observe(const std::string& method, const std::string& endpoint, std::optional<int> status,
                double elapsed_ms, const std::string& outcome, const std::map<std::string, std::string>& headers);

  secrets::Credentials credentials_;
  NonceSource next_nonce_;
  ClientOptions options_;
  std::mutex _request_lock;
  double _last_request_at = 0.0;  // monotonic seconds at the end of the last exchange
};

// Test seams, process-wide. Not for production code.
namespace testing {
// The clock (monotonic reading and sleep) of the budget and spacing; nullptr
// restores the system clock.
void set_clock(std::shared_ptr<const core::clock::Clock> clock);
// Empties the in-process budget and lifts any block.
void reset_local_budget();
std::size_t local_budget_entries();
double local_blocked_until();
// Where the named mutexes live and how long the barrier waits for one.
void set_dispatch_barrier(std::filesystem::path folder, std::chrono::milliseconds wait = DISPATCH_WAIT);
}  // namespace testing

}  // namespace api
