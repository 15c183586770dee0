/*
 * Wraps a read-mostly client for a rental provider so that each request passes an endpoint
 * allow-list, a per-key request budget and a nonce that never goes backwards, then one HTTPS
 * exchange whose reply is strictly decoded. ProviderBudget keeps two SQLite files, both keyed by a
 * SHA-256 hex digest of the API key. The budget file holds the clock row and the attempts of each
 * key. The nonce ledger holds the highest nonce issued and the clock reading it was issued at.
 * CustomerProvider::request reserves an attempt and draws a nonce before it sends, and backs the
 * key off when the provider answers 429. Its only write, POST /rig/batch, is accepted only on a
 * thread armed by execute_exact, which first checks the item against the rebuilt price payload.
 */
#include "vantrel_customer/provider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "platform/appdata.hpp"
#include "pricewright/advisor_link.hpp"
#include "pricewright/trust_settings.hpp"

namespace provider {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::ColumnType;
using core::sqlite::Connection;
using core::sqlite::Statement;

const std::string_view& API_BASE = trust_settings::PROVIDER_BASE_URL;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// ---- codes and sentences -------------------------------------------------------

[[noreturn]] void api_fail(const char* code, const char* message, std::optional<int> status = std::nullopt) {
  // ApiError carries a code, a sentence and, when given, an HTTP status.
  throw ApiError(code, message, status);
}

[[noreturn]] void throttled_by_budget() {
  api_fail("provider_throttled", "Provider budget is temporarily exhausted", BUDGET_REFUSAL_STATUS);
}
[[noreturn]] void clock_rollback() { api_fail("clock_rollback", "Provider dispatch paused after clock rollback"); }
[[noreturn]] void clock_invalid() { api_fail("clock_invalid", "Provider clock could not be verified"); }
[[noreturn]] void nonce_invalid() {
  api_fail("nonce_migration_invalid", "Previous provider nonce could not be verified");
}
[[noreturn]] void migration_unavailable() {
  api_fail("nonce_migration_unavailable", "Previous provider nonce ledger is unavailable");
}
[[noreturn]] void ledger_unavailable() { api_fail("nonce_ledger_unavailable", "Provider nonce ledger is unavailable"); }

[[noreturn]] void endpoint_forbidden() {
  api_fail("customer_endpoint_forbidden", "Unsupported customer provider operation");
}
[[noreturn]] void response_unavailable() { api_fail("provider_unavailable", "Provider response unavailable"); }
[[noreturn]] void body_limit() { api_fail("provider_body_limit", "Provider response is too large"); }

// Item checks fail as core::ValueError rather than ApiError.
[[noreturn]] void item_invalid() { throw core::ValueError("provider_item_invalid"); }

// ---- budget file and ledger SQL ----------------------------------------------------

constexpr const char* kBudgetScript[] = {
    "CREATE TABLE IF NOT EXISTS clocks(k TEXT PRIMARY KEY,last INTEGER NOT NULL,nonce INTEGER NOT NULL,"
    "blocked INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS attempts(k TEXT NOT NULL,at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS attempts_key_time ON attempts(k,at)",
};
// One row per key: nonce is the highest issued, and last is the clock reading it was issued at,
// stored as the reading's own type (integer or real).
constexpr const char* kLedgerScript =
    "CREATE TABLE IF NOT EXISTS nonces(k TEXT PRIMARY KEY,nonce INTEGER NOT NULL,last REAL NOT NULL)";

// A new key starts at last 0, nonce 0 and no block; the insert is ignored when the row already
// exists.
constexpr const char* kCreateClock = "INSERT OR IGNORE INTO clocks VALUES(?,0,0,0)";
constexpr const char* kReadClock = "SELECT last,nonce,blocked FROM clocks WHERE k=?";
constexpr const char* kAdvanceClock = "UPDATE clocks SET last=? WHERE k=?";
// Deleting at or before now minus the window leaves only attempts strictly inside the last
// BUDGET_WINDOW_SECONDS seconds for kCount.
constexpr const char* kPrune = "DELETE FROM attempts WHERE k=? AND at<=?";
constexpr const char* kCount = "SELECT COUNT(*) FROM attempts WHERE k=?";
constexpr const char* kAdmit = "INSERT INTO attempts VALUES(?,?)";
constexpr const char* kBlock = "UPDATE clocks SET blocked=? WHERE k=?";
constexpr const char* kReadShared = "SELECT nonce,last FROM nonces WHERE k=?";
constexpr const char* kWriteShared =
    "INSERT INTO nonces VALUES(?,?,?) ON CONFLICT(k) DO UPDATE SET nonce=excluded.nonce,last=excluded.last";
constexpr const char* kWriteLocal = "UPDATE clocks SET nonce=? WHERE k=?";
// A legacy file keeps its nonce in a meta row, which is read only as a floor.
constexpr const char* kLegacyRead = "SELECT value FROM meta WHERE key='api_nonce'";

// Both ledgers open with creation allowed and the same busy timeout, so a connection meeting
// another writer's lock waits up to that timeout instead of failing at once.
core::sqlite::OpenOptions ledger_open_options() {
  core::sqlite::OpenOptions o;
  o.busy_timeout_ms = LEDGER_BUSY_TIMEOUT_MS;
  o.create = true;
  return o;
}

// Runs fn inside a connection's open transaction: commit on success, roll
// back (when still open) and rethrow on failure.
template <class F>
auto commit_or_rollback(Connection& db, F&& fn) {
  // fn issues BEGIN itself; COMMIT runs only while a transaction is still open, and any exception
  // rolls the transaction back and propagates unchanged.
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      if (db.in_transaction()) db.exec("COMMIT");
    } else {
      auto result = fn();
      if (db.in_transaction()) db.exec("COMMIT");
      return result;
    }
  } catch (...) {
    core::sqlite::detail::rollback_if_open(db);
    throw;
  }
}

