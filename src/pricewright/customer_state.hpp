#pragma once
// The profile's durable record: small settings, one pricing policy per rig and
// currency with a revision, one price intent per attempted price write and an
// append-only history, all in customer.sqlite3 under the profile root.
//
// Threads and locks: any call may run from any thread at once. Every
// operation opens its own connection and closes it before returning; writes
// run in one "BEGIN IMMEDIATE" transaction under the object's lock
// (recursive), so nothing stays open, and no lock is held, while a caller
// talks to the network. Other processes are ordered by SQLite's own lock.
// Lifetimes: files only; the store shares ownership of its clock.
// Throws: CustomerStateError ("policy_fields_invalid",
// "policy_identity_invalid", "policy_revision_changed", "price_range_invalid",
// "electricity_or_fixed_cost_required", "<field>_invalid",
// "<field>_precision_invalid", "intent_missing", "intent_result_invalid",
// "unresolved_price_write", "meta_key_invalid", "appearance_invalid");
// core::ValueError for a stored nonce out of range; core::SqliteError and
// core::FileError for the file itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace customer_state {

// A refusal of the store; the message is a snake_case code.
class CustomerStateError : public core::CodedError {
 public:
  explicit CustomerStateError(const std::string& code) : core::CodedError(code) {}
  ~CustomerStateError() override;
};

inline constexpr const char* DATABASE_NAME = "customer.sqlite3";
inline constexpr const char* ROOT_ENV = "ORBISK_VANTREL_CUSTOMER_ROOT";

// The profile root of this process, computed on first use and then fixed:
// ORBISK_VANTREL_CUSTOMER_ROOT when set and not empty, else Orbisk/Vantrel
// under the local app data folder.
const std::filesystem::path& CUSTOMER_ROOT();
// The same rule, evaluated against the environment as it is now.
std::filesystem::path resolve_customer_root();

// The five listing currencies.
inline constexpr const char* CURRENCIES[] = {"BTC", "LTC", "ETH", "DOGE", "BCH"};

// Checks a rig policy and returns its normal form: the eight numeric members
// as plain decimal texts (in check order), then "currency" and "auto_enabled".
core::json::Object validate_rig_policy(const core::json::Value& value);

struct UiPreferences {
  std::string rig_layout;   // "list" or "cards"
  std::string rig_density;  // "compact" or "comfortable"
  bool operator==(const UiPreferences&) const = default;
  // {"rig_layout", "rig_density"}, in this order.
  core::json::Object to_json() const;
};

// One row of price_intents.
struct PriceIntent {
  std::string execution_id;
  std::string rig_id;
  std::string currency;
  std::string item_digest;
  std::string previous_price;
  std::string candidate_price;
  std::string context_digest;
  std::int64_t permit_expires_at = 0;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string detail_code;
  // All twelve columns by name, in table order.
  core::json::Object to_json() const;
};

// What reserve_intent records (status, times and detail are the store's).
struct IntentReservation {
  std::string execution_id;
  std::string rig_id;
  std::string currency;
  std::string item_digest;
  std::string previous_price;
  std::string candidate_price;
  std::string context_digest;
  std::int64_t permit_expires_at = 0;
};

struct HistoryEvent {
  std::int64_t at = 0;
  std::optional<std::string> rig_id;
  std::optional<std::string> currency;
  std::string kind;  // "policy" or "price"
  std::string detail_code;
  core::json::Object to_json() const;
};

class CustomerState {
 public:
  // Makes root absolute (links resolved), creates it and its parents and the
  // schema when missing. `clock` (its wall reading) is the system clock
  // unless a test injects one.
  explicit CustomerState(const std::filesystem::path& root = CUSTOMER_ROOT(),
                         std::shared_ptr<const core::clock::Clock> clock = nullptr);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Next legacy marketplace nonce (ten-thousandths of a second), stored as
  // plain digits under api_nonce; strictly increasing within the profile.
  std::int64_t next_nonce();

  [[nodiscard]] std::optional<std::string> get_meta(std::string_view key) const;
  // Only telemetry_next_at and last_price_change_at may be written.
  void put_meta(std::string_view key, std::string_view value);

  UiPreferences ui_preferences() const;
  UiPreferences save_ui_preferences(std::string_view layout, std::string_view density);

  // The stored document with "revision" added; nullopt when none.
  [[nodiscard]] std::optional<core::json::Object> policy(std::string_view rig_id, std::string_view currency) const;
  // Every policy by rig_id then currency (text order): rig_id, revision, then
  // the document's members.
  std::vector<core::json::Object> policies() const;
  // Optimistic write: refused with "policy_revision_changed" unless the
  // stored revision (0 when none) equals expected_revision. rig_id must be a
  // text of ASCII digits with a value of at least 1 and expected_revision a
  // JSON integer, else "policy_identity_invalid".
  core::json::Object save_policy(const core::json::Value& rig_id, const core::json::Value& value,
                                 const core::json::Value& expected_revision);
  core::json::Object save_policy(std::string_view rig_id, const core::json::Value& value,
                                 std::int64_t expected_revision);
  // Switches automation off in every policy that has it on.
  void pause_all();

  // Pending and uncertain intents, oldest first; of one rig when given.
  std::vector<PriceIntent> unresolved(std::optional<std::string_view> rig_id = std::nullopt) const;
  // How many intents unresolved() of all rigs would give, without reading them.
  std::size_t unresolved_count() const;
  void reserve_intent(const IntentReservation& intent);
  void finish_intent(std::string_view execution_id, std::string_view status, std::string_view detail_code);
  // Newest first; limit clamped to 1..200.
  std::vector<HistoryEvent> history(std::int64_t limit = 100) const;
  std::int64_t last_verified_at(std::string_view rig_id, std::string_view currency) const;

 private:
  std::int64_t unix_seconds() const;
  template <class F>
  auto write(F&& fn);

  std::filesystem::path root_;
  std::filesystem::path path_;
  std::shared_ptr<const core::clock::Clock> clock_;
  mutable std::recursive_mutex lock_;
};

}  // namespace customer_state
