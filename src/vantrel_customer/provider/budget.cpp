/*
 * Keeps a persistent per-key request budget and a strictly rising nonce in two SQLite files: a
 * per-profile budget database and an account-wide nonce ledger. The constructor creates both files
 * and their tables. Each public call then opens a fresh connection and calls begin(), which takes
 * the write lock with BEGIN IMMEDIATE and refuses a clock reading earlier than the stored one. The
 * work finishes through commit_or_rollback. reserve() and backoff() touch only the budget
 * database, while nonce() combines legacy files, the budget database and the ledger, writing the
 * result back to both stores.
 */
#include "vantrel_customer/provider/budget.hpp"

#define PW_PROVIDER_INTERNAL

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
#include "pricewright/trust_settings.hpp"

#include "vantrel_customer/provider/internal.hpp"

namespace provider {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::ColumnType;
using core::sqlite::Connection;
using core::sqlite::Statement;
using namespace internal;

namespace {

// ---- budget file and ledger SQL ----------------------------------------------------

constexpr const char* kBudgetScript[] = {
    ("CREATE TABLE IF NOT EXISTS clocks(k TEXT PRIMARY KEY,last INTEGER NOT NULL,nonce INTEGER NOT NULL,"
     "blocked INTEGER NOT NULL)"),
    "CREATE TABLE IF NOT EXISTS attempts(k TEXT NOT NULL,at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS attempts_key_time ON attempts(k,at)",
};
// The ledger's last column keeps the clock reading in whichever form it arrived, REAL for a double
// reading and INTEGER for a whole one, so nonce() must handle both types on read.
constexpr const char* kLedgerScript =
    "CREATE TABLE IF NOT EXISTS nonces(k TEXT PRIMARY KEY,nonce INTEGER NOT NULL,last REAL NOT NULL)";

// A new key starts at last=0, nonce=0, blocked=0; OR IGNORE leaves an existing row untouched, so
// this runs on every begin().
constexpr const char* kCreateClock = "INSERT OR IGNORE INTO clocks VALUES(?,0,0,0)";
constexpr const char* kReadClock = "SELECT last,nonce,blocked FROM clocks WHERE k=?";
constexpr const char* kAdvanceClock = "UPDATE clocks SET last=? WHERE k=?";
// Uses <=, so an attempt made exactly one window ago no longer counts: with now=1000 and a window
// of W seconds, an attempt at 1000-W is removed.
constexpr const char* kPrune = "DELETE FROM attempts WHERE k=? AND at<=?";
constexpr const char* kCount = "SELECT COUNT(*) FROM attempts WHERE k=?";
constexpr const char* kAdmit = "INSERT INTO attempts VALUES(?,?)";
constexpr const char* kBlock = "UPDATE clocks SET blocked=? WHERE k=?";
constexpr const char* kReadShared = "SELECT nonce,last FROM nonces WHERE k=?";
constexpr const char* kWriteShared =
    "INSERT INTO nonces VALUES(?,?,?) ON CONFLICT(k) DO UPDATE SET nonce=excluded.nonce,last=excluded.last";
constexpr const char* kWriteLocal = "UPDATE clocks SET nonce=? WHERE k=?";
constexpr const char* kLegacyRead = "SELECT value FROM meta WHERE key='api_nonce'";

// Used for both the budget file and the ledger; legacy_floor builds its own read-only, URI-mode
// options instead.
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
  // fn is expected to open the transaction itself, as begin() and the ledger lambda do; checking
  // in_transaction lets a fn that ended or never began one finish without a stray COMMIT.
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
  // Integer readings pass through unchanged, negatives included; callers decide whether a negative
  // reading is acceptable.
  if (const auto* i = std::get_if<std::int64_t>(&reading)) return *i;
  const double d = std::get<double>(reading);
  if (!std::isfinite(d)) throw core::ValueError("clock reading has no whole-second value");
  // Truncation goes toward zero, so 1700000000.9 becomes 1700000000 and -1.7 becomes -1.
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

// For NULL or REAL columns only the type is set; nonce_value then rejects anything that is neither
// integer nor text.
ProviderBudget::StoredValue stored_value(const Statement& row, int column) {
  ProviderBudget::StoredValue v;
  v.type = row.column_type(column);
  if (v.type == ColumnType::integer) v.integer = row.column_int64(column);
  if (v.type == ColumnType::text) v.text = row.column_text(column);
  return v;
}

}  // namespace

// ---- request budget and nonce ledger -------------------------------------------------------

namespace {

// An injected reading source takes precedence; otherwise the wall time of the given clock, or of
// the system clock, is used.
ClockReadingSource reading_of(BudgetOptions& options) {
  if (options.reading) return std::move(options.reading);
  return [clock = core::clock::or_system(std::move(options.clock))] { return ClockReading{clock->wall()}; };
}

}  // namespace

// Rows in both databases are keyed by the SHA-256 hex of the API key rather than by the key
// itself.
ProviderBudget::ProviderBudget(fs::path path, std::string_view api_key, BudgetOptions options)
    : path_(std::move(path)),
      key_(core::crypto::sha256_hex(api_key)),
      clock_(reading_of(options)),
      legacy_paths_(std::move(options.legacy_paths)) {
  if (!path_.parent_path().empty()) core::files::create_directories(path_.parent_path(), 0700);
  if (options.nonce_path) {
    nonce_path_ = std::move(*options.nonce_path);
  } else {
    nonce_path_ = platform::local_app_data_or_user_folder() / "Orbisk" / "Vantrel" / NONCE_FILE_NAME;
  }
  if (!nonce_path_.parent_path().empty()) core::files::create_directories(nonce_path_.parent_path(), 0700);
  {
    // Each database is opened only long enough to run its schema; every later operation opens its
    // own connection.
    Connection db = open_budget_db();
    for (const char* statement : kBudgetScript) db.exec(statement);
  }
  {
    Connection db = open_nonce_db();
    db.exec(kLedgerScript);
  }
}

Connection ProviderBudget::open_budget_db() const { return Connection(path_.string(), ledger_open_options()); }

Connection ProviderBudget::open_nonce_db() const { return Connection(nonce_path_.string(), ledger_open_options()); }

// Integer and text storage are both reduced to canonical decimal text before checking: text "007"
// or "-5" fails, and so does "9223372036854775807" itself, because the upper bound is excluded.
std::int64_t ProviderBudget::nonce_value(const StoredValue& value) {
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

// A listed legacy file that is missing, cannot be resolved or cannot be read stops the call
// through migration_unavailable instead of being skipped. A file without the api_nonce row adds
// nothing, and with no files the floor is 0.
std::int64_t ProviderBudget::legacy_floor() const {
  std::int64_t floor = 0;
  for (const fs::path& legacy : legacy_paths_) {
    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) migration_unavailable();
    std::optional<StoredValue> value;
    try {
      // The path is resolved through symlinks and then percent-encoded, so SQLite in URI mode
      // opens exactly this file with mode=ro.
      const fs::path resolved = fs::canonical(fs::absolute(legacy));
      core::sqlite::OpenOptions o;
      o.busy_timeout_ms = LEDGER_BUSY_TIMEOUT_MS;
      o.readonly = true;
      o.uri = true;
      Connection db(file_uri(resolved) + "?mode=ro", o);
      Statement read(db, kLegacyRead);
      if (read.step()) value = stored_value(read, 0);
    } catch (const core::SqliteError&) {
      migration_unavailable();
    } catch (const fs::filesystem_error&) {
      migration_unavailable();
    }
    if (value) floor = std::max(floor, nonce_value(*value));
  }
  return floor;
}

// db must have no open transaction. The reading is taken after BEGIN IMMEDIATE holds the write
// lock, so reading, comparing and advancing last is serialized across processes.
ProviderBudget::Begun ProviderBudget::begin(Connection& db) const {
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
    // A reading equal to last is accepted; only a strictly earlier one counts as a rollback.
    if (b.now < last) clock_rollback();
  }
  Statement(db, kAdvanceClock).bind_int64(1, b.now).bind_text(2, key_).step();
  return b;
}

