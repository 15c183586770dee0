#pragma once
// The base marketplace client: its request path and the endpoint methods.
//
// Threads and locks: any number of clients and threads may call at once. A
// request takes, in this order, the client's request lock, the per-key
// dispatch barrier (process dispatch lock, then the key's named mutex, see
// dispatch_barrier.hpp), and the in-process budget's lock (briefly); the
// first two are held across the whole HTTP exchange, whose total deadline
// bounds the hold. A request started from inside a hook of a running request
// on the same thread is refused ("dispatch_busy") instead of waiting for
// itself.
// Lifetimes: the nonce source and observer are called during requests and
// must outlive the client; the budget and barrier state are process-wide.
// Throws: ApiError ("dispatch_busy", "dispatch_lock_unavailable",
// "network_error", "http_error", "authentication_failed",
// "response_too_large", "invalid_json", "invalid_schema", "api_rejected",
// "premium_service_unavailable") and core::ValueError for arguments that do
// not have their form.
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
#include "pricewright/api/answers.hpp"
#include "pricewright/api/budget.hpp"
#include "pricewright/api/dispatch_barrier.hpp"
#include "pricewright/api/signing.hpp"
#include "pricewright/secrets.hpp"

namespace api {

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
  std::unique_lock<std::mutex> acquire_request_lock();
  void observe(const std::string& method, const std::string& endpoint, std::optional<int> status, double elapsed_ms,
               const std::string& outcome, const std::map<std::string, std::string>& headers);

  secrets::Credentials credentials_;
  NonceSource next_nonce_;
  ClientOptions options_;
  std::mutex request_lock_;
  double last_request_at_ = 0.0;  // monotonic seconds at the end of the last exchange
};

}  // namespace api
