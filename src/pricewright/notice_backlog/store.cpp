// The store itself: connection factory, schema, the per-scope clock and the
// helpers every part of the queue shares.
#define NOTICE_BACKLOG_INTERNAL
#include "pricewright/notice_backlog/internal.hpp"

#include <cmath>
#include <utility>

#include "core/crypto.hpp"

namespace notice_backlog {

using namespace internal;

// Every statement uses IF NOT EXISTS, so the whole script can run again on an existing database.
// Column orders match DESTINATION_COLUMNS, DELIVERY_COLUMNS and RULE_COLUMNS, which row_record
// relies on, and the clock table's (scope, last_clock) order is what the bare VALUES (?,?) in now
// relies on. The trigger aborts any UPDATE of a notice row. The UNIQUE key on deliveries keeps a
// second row from existing for the same event, destination, destination generation and rule
// revision.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS vantrel_alert_destinations ("
    "id TEXT PRIMARY KEY, scope TEXT NOT NULL, channel TEXT NOT NULL, generation INTEGER NOT NULL, "
    "consent INTEGER NOT NULL, confirmed INTEGER NOT NULL, canary INTEGER NOT NULL, mask TEXT NOT NULL, "
    "cipher TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS vantrel_alert_dest_scope ON vantrel_alert_destinations(scope, channel);\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_rules ("
    "scope TEXT NOT NULL, code TEXT NOT NULL, channel TEXT NOT NULL, revision INTEGER NOT NULL, "
    "enabled INTEGER NOT NULL, cooldown INTEGER NOT NULL, quiet_json TEXT NOT NULL, "
    "PRIMARY KEY(scope, code, channel));\n"
    "CREATE TABLE IF NOT EXISTS vantrel_notices ("
    "scope TEXT NOT NULL, event_id TEXT NOT NULL, code TEXT NOT NULL, rig_id TEXT NOT NULL, "
    "occurred_at INTEGER NOT NULL, body_json TEXT NOT NULL, PRIMARY KEY(scope, event_id));\n"
    "CREATE TRIGGER IF NOT EXISTS vantrel_notices_immutable BEFORE UPDATE ON vantrel_notices "
    "BEGIN SELECT RAISE(ABORT,'immutable alert event'); END;\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_deliveries ("
    "id TEXT PRIMARY KEY, scope TEXT NOT NULL, event_id TEXT NOT NULL, destination_id TEXT NOT NULL, "
    "destination_generation INTEGER NOT NULL, rule_revision INTEGER NOT NULL, is_test INTEGER NOT NULL, "
    "state TEXT NOT NULL, attempts INTEGER NOT NULL, due_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, "
    "lease_until INTEGER NOT NULL, lease_token TEXT NOT NULL, last_code TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "UNIQUE(scope, event_id, destination_id, destination_generation, rule_revision));\n"
    "CREATE INDEX IF NOT EXISTS vantrel_alert_due ON vantrel_alert_deliveries(state, due_at);\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_attempts ("
    "id TEXT PRIMARY KEY, delivery_id TEXT NOT NULL, attempt INTEGER NOT NULL, outcome TEXT NOT NULL, "
    "provider_status INTEGER NOT NULL, retry_after INTEGER NOT NULL, created_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_incidents ("
    "scope TEXT NOT NULL, subject TEXT NOT NULL, code TEXT NOT NULL, state_json TEXT NOT NULL, "
    "sequence INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY(scope, subject, code));\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_clock ("
    "scope TEXT PRIMARY KEY, last_clock INTEGER NOT NULL);\n";

// A function-local static, so it is built once on first use and every caller gets the same object
// by reference; enabled is false.
const core::json::Object& DEFAULT_QUIET() {
  static const Object quiet{{"timezone", "UTC"}, {"start", "22:00"}, {"end", "07:00"}, {"enabled", false}};
  return quiet;
}

Connect connector(std::filesystem::path path) {
  return [path = std::move(path)]() {
    core::sqlite::OpenOptions options;
    options.busy_timeout_ms = BUSY_TIMEOUT_MS;
    for (const char* pragma : PRAGMAS) options.pragmas.emplace_back(pragma);
    return core::sqlite::Connection(path.string(), options);
  };
}

AlertQueue::AlertQueue(Connect connect_, std::shared_ptr<const core::clock::Clock> clock_)
    : connect(std::move(connect_)), clock(core::clock::or_system(std::move(clock_))) {}

// The whole schema is sent in one exec on a connection obtained through connect.
void AlertQueue::initialize() const {
  with_connection(connect, [](Connection& c) { c.exec(SCHEMA); });
}