// Whole seconds of a clock reading, truncated toward zero. A reading without
// one (not finite, beyond 64 bits) is a conversion failure, not a code.
std::int64_t whole_seconds(const ClockReading& reading) {
  if (const auto* i = std::get_if<std::int64_t>(&reading)) return *i;
  const double d = std::get<double>(reading);
  if (!std::isfinite(d)) throw core::ValueError("clock reading has no whole-second value");
  // For example, 12.9 gives 12 and -0.5 gives 0.
  const double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it converts.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw core::ValueError("clock reading has no whole-second value");
  return static_cast<std::int64_t>(t);
}

// RFC 8089 file URI of an absolute path, every byte outside the unreserved
// set and "/" percent-encoded, so no character of the path can act as URI
// syntax (a "?" or "#" in a folder name included).
std::string file_uri(const fs::path& absolute) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.native()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// The storage class is kept so that _nonce_value can refuse a real, blob or null nonce; for those
// types both integer and text stay empty.
ProviderBudget::StoredValue stored_value(const Statement& row, int column) {
  ProviderBudget::StoredValue v;
  v.type = row.column_type(column);
  if (v.type == ColumnType::integer) v.integer = row.column_int64(column);
  if (v.type == ColumnType::text) v.text = row.column_text(column);
  return v;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- strict decoding -----------------------------------------------------------------

core::json::Value safe_json(std::string_view raw) {
  core::json::ReadOptions options;
  // Fractions are read as exact decimals, so prices are never rounded through double.
  options.fractions = core::json::FractionMode::as_decimal;
  options.allow_nonfinite = false;
  options.reject_duplicate_keys = true;
  options.detect_encoding = true;  // RFC 4627 detection; a UTF-8 BOM is skipped
  options.allow_bom = true;
  options.allow_lone_surrogates = true;
  options.allow_raw_surrogates = true;  // let through as those code points, never joined
  options.max_depth = 256;
  // The transport caps bodies at 4 MiB; a UTF-32 body grows at most to 3/4
  // of that once transcoded, so this limit never cuts an accepted body.
  options.max_bytes = MAX_READ_BYTES;
  try {
    return core::json::parse(raw, options);
  } catch (const core::JsonError& e) {
    // Only these two reasons are renamed to ValueError codes; every other JsonError is rethrown as
    // it is.
    if (e.reason() == core::JsonError::Reason::nonfinite) throw core::ValueError("nonfinite_json");
    if (e.reason() == core::JsonError::Reason::duplicate_key) throw core::ValueError("duplicate_json_key");
    throw;
  }
}

void NoRedirect::configure(core::http::Policy& policy) {
  policy.redirects = core::http::RedirectMode::refuse;
  policy.max_redirects = 0;
}

void NoRedirect::redirect_request() { throw core::ValueError("redirect_forbidden"); }

// ---- request budget and nonce ledger -------------------------------------------------------

namespace {

// An injected reading source wins; otherwise the wall time of the given clock is read, or of the
// system clock when none is given.
ClockReadingSource reading_of(BudgetOptions& options) {
  if (options.reading) return std::move(options.reading);
  return [clock = core::clock::or_system(std::move(options.clock))] { return ClockReading{clock->wall()}; };
}

}  // namespace

// Creates both parent folders with owner-only permissions, then applies each schema once on a
// short-lived connection.
ProviderBudget::ProviderBudget(fs::path path, std::string_view api_key, BudgetOptions options)
    : path_(std::move(path)),
      key_(core::crypto::sha256_hex(api_key)),
      clock_(reading_of(options)),
      legacy_paths_(std::move(options.legacy_paths)) {
  if (!path_.parent_path().empty()) core::files::create_directories(path_.parent_path(), 0700);
  if (options.nonce_path) {
    nonce_path_ = std::move(*options.nonce_path);
  } else {
    // The default ledger sits under the platform's local app data (or user) folder, so several
    // budget files can use one ledger, one row per key.
    nonce_path_ = platform::local_app_data_or_user_folder() / "Orbisk" / "Vantrel" / NONCE_FILE_NAME;
  }
  if (!nonce_path_.parent_path().empty()) core::files::create_directories(nonce_path_.parent_path(), 0700);
  {
    Connection db = _db();
    for (const char* statement : kBudgetScript) db.exec(statement);
  }
  {
    Connection db = _nonce_db();
    db.exec(kLedgerScript);
  }
}

Connection ProviderBudget::_db() const { return Connection(path_.string(), ledger_open_options()); }

Connection ProviderBudget::_nonce_db() const { return Connection(nonce_path_.string(), ledger_open_options()); }

// An integer or text column is accepted when its text is 0, or 1 to 19 digits without a leading
// zero below 2^63-1; anything else is nonce_invalid. A negative integer fails the digit check
// after to_string.
std::int64_t ProviderBudget::_nonce_value(const StoredValue& value) {
  std::string text;
  if (value.type == ColumnType::integer) {
    text = std::to_string(value.integer);
  } else if (value.type == ColumnType::text) {
    text = value.text;
  } else {
    nonce_invalid();
  }
  // 0|[1-9][0-9]{0,18}
  if (!is_digits(text) || text.size() > 19 || (text.size() > 1 && text[0] == '0')) nonce_invalid();
  // 19 digits may still exceed 2^63 - 1; compare as text of equal length.
  if (text.size() == 19 && text >= "9223372036854775807") nonce_invalid();
  return std::stoll(text);
}

// Gives the highest nonce in the listed legacy files, or 0 when none is listed or none holds one.
// A listed file that is missing or can't be opened or read fails the whole draw with
// nonce_migration_unavailable; it is never skipped.
std::int64_t ProviderBudget::_legacy_floor() const {
  std::int64_t floor = 0;
  for (const fs::path& legacy : legacy_paths_) {
    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) migration_unavailable();
    std::optional<StoredValue> value;
    try {
      const fs::path resolved = fs::canonical(fs::absolute(legacy));
      core::sqlite::OpenOptions o;
      o.busy_timeout_ms = LEDGER_BUSY_TIMEOUT_MS;
      o.readonly = true;
      o.uri = true;
      // With mode=ro the file is opened read-only and never created.
      Connection db(file_uri(resolved) + "?mode=ro", o);
      Statement read(db, kLegacyRead);
      if (read.step()) value = stored_value(read, 0);
    } catch (const core::SqliteError&) {
      migration_unavailable();
    } catch (const fs::filesystem_error&) {
      migration_unavailable();
    }
    // A legacy file without the meta row leaves the floor as it is.
    if (value) floor = std::max(floor, _nonce_value(*value));
  }
  return floor;
}

