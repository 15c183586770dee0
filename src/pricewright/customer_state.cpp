/*
 * One customer's profile is kept in an SQLite database under a private root. It holds per-rig
 * pricing policies with revisions, price-write intents, a strictly rising API nonce, a few meta
 * values and an event history. Every method opens its own connection. Writes go through write(),
 * which serializes them in-process with a recursive mutex and runs them inside a write
 * transaction. A price write reserves an intent before sending and finishes it afterwards; an
 * intent left pending or uncertain blocks any new reservation for that rig and currency.
 */
#include "pricewright/customer_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "platform/appdata.hpp"

namespace customer_state {

CustomerStateError::~CustomerStateError() = default;

namespace fs = std::filesystem;
using core::Decimal;
using core::json::Object;
using core::json::Value;

// ---- profile root ------------------------------------------------------------

fs::path resolve_customer_root() {
  // A non-empty environment variable overrides the per-user application data folder; an empty one
  // counts as unset.
  const char* env = std::getenv(ROOT_ENV);
  if (env != nullptr && *env != '\0') return fs::path(env);
  return platform::local_app_data() / "Orbisk" / "Vantrel";
}

// Resolved on the first call and kept for the process, so changing the environment later has no
// effect.
const fs::path& CUSTOMER_ROOT() {
  static const fs::path root = resolve_customer_root();
  return root;
}

// ---- policy validation -------------------------------------------------------

namespace {

struct NumericBound {
  const char* name;
  const char* lower;
  const char* upper;
};

// Each numeric policy member with its inclusive bounds, written as decimal text and parsed for
// each check so no binary rounding enters the limits.
constexpr NumericBound kNumeric[] = {
    {"power_watts", "0", "1000000"},
    {"electricity_usd_kwh", "0", "100"},
    {"fixed_cost_usd_day", "0", "1000000"},
    {"minimum_net_usd_day", "0", "1000000"},
    {"fee_percent", "0", "50"},
    {"premium_percent", "0", "50"},
    {"min_native_price", "0", "1000000000"},
    {"max_native_price", "0", "1000000000"},
};

constexpr int kMaxDecimals = 12;

// Matching against CURRENCIES is exact and case-sensitive.
bool is_currency(std::string_view s) {
  for (const char* c : CURRENCIES) {
    if (s == c) return true;
  }
  return false;
}

// The decimal a policy member holds, or nullopt when it holds none.
std::optional<Decimal> member_decimal(const Value& v) {
  // String members are trimmed before parsing. Booleans are refused here, so true never counts as
  // 1.
  switch (v.kind()) {
    case core::json::Kind::string:
      return Decimal::try_parse(core::text::strip(v.as_string()));
    case core::json::Kind::integer:
      return Decimal::try_parse(v.integer_digits());
    case core::json::Kind::number:
      return Decimal::from_double(v.as_double());
    case core::json::Kind::decimal:
      return v.as_decimal();
    default:
      return std::nullopt;  // booleans, null, arrays, objects
  }
}

// Plain positional text without trailing fractional zeros; "0" for zero.
std::string normal_form(const Decimal& d) {
  // Every zero form, signed or with an exponent, is written as plain "0".
  if (d.is_zero()) return "0";
  // Bounds and the decimals rule keep every accepted value within 22 digits,
  // so normalizing under 28 digits never rounds.
  return d.normalize(core::CONTEXT28).to_fixed_string();
}

// For fee_percent, "12.50" passes and is stored as "12.5". "60" fails the bound with
// fee_percent_invalid. "0.0000000000001" (13 decimals) fails with fee_percent_precision_invalid.
// The exponent is checked before normalizing, so trailing zeros count too: "1.000000000000000" is
// refused.
std::string checked_number(const NumericBound& bound, const Value& v) {
  const std::string name(bound.name);
  auto d = member_decimal(v);
  // NaN, infinities and members holding no decimal all end here.
  if (!d || !d->is_finite()) throw CustomerStateError(name + "_invalid");
  if (*d < Decimal::parse(bound.lower) || *d > Decimal::parse(bound.upper)) {
    throw CustomerStateError(name + "_invalid");
  }
  if (d->exponent() < -kMaxDecimals) throw CustomerStateError(name + "_precision_invalid");
  return normal_form(*d);
}

}  // namespace

// Requires exactly the numeric members plus currency and auto_enabled, and returns a new object
// whose numbers are normalized texts and whose other two members are copied as given.
Object validate_rig_policy(const Value& value) {
  if (!value.is_object()) throw CustomerStateError("policy_fields_invalid");
  const Object& in = value.as_object();
  // With the presence checks that follow, the count rules out any extra member: the 8 numeric
  // names plus 2 make 10.
  if (in.size() != std::size(kNumeric) + 2) throw CustomerStateError("policy_fields_invalid");
  for (const auto& b : kNumeric) {
    if (!in.contains(b.name)) throw CustomerStateError("policy_fields_invalid");
  }
  const Value* currency = in.find("currency");
  const Value* auto_enabled = in.find("auto_enabled");
  if (currency == nullptr || auto_enabled == nullptr) throw CustomerStateError("policy_fields_invalid");
  // auto_enabled must be a real boolean; 1 or "true" are refused.
  if (!currency->is_string() || !is_currency(currency->as_string()) || !auto_enabled->is_bool()) {
    throw CustomerStateError("policy_fields_invalid");
  }

  Object out;
  for (const auto& b : kNumeric) out.set(b.name, Value(checked_number(b, *in.find(b.name))));

  // The cross-member rules work on the normalized texts just stored, parsed again.
  const Decimal min_price = Decimal::parse(out.at("min_native_price").as_string());
  const Decimal max_price = Decimal::parse(out.at("max_native_price").as_string());
  // Equal bounds pass, so min = max = "5" is a valid fixed price.
  if (min_price > max_price) throw CustomerStateError("price_range_invalid");
  // power_watts 1200 with electricity and fixed cost both 0 is refused; power_watts 0 needs no
  // cost at all.
  const bool powered = !Decimal::parse(out.at("power_watts").as_string()).is_zero();
  const bool has_cost = !Decimal::parse(out.at("electricity_usd_kwh").as_string()).is_zero() ||
                        !Decimal::parse(out.at("fixed_cost_usd_day").as_string()).is_zero();
  if (powered && !has_cost) throw CustomerStateError("electricity_or_fixed_cost_required");

  out.set("currency", *currency);
  out.set("auto_enabled", *auto_enabled);
  return out;
}

// ---- records -----------------------------------------------------------------

Object PriceIntent::to_json() const {
  return Object{{"execution_id", execution_id},
                {"rig_id", rig_id},
                {"currency", currency},
                {"item_digest", item_digest},
                {"previous_price", previous_price},
                {"candidate_price", candidate_price},
                {"context_digest", context_digest},
                {"permit_expires_at", permit_expires_at},
                {"status", status},
                {"created_at", created_at},
                {"updated_at", updated_at},
                {"detail_code", detail_code}};
}

Object UiPreferences::to_json() const { return Object{{"rig_layout", rig_layout}, {"rig_density", rig_density}}; }

// A missing rig_id or currency is written as JSON null rather than left out.
Object HistoryEvent::to_json() const {
  return Object{{"at", at},
                {"rig_id", rig_id ? Value(*rig_id) : Value()},
                {"currency", currency ? Value(*currency) : Value()},
                {"kind", kind},
                {"detail_code", detail_code}};
}

// ---- the store -----------------------------------------------------------------

namespace {

using core::sqlite::Connection;
using core::sqlite::Statement;

Connection open_connection(const fs::path& path) {
  core::sqlite::OpenOptions options;
  options.busy_timeout_ms = 30000;
  options.create = true;
  options.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=FULL"};
  return Connection(path.string(), options);
}

// Every statement uses IF NOT EXISTS, so running them on each open builds a new profile and leaves
// an existing one as it is. The rig_policies key allows one policy per rig and currency.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rig_policies (rig_id TEXT NOT NULL, currency TEXT NOT NULL, "
    "revision INTEGER NOT NULL, document TEXT NOT NULL, updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (rig_id, currency))",
    "CREATE TABLE IF NOT EXISTS price_intents (execution_id TEXT PRIMARY KEY, rig_id TEXT NOT NULL, "
    "currency TEXT NOT NULL, item_digest TEXT NOT NULL, previous_price TEXT NOT NULL, "
    "candidate_price TEXT NOT NULL, context_digest TEXT NOT NULL, permit_expires_at INTEGER NOT NULL, "
    "status TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
    "detail_code TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS price_intents_rig_status ON price_intents "
    "(rig_id, currency, status, created_at)",
    // The open intents alone, for unresolved() of all rigs or one: its WHERE is
    // the query's own, so SQLite reads only open entries however many intents
    // were written, and it holds every column, so no row of the table is
    // visited. Created on every open, so older profiles gain it.
    "CREATE INDEX IF NOT EXISTS price_intents_open ON price_intents (rig_id, created_at, execution_id, "
    "currency, item_digest, previous_price, candidate_price, context_digest, permit_expires_at, status, "
    "updated_at, detail_code) WHERE status IN ('pending', 'uncertain')",
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, "
    "rig_id TEXT, currency TEXT, kind TEXT NOT NULL, detail_code TEXT NOT NULL)",
};

// Column order shared by the INSERT in reserve_intent, the SELECT in unresolved and the positions
// read_intent reads; all three must change together.
const char* const kIntentColumns =
    "execution_id, rig_id, currency, item_digest, previous_price, candidate_price, context_digest, "
    "permit_expires_at, status, created_at, updated_at, detail_code";

PriceIntent read_intent(Statement& st) {
  PriceIntent p;
  p.execution_id = st.column_text(0);
  p.rig_id = st.column_text(1);
  p.currency = st.column_text(2);
  p.item_digest = st.column_text(3);
  p.previous_price = st.column_text(4);
  p.candidate_price = st.column_text(5);
  p.context_digest = st.column_text(6);
  p.permit_expires_at = st.column_int64(7);
  p.status = st.column_text(8);
  p.created_at = st.column_int64(9);
  p.updated_at = st.column_int64(10);
  p.detail_code = st.column_text(11);
  return p;
}

// The stored api_nonce: an optionally signed run of ASCII digits within range.
std::int64_t parse_stored_nonce(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!core::text::is_ascii_digits(s)) throw core::ValueError("stored api_nonce is not an integer");
  std::int64_t v = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Checked before multiplying, so "9223372036854775808" is refused instead of wrapping.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      throw core::ValueError("stored api_nonce is out of range");
    }
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

