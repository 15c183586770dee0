#pragma once
// The marketplace gateway: an MrrApiClient whose request() applies a fixed
// endpoint allow-list, the budget and the ledger, a hardened HTTPS transport
// and strict answer checks, plus execute_exact(), the only way a write (one
// rig's price) leaves the process.
//
// Threads and locks: calls may run from any thread at once. A request takes
// the base client's request lock and the per-key dispatch barrier (in that
// order) and holds both across the exchange; inside them it takes the
// budget's and the ledger's SQLite write transactions one after the other,
// never both at once. The armed-thread map has its own mutex, held only to
// read or change the map, never across an exchange.
// Lifetimes: the gateway shares ownership of its budget; a before_send hook
// runs on the calling thread inside the barrier and must not outlive the
// execute_exact call that armed it.
// Throws: ApiError — "customer_endpoint_forbidden", "provider_throttled"
// (429), "provider_unavailable", "provider_body_limit", "provider_rejected",
// "provider_schema_invalid", the ledger's codes (budget.hpp), "dispatch_busy",
// "dispatch_lock_unavailable"; core::ValueError "provider_item_invalid",
// "provider_send_busy", "redirect_forbidden", "duplicate_json_key",
// "nonfinite_json".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "pricewright/api.hpp"
#include "pricewright/secrets.hpp"
#include "vantrel_customer/provider/budget.hpp"
#include "vantrel_customer/provider/strict_answers.hpp"

namespace provider {

using api::ApiError;
using api::ApiResponse;
using api::MrrApiClient;

// The marketplace base of the gateway (the compiled provider base URL).
extern const std::string_view& API_BASE;
inline constexpr const char* USER_AGENT = "Orbisk-Vantrel/0.1";
inline constexpr const char* CONTENT_TYPE = "application/json";
inline constexpr double TIMEOUT_SECONDS = 15;
inline constexpr std::size_t MAX_BODY_BYTES = 4194304;
inline constexpr std::size_t MAX_READ_BYTES = MAX_BODY_BYTES + 1;
inline constexpr const char* DEFAULT_RETRY_AFTER = "60";
inline constexpr std::size_t MAX_RIG_IDS = 100;

// One exchange's answer: status, headers as the server spelled them (in
// order), body bytes.
struct TransportReply {
  int status = 0;
  core::http::Headers headers;
  std::string body;
};
// Sends one request (method, endpoint relative to the base, body, headers in
// order). A failure that produced no HTTP answer is thrown as ApiError.
using Transport = std::function<TransportReply(const std::string& method, const std::string& endpoint,
                                               const std::string& body, const core::http::Headers& headers)>;

struct TransportLimits {
  std::chrono::milliseconds connect{15000};  // TCP connect and TLS handshake
  std::chrono::milliseconds step{15000};     // longest stall of any send or read
  // The whole exchange: the dispatch lock is held across it, so no peer may
  // keep it longer than this.
  std::chrono::milliseconds total{60000};
};

// The default transport against another base URL and trust (tests point it at
// a local fake). No proxy, no redirect, HTTP/1.1, exactly the given headers,
// TLS verified (ca_file empty: the system store), at most 4194304 body bytes
// ("provider_body_limit" past it), an error status's body left unread; no
// HTTP answer: "provider_unavailable" (nothing attached).
Transport https_transport(std::string base_url, std::string ca_file = {}, TransportLimits limits = {});

struct ProviderOptions {
  Transport transport;                              // empty: the object's own https against API_BASE
  std::shared_ptr<const core::clock::Clock> clock;  // empty: the system clock (kept, read by nothing here)
};

using BeforeSend = std::function<void()>;

class CustomerProvider : public MrrApiClient {
 public:
  // Validates the credentials (secrets::SecretStoreError passes through).
  CustomerProvider(const secrets::Credentials& credentials, ProviderBudget budget, ProviderOptions options = {});
  CustomerProvider(const secrets::Credentials& credentials, std::shared_ptr<const ProviderBudget> budget,
                   ProviderOptions options = {});
  ~CustomerProvider() override;

  // Allow-list, request lock and dispatch barrier, reserve, nonce, signed
  // headers, body, the armed hook (POST), transport, answer checks. Returns
  // the answer's "data" as payload; every failure is thrown.
  ApiResponse request(const std::string& method, const std::string& endpoint,
                      const std::optional<core::json::Object>& params = std::nullopt) override;

  // The one write: item must be exactly provider_price_payload's item for its
  // own fields; posts {"rigs":[item]} to /rig/batch with this thread armed,
  // calling before_send inside the barrier right before the transport.
  // "provider_item_invalid" / "provider_send_busy" (core::ValueError) before
  // anything is locked, reserved or drawn.
  ApiResponse execute_exact(const core::json::Value& item, const BeforeSend& before_send);

  // The default transport (API_BASE, system trust).
  TransportReply https(const std::string& method, const std::string& endpoint, const std::string& body,
                       const core::http::Headers& headers) const;

  const ProviderBudget& budget() const noexcept { return *budget_; }
  const std::shared_ptr<const core::clock::Clock>& clock() const noexcept { return clock_; }
  // True while the calling thread is inside this object's execute_exact.
  bool armed() const;

  // The allow-list alone (POST also needs the calling thread to be armed).
  static bool allowed_get(std::string_view endpoint);

 private:
  BeforeSend* thread_hook();  // this thread's hook, or null

  std::shared_ptr<const ProviderBudget> budget_;
  std::shared_ptr<const core::clock::Clock> clock_;
  Transport transport_;
  mutable std::mutex armed_mutex_;
  std::map<std::thread::id, BeforeSend> armed_;
};

}  // namespace provider
