#include "core/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace core::sqlite {

namespace {

// Prefers the connection's extended code and message. Without a handle it falls back to rc and
// SQLite's generic text for it, and an extended code of 0 also falls back to rc.
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& step) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(code != 0 ? code : rc, "sqlite " + step + ": " + (msg != nullptr ? msg : "error"));
}

// Creates a missing database file empty with mode 0600, whatever the umask
// and the folder's mode: SQLite would create it 0644, and it gives its
// journal, WAL and shared-memory files the database file's mode, so they
// follow. A file already there is left alone; a file that cannot be made
// here is left for SQLite to report.
void create_private(const std::string& path) {
  // An empty path and ":memory:" name no file on disk, so there is nothing to create.
  if (path.empty() || path == ":memory:") return;
  int fd;
  do {
    // O_EXCL makes the call fail on a file already there, so it is never truncated or re-moded,
    // and O_NOFOLLOW refuses a symlink at the path. The umask masks the 0600 given here, which is
    // why fchmod follows.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Every failure, EEXIST included, returns quietly; sqlite3_open_v2 then opens the file or
  // reports the error.
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Connection::Connection(const std::string& path, const OpenOptions& options) {
  // With readonly set, create is ignored; SQLITE_OPEN_CREATE is only ever added to a read-write
  // open.
  int flags =
      options.readonly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0));
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // Each connection is used by one thread at a time; no shared cache.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  // Skipped for URIs, where the path string is not a plain file name.
  if (!options.readonly && options.create && !options.uri) create_private(path);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // sqlite3_open_v2 may hand back a handle even on failure, so the code and message are taken from
  // it before it is closed. With no handle, sqlite3_errstr gives the text for rc.
  if (rc != SQLITE_OK) {
    const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    const std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(code, "sqlite open: " + msg);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    if (sqlite3_busy_timeout(db_, options.busy_timeout_ms) != SQLITE_OK) fail(db_, SQLITE_ERROR, "busy timeout");
    for (const auto& pragma : options.pragmas) exec(pragma);
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

// The self-move check keeps an object from closing the handle it is about to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

void Connection::exec(const std::string& sql) {
  // A closed or moved-from connection throws SQLITE_MISUSE instead of passing a null handle to
  // SQLite.
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite exec: connection closed");
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "exec");
}

// Autocommit is off exactly while a transaction is open.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const noexcept {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

int Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

namespace detail {
void rollback_if_open(Connection& conn) noexcept {
  // A failed statement may already have rolled the transaction back (for
  // example SQLITE_FULL or an interrupted COMMIT); ROLLBACK then would fail.
  if (conn.in_transaction()) sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}
}  // namespace detail

// ---- Statement -------------------------------------------------------------

Statement::Statement(Connection& conn, std::string_view sql) : db_(conn.handle()) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite prepare: connection closed");
  // sqlite3_prepare_v2 takes the length as an int, so longer text cannot be passed.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError(SQLITE_TOOBIG, "sqlite prepare: too long");
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
  // Text that holds only whitespace or comments prepares with SQLITE_OK but yields no statement.
  if (stmt_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite prepare: no statement");
  // One statement only: trailing text would silently never run.
  for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
    const char c = *tail;
    // Only whitespace and semicolons may follow the statement. For example, "SELECT 1; " passes,
    // while "SELECT 1; SELECT 2" or a trailing comment throws.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqliteError(SQLITE_MISUSE, "sqlite prepare: more than one statement");
    }
  }
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
  // The moved-from statement is left with both pointers null, so its destructor finalizes nothing.
  other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
  }
  return *this;
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) fail(db, rc, "bind");
}
}  // namespace

Statement& Statement::bind_null(int index) {
  check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the bind or the
  // step.
  check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view value) {
  // A non-null pointer even for no bytes, so an empty blob is not NULL.
  static const char kEmpty = 0;
  check_bind(db_,
             sqlite3_bind_blob64(stmt_, index, value.empty() ? &kEmpty : value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Keep the code and text of this failure; reset would replace them.
  const int code = sqlite3_extended_errcode(db_);
  const std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(code != 0 ? code : rc, "sqlite step: " + msg);
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }

void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const noexcept {
  // SQLITE_NULL and any other code both map to null.
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

bool Statement::column_is_null(int index) const noexcept { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // A NULL column yields a null pointer and comes back as an empty string, so callers that must
  // tell NULL from "" check column_is_null first.
  const auto* p = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Statement::column_blob(int index) const {
  // An empty blob may also come back as a null pointer; both that case and NULL give an empty
  // string.
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace core::sqlite