// nullopt only when the key has no row.
std::optional<std::string> read_meta(Connection& conn, std::string_view key) {
  Statement st(conn, "SELECT value FROM meta WHERE key = ?");
  st.bind_text(1, key);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

void upsert_meta(Connection& conn, std::string_view key, std::string_view value) {
  Statement st(conn,
               "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind_text(1, key).bind_text(2, value);
  st.step();
}

// Always called inside a write transaction, so an event commits together with the change it
// records.
void append_event(Connection& conn, std::int64_t at, std::string_view rig_id, std::string_view currency,
                  std::string_view kind, std::string_view detail_code) {
  Statement st(conn, "INSERT INTO events (at, rig_id, currency, kind, detail_code) VALUES (?, ?, ?, ?, ?)");
  st.bind_int64(1, at).bind_text(2, rig_id).bind_text(3, currency).bind_text(4, kind).bind_text(5, detail_code);
  st.step();
}

// Malformed text and a non-object document both throw, so a corrupt row never reads as an empty
// policy.
Object parse_document(const std::string& text) {
  Value v = core::json::parse(text);
  if (!v.is_object()) throw core::JsonError(core::JsonError::Reason::not_object, "stored policy is not an object");
  return std::move(v.as_object());
}

}  // namespace

// Creates the root folder and resolves it. It then creates every table and index. core::FileError
// carries the errno and the root text as the caller passed it.
CustomerState::CustomerState(const fs::path& root, std::shared_ptr<const core::clock::Clock> clock)
    : clock_(core::clock::or_system(std::move(clock))) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (!ec) {
    // Private like the credential and identity files it will hold, whatever the umask.
    try {
      core::files::create_directories(absolute, 0700);
    } catch (const core::FileError& e) {
      // A creation failure joins the same error path as the filesystem calls, so one FileError
      // reports every way the root can fail.
      ec = std::error_code(e.error_number(), std::generic_category());
    }
  }
  // root_ ends up absolute and free of symbolic links and dot parts.
  if (!ec) root_ = fs::canonical(absolute, ec);
  if (ec) throw core::FileError(ec.value(), "profile root cannot be created: " + root.string());
  path_ = root_ / DATABASE_NAME;
  Connection conn = open_connection(path_);
  for (const char* sql : kSchema) conn.exec(sql);
}

