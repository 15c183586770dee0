#pragma once
// The durable alert queue: one SQLite file (alerts.sqlite3) holding alert
// destinations, rules, immutable events, deliveries, delivery attempts,
// incident memory and a per-scope clock, with the intake that fans events out
// into deliveries and the lease protocol a delivery worker follows.
//
// Threads: every member may be called from any thread at once. The object
// holds no connection, cache or lock between calls; each call opens its own
// connection from `connect`, and writers are ordered by SQLite's write lock,
// taken by "BEGIN IMMEDIATE" at the start of every write transaction (waiting
// at most the factory's busy time-out). Several processes may share one file.
//
// Lifetimes: the queue only keeps its factory and clock; it needs no shutdown.
// No write transaction stays open across a call, so callers may talk to the
// network between lease and finish.
//
// Throws:
//   notice_terms::AlertError with the codes
//     "alert_clock_rollback" (every write: the scope's clock went back),
//     "alert_destination_invalid", "alert_destination_capacity",
//     "alert_destination_not_found", "alert_rule_invalid",
//     "alert_event_expired", "alert_event_identity_conflict",
//     "alert_event_rate_limited", "alert_destination_confirmation_required",
//     "alert_test_rate_limited", "alert_delivery_outcome_invalid",
//     and the refusals of notice_terms (event and quiet-rule validation)
//     that pass through unchanged;
//   core::SqliteError for every storage failure (busy beyond the time-out,
//     I/O, constraint, the trigger's "immutable alert event"): never turned
//     into a refusal;
//   core::JsonError when a stored rule's quiet text is not JSON (view).
// Any error leaves the database as it was before the call, clock included.
//
// A stored quiet-hours rule that can no longer be evaluated (its zone left the
// zone database, or no open minute is found because a clock change swallows
// the whole open span) counts as "no quiet hours" for its destination alone:
// the event is still stored and every other destination is served as usual.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace notice_backlog {

// Hands out a fresh connection with no transaction open. The queue runs its
// whole use of one connection inside `with_connection` (below).
using Connect = std::function<core::sqlite::Connection()>;

