#pragma once
// The request budget and the nonce ledger: the persistent per-profile,
// per-key request budget and the account-wide nonce ledger shared by every
// process of the user.
//
// Threads and locks: any call may run from any thread or process at once;
// each takes one SQLite write transaction ("BEGIN IMMEDIATE", busy wait
// LEDGER_BUSY_TIMEOUT_MS) on the budget file or on the ledger, never both at
// once. The budget holds no lock of its own.
// Lifetimes: files only; a ProviderBudget may be shared (std::shared_ptr)
// by every gateway of its profile and key.
// Throws: ApiError "provider_throttled" (429), "clock_rollback",
// "clock_invalid", "nonce_ledger_unavailable", "nonce_migration_invalid",
// "nonce_migration_unavailable"; core::SqliteError and core::FileError for
// the budget file itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "pricewright/api.hpp"

namespace provider {

using api::ApiError;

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
  ClockReadingSource reading;                       // empty: the clock's wall seconds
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
  static std::int64_t nonce_value(const StoredValue& value);

 private:
  struct Begun {
    std::int64_t now = 0;
    StoredValue nonce;
    std::int64_t blocked = 0;
  };
  core::sqlite::Connection open_budget_db() const;
  core::sqlite::Connection open_nonce_db() const;
  std::int64_t legacy_floor() const;
  // BEGIN IMMEDIATE, the whole-second clock, the key's row; leaves the
  // transaction open. "clock_rollback" when the clock is below `last`.
  Begun begin(core::sqlite::Connection& db) const;

  std::filesystem::path path_;
  std::string key_;
  ClockReadingSource clock_;
  std::filesystem::path nonce_path_;
  std::vector<std::filesystem::path> legacy_paths_;
};

}  // namespace provider