// Whole seconds rounded down: a wall reading of 12.9 gives 12.
std::int64_t CustomerState::unix_seconds() const { return static_cast<std::int64_t>(std::floor(clock_->wall())); }

template <class F>
auto CustomerState::write(F&& fn) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Connection conn = open_connection(path_);
  return core::sqlite::write_transaction(conn, [&] { return fn(conn); });
}

// Read, check, bump and store all run in one write transaction under the in-process lock.
std::int64_t CustomerState::next_nonce() {
  return write([&](Connection& conn) {
    const auto stored = read_meta(conn, "api_nonce");
    const std::int64_t previous = stored ? parse_stored_nonce(*stored) : 0;
    // A nonce must stay below 2^63 - 1; never wrap around.
    if (previous >= std::numeric_limits<std::int64_t>::max() - 1) {
      throw core::ValueError("stored api_nonce is out of range");
    }
    // Whole microseconds of the wall clock (rounded: a double's last bits are
    // noise there), in units of 100 µs.
    const std::int64_t now = std::llround(clock_->wall() * 1e6) / 100;
    // Nonces count 100 µs steps of the wall clock. A wall reading of 5.000123 s is 5000123 µs,
    // which gives 50001. If the clock stalls or goes back, previous + 1 keeps every nonce above
    // the last one.
    const std::int64_t candidate = std::max(now, previous + 1);
    upsert_meta(conn, "api_nonce", std::to_string(candidate));
    return candidate;
  });
}