void ProviderBudget::reserve() const {
  Connection db = open_budget_db();
  commit_or_rollback(db, [&] {
    const Begun b = begin(db);
    // Old attempts are pruned before counting, so the count covers only the current window.
    Statement(db, kPrune).bind_text(1, key_).bind_int64(2, b.now - BUDGET_WINDOW_SECONDS).step();
    Statement count(db, kCount);
    count.bind_text(1, key_);
    count.step();
    const std::int64_t attempts = count.column_int64(0);
    // A key is refused while a backoff is still running (now < blocked) or when the window already
    // holds BUDGET_LIMIT attempts.
    if (b.now < b.blocked || attempts >= BUDGET_LIMIT) throttled_by_budget();
    Statement(db, kAdmit).bind_text(1, key_).bind_int64(2, b.now).step();
  });
}

void ProviderBudget::backoff(std::int64_t seconds) const {
  Connection db = open_budget_db();
  commit_or_rollback(db, [&] {
    const Begun b = begin(db);
    // The requested wait is clamped, so 0 or a negative value becomes MIN_BACKOFF_SECONDS and a
    // huge one becomes MAX_BACKOFF_SECONDS.
    const std::int64_t wait = std::clamp(seconds, MIN_BACKOFF_SECONDS, MAX_BACKOFF_SECONDS);
    // now + wait cannot overflow a sensible clock, but a huge injected one could.
    const std::int64_t until = b.now > kInt64Max - wait ? kInt64Max : b.now + wait;
    // std::max keeps a longer block that is already recorded, so a shorter backoff never ends an
    // earlier one sooner.
    Statement(db, kBlock).bind_int64(1, std::max(b.blocked, until)).bind_text(2, key_).step();
  });
}