// Keeps a clock per scope that never runs backwards. The reading is cut to whole seconds and
// compared with the stored last_clock; only a strictly smaller value is refused, and an equal one
// passes. For example, with 1000 stored, 999.7 truncates to 999 and is refused, while 1000.9 gives
// 1000, which is accepted and written back. NaN fails the >= 0 test.
std::int64_t AlertQueue::now(Connection& c, std::string_view scope) const {
  const double reading = std::trunc(clock->wall());
  // A reading that cannot be a second of this era is refused like one set
  // back, rather than stamped into every row.
  if (!(reading >= 0.0) || reading >= 9.0e15) refuse("alert_clock_rollback");
  // The range check above keeps the value well inside int64, so this cast cannot overflow.
  const auto value = static_cast<std::int64_t>(reading);
  Statement read(c, "SELECT last_clock FROM vantrel_alert_clock WHERE scope=?");
  read.bind_text(1, scope);
  // A scope with no row yet has nothing to compare against, so its first reading is always
  // accepted.
  if (read.step() && value < read.column_int64(0)) refuse("alert_clock_rollback");
  // The upsert overwrites last_clock with the new value, which is never below the old one after
  // the check above.
  Statement write(c,
                  "INSERT INTO vantrel_alert_clock VALUES (?,?) "
                  "ON CONFLICT(scope) DO UPDATE SET last_clock=excluded.last_clock");
  write.bind_text(1, scope).bind_int64(2, value);
  write.step();
  return value;
}

namespace internal {

// Every refusal leaves as a notice_terms::AlertError carrying only the code.
void refuse(const std::string& code) { throw notice_terms::AlertError(code); }

// Hex doubles the length, so 16 random bytes become 32 digits.
std::string new_row_id() { return core::crypto::to_hex(core::crypto::random_bytes(16)); }

std::string new_lease_token() { return core::crypto::to_hex(core::crypto::random_bytes(24)); }

bool same_token(std::string_view a, std::string_view b) noexcept {
  // Length is not secret (always 48 digits); the content is.
  if (a.size() != b.size()) return false;
  // Differences are OR-ed together instead of returning at the first mismatch, so the loop always
  // walks the full length.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

// Returns nullopt for a missing key and for a non-text value alike, so callers cannot tell those
// two cases apart.
std::optional<std::string> text_member(const Object& record, std::string_view key) {
  const Value* v = record.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::int64_t> int_member(const Object& record, std::string_view key) {
  const Value* v = record.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->as_int64();
}

// A flag counts as true only when it is stored as the integer 1; absent, text or any other number
// gives false. The generation stays optional so it can be compared exactly.
DestinationRow destination_row(const Object& record) {
  return DestinationRow{int_member(record, "generation"), int_member(record, "consent") == 1,
                        int_member(record, "confirmed") == 1, int_member(record, "canary") == 1};
}

// No stored rule gives nullopt, which the validity rule treats as a disabled rule.
std::optional<RuleRow> rule_row(const std::optional<Object>& record) {
  if (!record) return std::nullopt;
  return RuleRow{int_member(*record, "enabled") == 1, int_member(*record, "revision")};
}

// A missing or non-integer is_test falls back to 0, the event kind, which has the most checks in
// delivery_valid.
DeliveryRow delivery_row(const Object& record) {
  return DeliveryRow{int_member(record, "destination_generation"), int_member(record, "rule_revision"),
                     int_member(record, "is_test").value_or(0)};
}

std::optional<Object> read_rule(Connection& c, std::string_view scope, std::string_view code,
                                std::string_view channel) {
  // Selecting in RULE_COLUMNS order lets row_record name each column correctly; the primary key
  // allows at most one matching row.
  Statement st(
      c, "SELECT " + column_list(RULE_COLUMNS) + " FROM vantrel_alert_rules WHERE scope=? AND code=? AND channel=?");
  st.bind_text(1, scope).bind_text(2, code).bind_text(3, channel);
  if (!st.step()) return std::nullopt;
  return row_record(st, RULE_COLUMNS);
}

std::int64_t quiet_due(std::int64_t now, const std::string& quiet_json) {
  // Parsing happens outside the try, so malformed stored JSON propagates instead of being read as
  // no quiet hours.
  const Value rule = core::json::parse(quiet_json);
  try {
    return notice_terms::quiet_until(now, rule);
  } catch (const notice_terms::AlertError& e) {
    // Valid when stored, unevaluable now: its zone left the database, or the
    // scan found no open minute (a span that a clock change swallows whole).
    if (e.code() == "alert_timezone_unavailable" || e.code() == "alert_quiet_hours_unresolvable") return now;
    throw;
  }
}

}  // namespace internal
}  // namespace notice_backlog