std::optional<std::string> CustomerState::get_meta(std::string_view key) const {
  Connection conn = open_connection(path_);
  return read_meta(conn, key);
}

void CustomerState::put_meta(std::string_view key, std::string_view value) {
  // Only these two keys may be set from outside, so this call cannot overwrite api_nonce or the UI
  // keys.
  if (key != "telemetry_next_at" && key != "last_price_change_at") throw CustomerStateError("meta_key_invalid");
  write([&](Connection& conn) { upsert_meta(conn, key, value); });
}

UiPreferences CustomerState::ui_preferences() const {
  const auto layout = get_meta("ui_rig_layout");
  const auto density = get_meta("ui_rig_density");
  UiPreferences p;
  // A missing or unknown stored value falls back to the default.
  p.rig_layout = (layout == "list" || layout == "cards") ? *layout : "list";
  p.rig_density = (density == "compact" || density == "comfortable") ? *density : "comfortable";
  return p;
}

UiPreferences CustomerState::save_ui_preferences(std::string_view layout, std::string_view density) {
  if ((layout != "list" && layout != "cards") || (density != "compact" && density != "comfortable")) {
    throw CustomerStateError("appearance_invalid");
  }
  // Both keys commit together or not at all.
  write([&](Connection& conn) {
    upsert_meta(conn, "ui_rig_layout", layout);
    upsert_meta(conn, "ui_rig_density", density);
  });
  return UiPreferences{std::string(layout), std::string(density)};
}

// The revision comes from its own column and is added to the returned copy; the stored document
// holds none.
std::optional<Object> CustomerState::policy(std::string_view rig_id, std::string_view currency) const {
  Connection conn = open_connection(path_);
  Statement st(conn, "SELECT revision, document FROM rig_policies WHERE rig_id = ? AND currency = ?");
  st.bind_text(1, rig_id).bind_text(2, currency);
  if (!st.step()) return std::nullopt;
  const std::int64_t revision = st.column_int64(0);
  // A stored document that is not valid JSON or not an object throws rather than returning
  // nullopt.
  Object doc = parse_document(st.column_text(1));
  doc.set("revision", Value(revision));
  return doc;
}

// Each record starts with rig_id and revision, then takes every document member; the document's
// currency tells apart rows of one rig.
std::vector<Object> CustomerState::policies() const {
  Connection conn = open_connection(path_);
  Statement st(conn, "SELECT rig_id, revision, document FROM rig_policies ORDER BY rig_id, currency");
  std::vector<Object> out;
  while (st.step()) {
    Object rec;
    rec.set("rig_id", Value(st.column_text(0)));
    rec.set("revision", Value(st.column_int64(1)));
    for (auto& [k, v] : parse_document(st.column_text(2))) rec.set(k, std::move(v));
    out.push_back(std::move(rec));
  }
  return out;
}

