#pragma once
// Thin SQLite wrapper: a connection per operation, prepared statements with
// bound parameters only, and the "BEGIN IMMEDIATE" write transaction.
// Failures are core::SqliteError carrying the extended result code.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace core::sqlite {

struct OpenOptions {
  int busy_timeout_ms = 5000;
  // Create the file when missing (ignored when readonly): mode 0600 whatever
  // the umask, and so are the journal, WAL and shared-memory files.
  bool create = true;
  bool readonly = false;
  bool uri = false;  // path is a "file:" URI
  // Complete fixed statements run in this order right after opening,
  // e.g. "PRAGMA journal_mode=WAL". Never built from outside input.
  std::vector<std::string> pragmas;
};

class Connection {
 public:
  explicit Connection(const std::string& path, const OpenOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  // Runs fixed SQL (one or more statements; result rows are discarded).
  // Never pass text built from outside input: use Statement and bind.
  void exec(const std::string& sql);

  bool in_transaction() const noexcept;  // !sqlite3_get_autocommit
  std::int64_t last_insert_rowid() const noexcept;
  int changes() const noexcept;  // rows changed by the last statement
  sqlite3* handle() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

enum class ColumnType { integer, real, text, blob, null };

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  // Parameter indexes start at 1, as in SQLite. Values are copied.
  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::string_view value);

  // True when a row is ready, false when done. SqliteError otherwise.
  bool step();
  // Ready for another step with the same bindings.
  void reset() noexcept;
  void clear_bindings() noexcept;

  // Column indexes start at 0.
  int column_count() const noexcept;
  ColumnType column_type(int index) const noexcept;
  bool column_is_null(int index) const noexcept;
  std::int64_t column_int64(int index) const noexcept;
  double column_double(int index) const noexcept;
  std::string column_text(int index) const;  // "" for NULL
  std::string column_blob(int index) const;  // "" for NULL

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
// ROLLBACK when a transaction is still open; errors are swallowed because the
// original error is what the caller must see.
void rollback_if_open(Connection& conn) noexcept;
}  // namespace detail

// "BEGIN IMMEDIATE", fn(), "COMMIT". On any failure, a failed COMMIT
// included, rolls back when a transaction is still open and rethrows the
// original error. Returns (a copy of) what fn returns.
template <class F>
auto write_transaction(Connection& conn, F&& fn) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  conn.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      conn.exec("COMMIT");
    } else {
      std::remove_cvref_t<std::invoke_result_t<F&>> result = fn();
      conn.exec("COMMIT");
      return result;
    }
  } catch (...) {
    detail::rollback_if_open(conn);
    throw;
  }
}

}  // namespace core::sqlite