// Takes the budget file's write lock before reading the clock, creates the key's row on first use,
// refuses a reading older than the stored one and stores the new reading. Each caller runs it
// inside commit_or_rollback, which ends the BEGIN.
ProviderBudget::Begun ProviderBudget::_begin(Connection& db) const {
  db.exec("BEGIN IMMEDIATE");
  Begun b;
  b.now = whole_seconds(clock_());
  Statement(db, kCreateClock).bind_text(1, key_).step();
  {
    Statement read(db, kReadClock);
    read.bind_text(1, key_);
    if (!read.step()) throw core::SqliteError(1, "clock row missing after insert");
    const std::int64_t last = read.column_int64(0);
    b.nonce = stored_value(read, 1);
    b.blocked = read.column_int64(2);
    // For example, with last 1000 and now 990 this throws clock_rollback; the rollback keeps last
    // at 1000.
    if (b.now < last) clock_rollback();
  }
  Statement(db, kAdvanceClock).bind_int64(1, b.now).bind_text(2, key_).step();
  return b;
}

void ProviderBudget::reserve() const {
  Connection db = _db();
  commit_or_rollback(db, [&] {
    const Begun b = _begin(db);
    // Pruning comes first, so the count sees only attempts inside the window.
    Statement(db, kPrune).bind_text(1, key_).bind_int64(2, b.now - BUDGET_WINDOW_SECONDS).step();
    Statement count(db, kCount);
    count.bind_text(1, key_);
    count.step();
    const std::int64_t attempts = count.column_int64(0);
    // A blocked key refuses until now reaches the stored block time. The refusal rolls the
    // transaction back, so a refused call records no attempt.
    if (b.now < b.blocked || attempts >= BUDGET_LIMIT) throttled_by_budget();
    // The attempt is committed at once, so each admitted reserve stays spent whatever the request
    // does next.
    Statement(db, kAdmit).bind_text(1, key_).bind_int64(2, b.now).step();
  });
}