// expected_revision must equal the stored revision, or 0 when no policy exists yet, and the saved
// revision is one more. A first save passes 0 and gets 1. A caller still passing 1 after another
// save made it 2 gets policy_revision_changed.
Object CustomerState::save_policy(const Value& rig_id, const Value& value, const Value& expected_revision) {
  // Digits only, value 1 or more; leading zeros are kept as passed.
  const bool id_ok = rig_id.is_string() && core::text::is_ascii_digits(rig_id.as_string()) &&
                     rig_id.as_string().find_first_not_of('0') != std::string::npos;
  if (!id_ok || !expected_revision.is_integer()) throw CustomerStateError("policy_identity_invalid");
  const std::string& id = rig_id.as_string();
  // An integer too large for int64 can never equal a stored revision.
  const std::optional<std::int64_t> expected = expected_revision.as_int64();

  Object doc = validate_rig_policy(value);
  const std::string currency = doc.at("currency").as_string();
  const std::string text = core::json::write_canonical(Value(doc));
  // Taken once, so the row's updated_at and its event share one timestamp.
  const std::int64_t now = unix_seconds();

  const std::int64_t revision = write([&](Connection& conn) {
    std::int64_t stored = 0;
    {
      Statement st(conn, "SELECT revision FROM rig_policies WHERE rig_id = ? AND currency = ?");
      st.bind_text(1, id).bind_text(2, currency);
      if (st.step()) stored = st.column_int64(0);
    }
    // The compare runs inside the transaction, so no other save of this process can slip between
    // the read and the upsert.
    if (!expected || stored != *expected) throw CustomerStateError("policy_revision_changed");
    const std::int64_t next = stored + 1;
    Statement up(conn,
                 "INSERT INTO rig_policies (rig_id, currency, revision, document, updated_at) VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT(rig_id, currency) DO UPDATE SET revision = excluded.revision, "
                 "document = excluded.document, updated_at = excluded.updated_at");
    up.bind_text(1, id).bind_text(2, currency).bind_int64(3, next).bind_text(4, text).bind_int64(5, now);
    up.step();
    // Every successful save records a policy event in the same transaction.
    append_event(conn, now, id, currency, "policy", "saved_automation_paused");
    return next;
  });
  doc.set("revision", Value(revision));
  return doc;
}

Object CustomerState::save_policy(std::string_view rig_id, const Value& value, std::int64_t expected_revision) {
  return save_policy(Value(std::string(rig_id)), value, Value(expected_revision));
}

// Turns auto_enabled off on each policy where it is true and bumps that row's revision, so a save
// prepared against the old revision then fails. Rows already off keep their revision. No event is
// logged.
void CustomerState::pause_all() {
  write([&](Connection& conn) {
    struct Row {
      std::string rig_id, currency;
      std::int64_t revision;
      std::string document;
    };
    std::vector<Row> rows;
    {
      // All rows are read and the statement closed before any UPDATE of the same table runs.
      Statement st(conn, "SELECT rig_id, currency, revision, document FROM rig_policies");
      while (st.step()) rows.push_back({st.column_text(0), st.column_text(1), st.column_int64(2), st.column_text(3)});
    }
    const std::int64_t now = unix_seconds();
    for (const Row& r : rows) {
      Object doc = parse_document(r.document);
      const Value* flag = doc.find("auto_enabled");
      // Rows whose flag is missing, not boolean or false are left untouched.
      if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) continue;
      doc.set("auto_enabled", Value(false));
      Statement up(
          conn, "UPDATE rig_policies SET revision = ?, document = ?, updated_at = ? WHERE rig_id = ? AND currency = ?");
      up.bind_int64(1, r.revision + 1)
          .bind_text(2, core::json::write_sorted(Value(std::move(doc))))
          .bind_int64(3, now)
          .bind_text(4, r.rig_id)
          .bind_text(5, r.currency);
      up.step();
    }
  });
}

std::vector<PriceIntent> CustomerState::unresolved(std::optional<std::string_view> rig_id) const {
  Connection conn = open_connection(path_);
  // The condition is written exactly as price_intents_open's, or SQLite
  // would not use that index.
  std::string sql =
      std::string("SELECT ") + kIntentColumns + " FROM price_intents WHERE status IN ('pending', 'uncertain')";
  // Filters to one rig across all of its currencies.
  if (rig_id) sql += " AND rig_id = ?";
  sql += " ORDER BY created_at ASC";
  Statement st(conn, sql);
  if (rig_id) st.bind_text(1, *rig_id);
  std::vector<PriceIntent> out;
  while (st.step()) out.push_back(read_intent(st));
  return out;
}

std::size_t CustomerState::unresolved_count() const {
  Connection conn = open_connection(path_);
  // Same condition as unresolved, so the count matches the unfiltered list.
  Statement st(conn, "SELECT COUNT(*) FROM price_intents WHERE status IN ('pending', 'uncertain')");
  st.step();
  return static_cast<std::size_t>(st.column_int64(0));
}

