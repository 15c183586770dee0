#pragma once
// The marketplace gateway: the one road from this program to the marketplace.
//
//  - safe_json / NoRedirect: answers are decoded without loss or ambiguity
//    (exact decimals, no NaN, no repeated keys) and redirects are never
//    followed.
//  - ProviderBudget: the persistent per-profile, per-key request budget and
//    the account-wide nonce ledger shared by every process of the user.
//  - CustomerProvider: an MrrApiClient whose request() applies a fixed
//    endpoint allow-list, the budget and the ledger, a hardened HTTPS
//    transport and strict answer checks, plus execute_exact(), the only way a
//    write (one rig's price) leaves the process.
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
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "pricewright/api.hpp"
#include "pricewright/secrets.hpp"

namespace provider {

using api::ApiError;
using api::ApiResponse;
using api::MrrApiClient;

// ---- strict decoding and redirect refusal -------------------------------------

// Decodes a marketplace answer body: RFC 8259 with RFC 4627 encoding
// detection (a UTF-8 BOM skipped), numbers with a fraction or exponent as
// exact decimals as written, integers exact. Refusals are core::ValueError:
// "nonfinite_json" for NaN/Infinity/-Infinity, "duplicate_json_key" for a key
// repeated within one object, the reader's own message for anything else
// (syntax, encoding, depth and size limits). Never a partial value.
core::json::Value safe_json(std::string_view raw);

// The gateway's redirect step: every redirect is refused, so a request is
// never sent a second time, to any address.
struct NoRedirect {
  // Puts the refusal into a transport policy.
  static void configure(core::http::Policy& policy);
  // Always throws core::ValueError("redirect_forbidden").
  [[noreturn]] static void redirect_request();
};

// ---- request budget and nonce ledger ------------------------------------------

// A wall-clock reading in seconds since the Unix epoch, whole or fractional.
// Time comes from core::clock like everywhere else, but the ledger stores
// each reading as it came (an integer or a real column) and compares across
// the two, so it reads through this: by default the clock's wall seconds
// (fractional); BudgetOptions::reading lets a test feed whole readings to
// reach the integer paths.
using ClockReading = std::variant<std::int64_t, double>;
using ClockReadingSource = std::function<ClockReading()>;

inline constexpr std::int64_t BUDGET_WINDOW_SECONDS = 60;
inline constexpr std::int64_t BUDGET_LIMIT = 80;
inline constexpr int BUDGET_REFUSAL_STATUS = 429;
inline constexpr std::int64_t DEFAULT_BACKOFF_SECONDS = 60;
inline constexpr std::int64_t MIN_BACKOFF_SECONDS = 60;
inline constexpr std::int64_t MAX_BACKOFF_SECONDS = 3600;
inline constexpr int LEDGER_BUSY_TIMEOUT_MS = 5000;
inline constexpr std::int64_t NONCE_UNITS_PER_SECOND = 10000;
inline constexpr const char* NONCE_FILE_NAME = "provider-nonce.sqlite3";
inline constexpr const char* BUDGET_FILE_NAME = "provider-budget.sqlite3";

struct BudgetOptions {
  std::shared_ptr<const core::clock::Clock> clock;  // empty: the system clock
  ClockReadingSource reading;  // empty: the clock's wall seconds
  // The shared nonce ledger; absent: <base>/Orbisk/Vantrel/provider-nonce.sqlite3,
  // base being LOCALAPPDATA when set and not empty, else the per-user folder
  // (platform::local_app_data_or_user_folder()).
  std::optional<std::filesystem::path> nonce_path;
  // Legacy nonce ledgers (profile stores with meta.api_nonce), read only, as floors.
  std::vector<std::filesystem::path> legacy_paths;
};

// Persistent budget of one profile and one API key (at most 80 admissions in
// any 60 whole seconds, 429 back-offs of 60..3600 s) and the key's nonces,
// strictly increasing across every profile and process of the user. Rows are
// keyed by the SHA-256 hex of the API key; the key itself is never stored.
// Holds no connection and no lock between calls; copies share nothing but
// the files.
//
// Refusals are ApiError: "provider_throttled" (429), "clock_rollback",
// "clock_invalid", "nonce_migration_invalid", "nonce_migration_unavailable",
// "nonce_ledger_unavailable". Storage failures in reserve/backoff/the
// constructor pass as core::SqliteError / core::FileError /
// std::filesystem::filesystem_error, after rolling back.
class ProviderBudget {
 public:
  ProviderBudget(std::filesystem::path path, std::string_view api_key, BudgetOptions options = {});

  // Admits one request (records an attempt) or refuses with
  // "provider_throttled"; a refusal changes nothing on disk.
  void reserve() const;
  // The key's next nonce (ten-thousandths of a second since the epoch).
  std::int64_t nonce() const;
  // Blocks the key for `seconds` clamped to 60..3600 from now; a block never
  // moves earlier and no attempt is recorded.
  void backoff(std::int64_t seconds = DEFAULT_BACKOFF_SECONDS) const;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& key() const noexcept { return key_; }
  const std::filesystem::path& nonce_path() const noexcept { return nonce_path_; }
  const std::vector<std::filesystem::path>& legacy_paths() const noexcept { return legacy_paths_; }
  const ClockReadingSource& clock() const noexcept { return clock_; }

 // A stored cell as SQLite gave it back.
  struct StoredValue {
    core::sqlite::ColumnType type = core::sqlite::ColumnType::null;
    std::int64_t integer = 0;
    std::string text;
  };
  // A valid nonce value: an integer or a text whose decimal form matches
  // 0|[1-9][0-9]{0,18} and is below 2^63 - 1; else "nonce_migration_invalid".
  static std::int64_t _nonce_value(const StoredValue& value);

 private:
  struct Begun {
    std::int64_t now = 0;
    StoredValue nonce;
    std::int64_t blocked = 0;
  };
  core::sqlite::Connection _db() const;
  core::sqlite::Connection _nonce_db() const;
  std::int64_t _legacy_floor() const;
  // BEGIN IMMEDIATE, the whole-second clock, the key's row; leaves the
  // transaction open. "clock_rollback" when the clock is below `last`.
  Begun _begin(core::sqlite::Connection& db) const;

  std::filesystem::path path_;
  std::string key_;
  ClockReadingSource clock_;
  std::filesystem::path nonce_path_;
  std::vector<std::filesystem::path> legacy_paths_;
};

// ---- the customer provider -----------------------------------------------------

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
  Transport transport;  // empty: the object's own _https against API_BASE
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
  TransportReply _https(const std::string& method, const std::string& endpoint, const std::string& body,
                        const core::http::Headers& headers) const;

  const ProviderBudget& budget() const noexcept { return *budget_; }
  const std::shared_ptr<const core::clock::Clock>& clock() const noexcept { return clock_; }
  // True while the calling thread is inside this object's execute_exact.
  bool armed() const;

  // The allow-list alone (POST also needs the calling thread to be armed).
  static bool allowed_get(std::string_view endpoint);

 private:
  BeforeSend* _guard();  // this thread's hook, or null

  std::shared_ptr<const ProviderBudget> budget_;
  std::shared_ptr<const core::clock::Clock> clock_;
  Transport transport_;
  mutable std::mutex armed_mutex_;
  std::map<std::thread::id, BeforeSend> armed_;
};

}  // namespace provider