std::int64_t ProviderBudget::nonce() const {
  try {
    Connection db = open_budget_db();
    return commit_or_rollback(db, [&]() -> std::int64_t {
      const Begun b = begin(db);
      // The floor starts at the highest legacy value and then takes in this profile's last nonce;
      // the ledger's value is added under its own lock below.
      std::int64_t floor = legacy_floor();
      floor = std::max(floor, nonce_value(b.nonce));

      std::int64_t next = 0;
      {
        // The ledger is opened while the budget transaction still holds its lock, so locks are
        // always taken in the order budget, then ledger.
        Connection shared = open_nonce_db();
        next = commit_or_rollback(shared, [&]() -> std::int64_t {
          shared.exec("BEGIN IMMEDIATE");
          // The reading is taken once this ledger's write lock is held: every
          // `last` already stored was then read earlier in real time, so only
          // a clock that really went back can fall below it. Read before the
          // lock, two processes racing for it could see each other's later
          // reading and refuse a good clock.
          const ClockReading observed = clock_();
          const double* as_double = std::get_if<double>(&observed);
          if (as_double != nullptr && (!std::isfinite(*as_double) || *as_double < 0)) clock_invalid();
          if (as_double == nullptr && std::get<std::int64_t>(observed) < 0) clock_invalid();

          Statement read(shared, kReadShared);
          read.bind_text(1, key_);
          if (read.step()) {
            floor = std::max(floor, nonce_value(stored_value(read, 0)));
            const ColumnType last_type = read.column_type(1);
            // A NULL or text last in the ledger is treated as a clock rollback, not as an absent
            // row.
            if (last_type != ColumnType::integer && last_type != ColumnType::real) clock_rollback();
            if (last_type == ColumnType::real) {
              const double last = read.column_double(1);
              if (!std::isfinite(last)) clock_rollback();
              // Comparisons between an integer and a double are done in long double instead of
              // converting one side to the other's type.
              const bool behind = as_double != nullptr ? *as_double < last
                                                       : static_cast<long double>(std::get<std::int64_t>(observed)) <
                                                             static_cast<long double>(last);
              if (behind) clock_rollback();
            } else {
              const std::int64_t last = read.column_int64(1);
              const bool behind = as_double != nullptr
                                      ? static_cast<long double>(*as_double) < static_cast<long double>(last)
                                      : std::get<std::int64_t>(observed) < last;
              if (behind) clock_rollback();
            }
          }

          // observed x 10000, truncated, compared with the bound before it is
          // held in 64 bits.
          const __int128 bound = kInt64Max;  // 2^63 - 1 itself is refused
          __int128 scaled;
          if (as_double != nullptr) {
            const double product = std::trunc(*as_double * static_cast<double>(NONCE_UNITS_PER_SECOND));
            if (product >= 9223372036854775807.0) nonce_invalid();  // i.e. >= 2^63
            scaled = static_cast<__int128>(static_cast<std::int64_t>(product));
          } else {
            scaled = static_cast<__int128>(std::get<std::int64_t>(observed)) * NONCE_UNITS_PER_SECOND;
          }
          // The result is the scaled reading or one past the highest known nonce, whichever is
          // larger, so it keeps rising while the clock stalls: with floor 500 and scaled 400 the
          // result is 501.
          const __int128 candidate = std::max(scaled, static_cast<__int128>(floor) + 1);
          if (candidate >= bound) nonce_invalid();
          const auto value = static_cast<std::int64_t>(candidate);

          Statement write(shared, kWriteShared);
          // The reading is stored in its own type, so the next call compares like with like where
          // it can.
          write.bind_text(1, key_).bind_int64(2, value);
          if (as_double != nullptr) {
            write.bind_double(3, *as_double);
          } else {
            write.bind_int64(3, std::get<std::int64_t>(observed));
          }
          write.step();
          return value;
        });
      }
      // The ledger has already committed when this per-profile copy is written. If the budget
      // commit then fails, the ledger keeps the higher value, and the next call still starts above
      // it.
      Statement(db, kWriteLocal).bind_int64(1, next).bind_text(2, key_).step();
      return next;
    });
  } catch (const core::SqliteError&) {
    // A SQLite failure in either store is reported as ledger_unavailable; other exceptions, such
    // as clock or nonce errors, pass through unchanged.
    ledger_unavailable();
  }
}

}  // namespace provider