void ProviderBudget::backoff(std::int64_t seconds) const {
  Connection db = _db();
  commit_or_rollback(db, [&] {
    const Begun b = _begin(db);
    // For example, a Retry-After of 0 is raised to MIN_BACKOFF_SECONDS.
    const std::int64_t wait = std::clamp(seconds, MIN_BACKOFF_SECONDS, MAX_BACKOFF_SECONDS);
    // now + wait cannot overflow a sensible clock, but a huge injected one could.
    const std::int64_t until = b.now > kInt64Max - wait ? kInt64Max : b.now + wait;
    // Taking the maximum means a shorter backoff never cuts short a longer block already in force.
    Statement(db, kBlock).bind_int64(1, std::max(b.blocked, until)).bind_text(2, key_).step();
  });
}

// The nonce is the larger of the scaled clock and one past the highest of the legacy floor, the
// budget file's copy and the ledger's value. Both files are held with BEGIN IMMEDIATE, the budget
// file on the outside, so concurrent draws for the same files run one after the other. A
// SqliteError from either becomes nonce_ledger_unavailable.
std::int64_t ProviderBudget::nonce() const {
  try {
    Connection db = _db();
    return commit_or_rollback(db, [&]() -> std::int64_t {
      const Begun b = _begin(db);
      std::int64_t floor = _legacy_floor();
      floor = std::max(floor, _nonce_value(b.nonce));

      std::int64_t next = 0;
      {
        Connection shared = _nonce_db();
        next = commit_or_rollback(shared, [&]() -> std::int64_t {
          shared.exec("BEGIN IMMEDIATE");
          // The reading is taken once this ledger's write lock is held: every
          // `last` already stored was then read earlier in real time, so only
          // a clock that really went back can fall below it. Read before the
          // lock, two processes racing for it could see each other's later
          // reading and refuse a good clock.
          const ClockReading observed = clock_();
          const double* as_double = std::get_if<double>(&observed);
          // A negative or non-finite reading is refused before any comparison or scaling.
          if (as_double != nullptr && (!std::isfinite(*as_double) || *as_double < 0)) clock_invalid();
          if (as_double == nullptr && std::get<std::int64_t>(observed) < 0) clock_invalid();

          Statement read(shared, kReadShared);
          read.bind_text(1, key_);
          if (read.step()) {
            floor = std::max(floor, _nonce_value(stored_value(read, 0)));
            const ColumnType last_type = read.column_type(1);
            // A stored last of text, blob or null refuses the draw as a rollback rather than being
            // guessed at.
            if (last_type != ColumnType::integer && last_type != ColumnType::real) clock_rollback();
            if (last_type == ColumnType::real) {
              const double last = read.column_double(1);
              if (!std::isfinite(last)) clock_rollback();
              // Comparisons that mix an integer and a real value go through long double.
              const bool behind = as_double != nullptr
                                      ? *as_double < last
                                      : static_cast<long double>(std::get<std::int64_t>(observed)) <
                                            static_cast<long double>(last);
              if (behind) clock_rollback();
            } else {
              const std::int64_t last = read.column_int64(1);
              const bool behind = as_double != nullptr ? static_cast<long double>(*as_double) <
                                                             static_cast<long double>(last)
                                                       : std::get<std::int64_t>(observed) < last;
              if (behind) clock_rollback();
            }
          }

          // observed x 10000, truncated, compared with the bound before it is
          // held in 64 bits.
          const __int128 bound = kInt64Max;  // 2^63 - 1 itself is refused
          __int128 scaled;
          if (as_double != nullptr) {
            // For example, with 10000 units per second a reading of 12.34567 gives trunc(123456.7)
            // = 123456.
            const double product = std::trunc(*as_double * static_cast<double>(NONCE_UNITS_PER_SECOND));
            if (product >= 9223372036854775807.0) nonce_invalid();  // i.e. >= 2^63
            scaled = static_cast<__int128>(static_cast<std::int64_t>(product));
          } else {
            // Readings are non-negative here and the product is formed in 128 bits, so it cannot
            // wrap before the bound check.
            scaled = static_cast<__int128>(std::get<std::int64_t>(observed)) * NONCE_UNITS_PER_SECOND;
          }
          // For example, with a floor of 500000 and a scaled clock of 400000 the nonce is 500001,
          // so it still rises when the clock lags the ledger.
          const __int128 candidate = std::max(scaled, static_cast<__int128>(floor) + 1);
          if (candidate >= bound) nonce_invalid();
          const auto value = static_cast<std::int64_t>(candidate);

          Statement write(shared, kWriteShared);
          write.bind_text(1, key_).bind_int64(2, value);
          if (as_double != nullptr) {
            // last keeps the reading's own type, and the next draw's comparison branches on that
            // type.
            write.bind_double(3, *as_double);
          } else {
            write.bind_int64(3, std::get<std::int64_t>(observed));
          }
          write.step();
          return value;
        });
      }
      // The budget file's copy is written only after the ledger has committed, and the next draw
      // uses it as a floor.
      Statement(db, kWriteLocal).bind_int64(1, next).bind_text(2, key_).step();
      return next;
    });
  } catch (const core::SqliteError&) {
    ledger_unavailable();
  }
}