// Refuses with unresolved_price_write while any intent of this rig and currency is pending or
// uncertain, so one pair has at most one open intent. A repeated execution_id violates the primary
// key.
void CustomerState::reserve_intent(const IntentReservation& in) {
  const std::int64_t now = unix_seconds();
  write([&](Connection& conn) {
    {
      Statement st(conn,
                   "SELECT 1 FROM price_intents WHERE rig_id = ? AND currency = ? "
                   "AND status IN ('pending', 'uncertain') LIMIT 1");
      st.bind_text(1, in.rig_id).bind_text(2, in.currency);
      if (st.step()) throw CustomerStateError("unresolved_price_write");
    }
    Statement ins(conn, std::string("INSERT INTO price_intents (") + kIntentColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.bind_text(1, in.execution_id)
        .bind_text(2, in.rig_id)
        .bind_text(3, in.currency)
        .bind_text(4, in.item_digest)
        .bind_text(5, in.previous_price)
        .bind_text(6, in.candidate_price)
        .bind_text(7, in.context_digest)
        .bind_int64(8, in.permit_expires_at)
        .bind_text(9, "pending")
        .bind_int64(10, now)
        .bind_int64(11, now)
        .bind_text(12, "send_not_confirmed");
    ins.step();
  });
}

void CustomerState::finish_intent(std::string_view execution_id, std::string_view status,
                                  std::string_view detail_code) {
  // Only verified and uncertain are accepted as results.
  const bool status_ok = status == "verified" || status == "uncertain";
  // detail_code becomes the event's detail as well, and is limited to 80 ASCII bytes.
  if (!status_ok || detail_code.size() > 80 || !core::text::is_ascii(detail_code)) {
    throw CustomerStateError("intent_result_invalid");
  }
  write([&](Connection& conn) {
    std::string rig_id, currency, current;
    {
      Statement st(conn, "SELECT rig_id, currency, status FROM price_intents WHERE execution_id = ?");
      st.bind_text(1, execution_id);
      if (!st.step()) throw CustomerStateError("intent_missing");
      rig_id = st.column_text(0);
      currency = st.column_text(1);
      current = st.column_text(2);
    }
    // An uncertain intent may be finished again. A verified one reports intent_missing, just like
    // an unknown id.
    if (current != "pending" && current != "uncertain") throw CustomerStateError("intent_missing");
    const std::int64_t now = unix_seconds();
    Statement up(conn, "UPDATE price_intents SET status = ?, detail_code = ?, updated_at = ? WHERE execution_id = ?");
    up.bind_text(1, status).bind_text(2, detail_code).bind_int64(3, now).bind_text(4, execution_id);
    up.step();
    append_event(conn, now, rig_id, currency, "price", detail_code);
  });
}

// The limit is clamped to 1..200: 0 or a negative value returns one event, and 500 returns 200.
// Events come newest first by insertion id, not by at.
std::vector<HistoryEvent> CustomerState::history(std::int64_t limit) const {
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  Connection conn = open_connection(path_);
  Statement st(conn, "SELECT at, rig_id, currency, kind, detail_code FROM events ORDER BY id DESC LIMIT ?");
  st.bind_int64(1, limit);
  std::vector<HistoryEvent> out;
  while (st.step()) {
    HistoryEvent e;
    e.at = st.column_int64(0);
    // A NULL rig or currency stays unset and is written as JSON null by to_json.
    if (!st.column_is_null(1)) e.rig_id = st.column_text(1);
    if (!st.column_is_null(2)) e.currency = st.column_text(2);
    e.kind = st.column_text(3);
    e.detail_code = st.column_text(4);
    out.push_back(std::move(e));
  }
  return out;
}

std::int64_t CustomerState::last_verified_at(std::string_view rig_id, std::string_view currency) const {
  Connection conn = open_connection(path_);
  Statement st(conn,
               "SELECT MAX(updated_at) FROM price_intents WHERE rig_id = ? AND currency = ? AND status = 'verified'");
  st.bind_text(1, rig_id).bind_text(2, currency);
  // MAX over no matching rows yields one NULL row, so a pair with no verified intent reads as 0.
  if (!st.step() || st.column_is_null(0)) return 0;
  return st.column_int64(0);
}

}  // namespace customer_state