inline constexpr const char* DATABASE_NAME = "alerts.sqlite3";
// A locked alert store is waited for this long, then the statement fails.
inline constexpr int BUSY_TIMEOUT_MS = 250;
// Run on every new connection, in this order.
inline constexpr const char* PRAGMAS[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"};

// The standard factory over the file at `path` (created on first use):
// busy time-out BUSY_TIMEOUT_MS, then PRAGMAS in order.
Connect connector(std::filesystem::path path);

// Runs fn(connection) on a fresh connection from `connect`. On normal exit a
// transaction still open is committed, then the connection is closed; when fn
// throws, nothing is committed, the connection is closed and the error
// continues unchanged.
template <class F>
auto with_connection(const Connect& connect, F&& fn) -> std::invoke_result_t<F&, core::sqlite::Connection&> {
  core::sqlite::Connection c = connect();
  if constexpr (std::is_void_v<std::invoke_result_t<F&, core::sqlite::Connection&>>) {
    fn(c);
    if (c.in_transaction()) c.exec("COMMIT");
  } else {
    auto result = fn(c);
    if (c.in_transaction()) c.exec("COMMIT");
    return result;
  }
}

// The schema script: every table, index and trigger "IF NOT EXISTS".
extern const char* const SCHEMA;

// The quiet-hours rule of a rule configured without one: UTC 22:00-07:00,
// disabled.
const core::json::Object& DEFAULT_QUIET();

// Capacities, windows and limits of the queue.
inline constexpr std::int64_t EVENT_MAX_AGE = 21600;  // oldest occurred_at accepted, and delivery lifetime
inline constexpr std::int64_t EVENT_MAX_AHEAD = 5;    // newest occurred_at accepted
inline constexpr std::int64_t EVENTS_PER_HOUR = 60;
inline constexpr std::int64_t EVENTS_PER_MINUTE = 5;
inline constexpr std::int64_t TESTS_PER_HOUR = 3;  // per destination
inline constexpr std::int64_t LEASE_SECONDS = 30;
inline constexpr int LEASE_BATCH = 30;
inline constexpr std::int64_t DAILY_QUOTA = 30;  // reservations per destination per day
inline constexpr std::int64_t QUOTA_POSTPONE = 3600;
inline constexpr std::int64_t RETRY_BASE = 60;
inline constexpr std::int64_t RETRY_CAP = 900;
inline constexpr std::int64_t RETRY_AFTER_MAX = 3600;
inline constexpr std::int64_t MAX_DISPATCHES = 3;

// Options of `observe`.
struct ObserveOptions {
  std::string rig_id;                        // listing the emitted event names
  std::optional<core::json::Value> emit_on;  // emit `code` only on a change to this state
  std::optional<std::string> recovery_code;  // emitted on a change away from emit_on
};

class AlertQueue {
 public:
  // `clock` empty means the system clock.
  explicit AlertQueue(Connect connect, std::shared_ptr<const core::clock::Clock> clock = nullptr);

  const Connect connect;
  const std::shared_ptr<const core::clock::Clock> clock;

  // ---- store ----------------------------------------------------------------
  // Runs SCHEMA as one script outside any explicit transaction. Idempotent.
  void initialize() const;

  // Runs body(connection) inside "BEGIN IMMEDIATE" ... "COMMIT" on a fresh
  // connection. Any error, a failed COMMIT included, rolls back and continues
  // unchanged; a failed BEGIN is not rolled back.
  template <class F>
  auto transaction(F&& body) const -> std::invoke_result_t<F&, core::sqlite::Connection&> {
    return with_connection(connect, [&](core::sqlite::Connection& c) {
      return core::sqlite::write_transaction(c, [&]() { return body(c); });
    });
  }

  // The scope's current whole second, recorded on `c`, which must be inside
  // `transaction`. "alert_clock_rollback" when the clock reads below 0 or below
  // the second already recorded for the scope.
  std::int64_t now(core::sqlite::Connection& c, std::string_view scope) const;

  // ---- destinations, rules, view ---------------------------------------------
  // Destination records: every column in table order, the sealed `cipher`
  // included, so never show them.
  core::json::Object destination(std::string_view scope, std::string_view destination_id) const;
  core::json::Object add_destination(std::string_view scope, std::string_view channel, std::string_view mask,
                                     std::string_view cipher, bool confirmed = false) const;
  void revoke(std::string_view scope, std::string_view destination_id) const;
  void confirm(std::string_view scope, std::string_view destination_id, bool canary = false) const;
  // The fields are JSON values exactly as a request carried them, so their
  // kinds are checked too. `quiet` absent or empty (null, "", [], {}) means
  // DEFAULT_QUIET; any other value must pass notice_terms::quiet_rule.
  void configure_rule(std::string_view scope, const core::json::Value& code, const core::json::Value& channel,
                      const core::json::Value& enabled, const core::json::Value& cooldown = core::json::Value(300),
                      const std::optional<core::json::Value>& quiet = std::nullopt) const;
  // {"destinations", "rules", "recent"}: no secret, at most 50 recent deliveries.
  core::json::Object view(std::string_view scope) const;

  // ---- intake ---------------------------------------------------------------
  // The intake inside the caller's transaction on `c`, with `now` taken by
  // now(c, scope) in it. True when the event was new and is stored (with or
  // without deliveries), false when the identical event was stored already.
  bool emit(core::sqlite::Connection& c, std::string_view scope, const core::json::Value& value, std::int64_t now,
            std::string_view test_destination = {}, bool verification = false) const;
  // The same in a transaction of its own.
  bool emit(std::string_view scope, const core::json::Value& value) const;
  // Queues a test notification to one destination; returns its event id.
  std::string test(std::string_view scope, std::string_view destination_id) const;
  // Incident memory: remembers `state` for (scope, subject, code) and emits on
  // a change (never on the first observation). True only when an event was
  // emitted and newly stored.
  bool observe(std::string_view scope, std::string_view subject, std::string_view code, const core::json::Value& state,
               const ObserveOptions& options = {}) const;

  // ---- delivery -------------------------------------------------------------
  // Leases at most one due delivery (of `scope`, or of any scope) for
  // LEASE_SECONDS, after sweeping lapsed leases and expired deliveries. The
  // job holds the delivery row as read (with the new token and attempt count),
  // `destination` (sealed cipher included), `event` and `notification`.
  [[nodiscard]] std::optional<core::json::Object> lease(std::optional<std::string> scope = std::nullopt) const;
  // Right before sending: is the lease still held and the destination
  // unchanged? False means do not send and do not finish.
  bool still_authorized(const core::json::Object& job) const;
  // Records a channel's outcome ("accepted", "submitted", "transient",
  // "permanent", "unknown"); false when the lease is no longer held.
  bool finish(const core::json::Object& job, std::string_view outcome, std::int64_t provider_status = 0,
              std::int64_t retry_after = 0) const;
};

}  // namespace notice_backlog