// ---- the customer provider -----------------------------------------------------------------

namespace {

// Deep equality of JSON values with object member order ignored.
bool same_value(const Value& a, const Value& b) {
  // Values of different kinds never compare equal, so integer 5 and decimal 5 differ.
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const Object& x = a.as_object();
    const Object& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      const Value* other = y.find(name);
      if (other == nullptr || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_value(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_decimal()) return a.as_decimal() == b.as_decimal();
  return a == b;
}

// Only a to z change; every other byte passes through.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "/rig/" and 1..100 positive ids without leading zeros, joined by ";".
bool rig_id_list(std::string_view endpoint) {
  // For example, "/rig/12;34" passes, while "/rig/", "/rig/1;;2", "/rig/012", "/rig/1;" and a list
  // of 101 ids fail.
  constexpr std::string_view prefix = "/rig/";
  if (endpoint.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = endpoint.substr(prefix.size());
  std::size_t ids = 0;
  while (true) {
    const std::size_t end = rest.find(';');
    const std::string_view id = rest.substr(0, end);
    if (!is_digits(id) || id[0] == '0') return false;
    if (++ids > MAX_RIG_IDS) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

// Ignores proxies, refuses redirects, caps the body at MAX_BODY_BYTES and skips error bodies. A
// too_large failure becomes provider_body_limit, an allocation failure propagates, and every other
// failure becomes provider_unavailable.
TransportReply https_exchange(const std::string& base_url, const std::string& ca_file, const TransportLimits& limits,
                              const std::string& method, const std::string& endpoint, const std::string& body,
                              const core::http::Headers& headers) {
  core::http::Policy policy;
  policy.proxy = core::http::ProxyMode::ignore;
  NoRedirect::configure(policy);
  policy.connect_timeout = limits.connect;
  policy.idle_timeout = limits.step;
  policy.total_timeout = limits.total;
  policy.max_body = MAX_BODY_BYTES;
  policy.error_body = core::http::ErrorBodyMode::skip;
  policy.ca_file = ca_file;
  core::http::Request request;
  request.method = method;
  request.url = base_url + endpoint;
  request.headers = headers;
  request.body = body;
  core::http::Response response;
  try {
    response = core::http::send(request, policy);
  } catch (const core::http::HttpError& e) {
    if (e.kind() == core::http::FailureKind::too_large) body_limit();
    response_unavailable();  // a refused redirect included; the cause is not attached
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    response_unavailable();
  }
  TransportReply reply;
  reply.status = static_cast<int>(response.status);
  reply.headers = std::move(response.headers);
  // When the body was not read, the reply body stays empty.
  if (response.body_read) reply.body = std::move(response.body);
  return reply;
}

// The exact-spelling header value; the last of repeated ones wins.
std::optional<std::string> header_exact(const core::http::Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) found = v;
  }
  return found;
}

}  // namespace

// Base URL, CA file and limits are captured by value, so the returned transport does not depend on
// its arguments staying alive.
Transport https_transport(std::string base_url, std::string ca_file, TransportLimits limits) {
  return [base_url = std::move(base_url), ca_file = std::move(ca_file), limits](
             const std::string& method, const std::string& endpoint, const std::string& body,
             const core::http::Headers& headers) {
    return https_exchange(base_url, ca_file, limits, method, endpoint, body, headers);
  };
}

CustomerProvider::CustomerProvider(const secrets::Credentials& credentials, ProviderBudget budget,
                                   ProviderOptions options)
    : CustomerProvider(credentials, std::make_shared<const ProviderBudget>(std::move(budget)), std::move(options)) {}

namespace {
api::ClientOptions base_options() {
  api::ClientOptions o;
  o.timeout = TIMEOUT_SECONDS;
  o.allow_writes = false;
  return o;
}
}  // namespace

CustomerProvider::CustomerProvider(const secrets::Credentials& credentials,
                                   std::shared_ptr<const ProviderBudget> budget, ProviderOptions options)
    : MrrApiClient(credentials, [budget] { return budget->nonce(); }, base_options()),
      budget_(std::move(budget)),
      clock_(core::clock::or_system(std::move(options.clock))),
      transport_(std::move(options.transport)) {
  // Without an injected transport, requests go to API_BASE with default limits and an empty CA
  // file, through a lambda that captures this.
  if (!transport_) {
    transport_ = [this](const std::string& method, const std::string& endpoint, const std::string& body,
                        const core::http::Headers& headers) { return _https(method, endpoint, body, headers); };
  }
}

CustomerProvider::~CustomerProvider() = default;

TransportReply CustomerProvider::_https(const std::string& method, const std::string& endpoint,
                                        const std::string& body, const core::http::Headers& headers) const {
  return https_exchange(std::string(API_BASE), std::string(), TransportLimits{}, method, endpoint, body, headers);
}

// Only exact matches pass, plus a /rig/ id list; a query string or a trailing slash fails.
bool CustomerProvider::allowed_get(std::string_view endpoint) {
  static constexpr std::string_view fixed[] = {"/whoami", "/account/currencies", "/pricing", "/info/algos",
                                               "/rig/mine", "/rig",              "/rental",  "/riggroup"};
  for (std::string_view e : fixed) {
    if (endpoint == e) return true;
  }
  return rig_id_list(endpoint);
}

// Returns the hook armed for the calling thread, or null, holding armed_mutex_ only for the
// lookup.
BeforeSend* CustomerProvider::_guard() {
  std::lock_guard<std::mutex> g(armed_mutex_);
  auto it = armed_.find(std::this_thread::get_id());
  return it == armed_.end() ? nullptr : &it->second;
}

bool CustomerProvider::armed() const {
  std::lock_guard<std::mutex> g(armed_mutex_);
  return armed_.count(std::this_thread::get_id()) != 0;
}

ApiResponse CustomerProvider::request(const std::string& method, const std::string& endpoint,
                                      const std::optional<Object>& params) {
  // 1. The allow-list, before any lock, attempt or nonce.
  BeforeSend* guard = nullptr;
  // A POST to /rig/batch is accepted only from a thread that execute_exact has armed; every other
  // method and endpoint is refused.
  if (method == "GET") {
    if (!allowed_get(endpoint)) endpoint_forbidden();
  } else if (method == "POST" && endpoint == "/rig/batch") {
    guard = _guard();
    if (guard == nullptr) endpoint_forbidden();
  } else {
    endpoint_forbidden();
  }

  // 2. Request lock, then the barrier; left barrier first on every way out.
  auto request_lock = _acquire_request_lock();
  api::ProviderDispatchBarrier barrier(credentials().api_key());

  // 3-4. One attempt, one nonce: both stay spent whatever happens next.
  budget_->reserve();
  // When reserve refuses, no nonce is drawn.
  const std::string nonce = std::to_string(next_nonce()());

  // 5. Exactly these headers, in this order.
  core::http::Headers headers = api::_signed_headers(credentials(), nonce, endpoint);
  headers.emplace_back("Content-Type", CONTENT_TYPE);
  headers.emplace_back("User-Agent", USER_AGENT);

  // 6. Compact JSON body, "{}" at least; non-finite numbers refused.
  const Value body_value(params && !params->empty() ? *params : Object{});
  // A NaN or infinity in params fails here as ValueError, after the attempt and the nonce are
  // already spent.
  if (core::json::has_nonfinite(body_value)) throw core::ValueError("Out of range float values are not JSON compliant");
  const std::string body = core::json::write_compact(body_value);

  // 7. The before-send hook of the exact write in progress.
  if (method == "POST") (*guard)();

  // 8-9. One exchange.
  const auto start = std::chrono::steady_clock::now();
  // elapsed_ms counts from just before this exchange.
  TransportReply reply = transport_(method, endpoint, body, headers);

  // 10. Throttled: block the key for what the server asks (digits only).
  if (reply.status == 429) {
    // A missing header falls back to DEFAULT_RETRY_AFTER and an unparsable one to
    // DEFAULT_BACKOFF_SECONDS; backoff then clamps either value.
    const std::string retry_after = header_exact(reply.headers, "Retry-After").value_or(DEFAULT_RETRY_AFTER);
    const std::int64_t seconds = core::http::parse_retry_after(retry_after).value_or(DEFAULT_BACKOFF_SECONDS);
    budget_->backoff(seconds);
    api_fail("provider_throttled", "Provider asked to slow down", 429);
  }
  // 11.
  if (reply.status != 200) api_fail("provider_unavailable", "Provider did not accept request", reply.status);
  // 12.
  if (reply.body.size() > MAX_BODY_BYTES) body_limit();
  // 13.
  Value decoded;
  try {
    decoded = safe_json(reply.body);
  } catch (const std::exception&) {
    // Every decoding failure, duplicate keys and non-finite numbers included, is reported as
    // provider_schema_invalid.
    api_fail("provider_schema_invalid", "Provider schema could not be verified");
  }
  // 14.
  const Value* success = decoded.is_object() ? decoded.find("success") : nullptr;
  const Value* data = decoded.is_object() ? decoded.find("data") : nullptr;
  // success must be the boolean true; data must be present, but any value, null included, is
  // passed on.
  if (success == nullptr || !success->is_bool() || !success->as_bool() || data == nullptr)
    api_fail("provider_rejected", "Provider rejected request");
  // 15.
  ApiResponse response;
  response.endpoint = endpoint;
  response.method = method;
  response.status = reply.status;
  response.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  response.payload = *data;
  return response;
}

ApiResponse CustomerProvider::execute_exact(const Value& item, const BeforeSend& before_send) {
  // 1. An object with an integer id.
  if (!item.is_object()) item_invalid();
  const Value* id = item.find("id");
  if (id == nullptr || !id->is_integer()) item_invalid();
  // 2. price: exactly one member besides "type", itself an object.
  const Value* price_member = item.find("price");
  // A missing price counts as an empty object, which then fails for having no currency.
  const Value price = price_member != nullptr ? *price_member : Value(Object{});
  if (!price.is_object()) item_invalid();
  const Value* currency_object = nullptr;
  std::string currency;
  for (const auto& [name, value] : price.as_object()) {
    if (name == "type") continue;
    // A second member other than "type" refuses the item, so only one currency is allowed.
    if (currency_object != nullptr) item_invalid();
    currency = name;
    currency_object = &value;
  }
  if (currency_object == nullptr || !currency_object->is_object()) item_invalid();
  // 3. Rebuild it; a refusal of the rebuild passes unchanged.
  const Value* amount = currency_object->find("price");
  const Value* type = price.find("type");
  // For example, currency BTC with type "th" gives "BTC/TH/day"; a missing or non-text type gives
  // "BTC//day".
  const std::string unit =
      currency + "/" + (type != nullptr && type->is_string() ? ascii_upper(type->as_string()) : std::string()) + "/day";
  const Value rebuilt(advisor_link::provider_price_payload(Value(id->integer_digits()),
                                                           amount != nullptr ? *amount : Value(),
                                                           Value(currency), Value(unit)));
  // 4. Exactly what the rebuild gives, and a hook to call.
  if (!same_value(rebuilt, item) || !before_send) item_invalid();
  // 5. A hook that starts another exact write (on this object, or on any
  // other while it holds the dispatch barrier) is refused, never left to wait
  // for itself.
  if (armed() || api::dispatch_held_by_current_thread()) throw core::ValueError("provider_send_busy");

  // 6-8. Armed exactly for the duration of the post.
  {
    std::lock_guard<std::mutex> g(armed_mutex_);
    // The busy check above ensures this thread has no entry yet.
    armed_.emplace(std::this_thread::get_id(), before_send);
  }
  // Its destructor erases this thread's entry on every way out of post, whether post returns or
  // throws.
  struct Disarm {
    CustomerProvider* self;
    ~Disarm() {
      std::lock_guard<std::mutex> g(self->armed_mutex_);
      self->armed_.erase(std::this_thread::get_id());
    }
  } disarm{this};
  Object params;
  params.set("rigs", Value(Array{item}));
  return post("/rig/batch", params);
}

}  // namespace provider
