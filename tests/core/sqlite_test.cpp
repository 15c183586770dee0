/*
 * Exercises the core::sqlite wrapper against real database files in a sandbox folder: opening
 * connections with option sets, preparing statements, binding and reading values, and running
 * bodies inside write_transaction. Each test gets its own file from fresh_db, which first deletes
 * any leftover database and companion files, so runs never see earlier state. Errors are checked
 * through core::SqliteError, comparing either the full extended code or its low byte, the primary
 * result code. Several tests open two connections on one file to check locking, busy timeouts and
 * that a commit is visible to another connection.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
namespace sq = core::sqlite;

namespace {

std::string fresh_db(const std::string& name) {
  // The sandbox folder is made once per process through the static local; every later call reuses
  // it.
  static const fs::path dir = support::sandbox("sqlite_test");
  const auto path = dir / (name + ".sqlite3");
  // Removes the database and each journal, WAL and shared-memory companion;
  // std::filesystem::remove returns false rather than throwing when a file is absent, so a first
  // run works.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
  return path.string();
}

// Defaults except the busy timeout in milliseconds; the busy test passes 20 so a lock conflict
// fails fast instead of waiting two seconds.
sq::OpenOptions quick(int busy_ms = 2000) {
  sq::OpenOptions o;
  o.busy_timeout_ms = busy_ms;
  return o;
}

// The table name is pasted into the SQL, so callers pass only fixed identifiers; count(*) always
// yields exactly one row, hence the single step.
std::int64_t count(sq::Connection& c, const std::string& table) {
  sq::Statement s(c, "SELECT count(*) FROM " + table);
  EXPECT_TRUE(s.step());
  return s.column_int64(0);
}

class Marker : public std::exception {};

TEST(Connection, RunsPragmasInOrderAndHonoursOpenFlags) {
  const auto path = fresh_db("open");
  {
    auto o = quick();
    o.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA user_version=7", "PRAGMA user_version=9"};
    sq::Connection c(path, o);
    sq::Statement mode(c, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
    sq::Statement version(c, "PRAGMA user_version");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.column_int64(0), 9);  // last one wins: order kept
    // This row is what the read-only and URI connections below count; it is written before the
    // scope closes the writer.
    c.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  }
  auto bad = quick();
  bad.pragmas = {"PRAGMA nonsense syntax here("};
  try {
    sq::Connection c(path, bad);
    FAIL();
  } catch (const core::SqliteError& e) {
    // Masking with 0xff drops the extended-code bits and leaves the primary code, so any
    // SQLITE_ERROR variant passes.
    EXPECT_EQ(e.sqlite_code() & 0xff, SQLITE_ERROR);
  }

  auto ro = quick();
  ro.readonly = true;
  sq::Connection reader(path, ro);
  EXPECT_EQ(count(reader, "t"), 1);
  try {
    reader.exec("INSERT INTO t VALUES(2)");
    FAIL();
  } catch (const core::SqliteError& e) {
    EXPECT_EQ(e.sqlite_code() & 0xff, SQLITE_READONLY);
  }

  auto uri = quick();
  uri.uri = true;
  uri.readonly = true;
  // With uri set, the path is parsed as a file: URI, and mode=ro in its query also makes the
  // connection read-only.
  sq::Connection by_uri("file:" + path + "?mode=ro", uri);
  EXPECT_EQ(count(by_uri, "t"), 1);

  auto no_create = quick();
  no_create.create = false;
  // Both create=false and readonly must refuse a missing file. The last check proves that neither
  // attempt created it. Each fresh_db call also deletes any leftover, so the file is absent before
  // every attempt.
  EXPECT_THROW(sq::Connection(fresh_db("absent"), no_create), core::SqliteError);
  EXPECT_THROW(sq::Connection(fresh_db("absent"), ro), core::SqliteError);
  EXPECT_FALSE(fs::exists(fresh_db("absent")));
}

// Keeps only the permission bits: setuid, setgid, sticky and rwx. A failed stat reports the path
// and returns a zero mode.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A new database and every companion file SQLite makes beside it are
// private, even with umask 0 in a folder open to everyone.
TEST(Connection, NewDatabasesAndTheirJournalsArePrivateWhateverTheUmask) {
  const fs::path dir = support::sandbox("sqlite_modes");
  // The folder is set to 0755 so the final check can show that the connection left its mode alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // RAII guard: umask(0) is set on construction and the previous mask is restored on scope exit,
  // even when an assertion leaves early.
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask_zero;
  for (const char* mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    const std::string path = (dir / (std::string(mode) + ".sqlite3")).string();
    sq::OpenOptions o = quick();
    o.pragmas = {std::string("PRAGMA journal_mode=") + mode};
    sq::Connection c(path, o);
    c.exec("CREATE TABLE t(x)");
    sq::write_transaction(c, [&] {
      c.exec("INSERT INTO t VALUES(1)");
      // In DELETE mode the rollback journal exists only while a write transaction is open, so its
      // mode must be checked inside the body.
      if (std::string(mode) == "DELETE") {
        EXPECT_EQ(mode_of(path + "-journal"), 0600u);
      }
      return 0;
    });
    EXPECT_EQ(mode_of(path), 0600u);
    // The WAL and shared-memory files stay while the connection is open, so they can be checked
    // after the commit.
    if (std::string(mode) == "WAL") {
      EXPECT_EQ(mode_of(path + "-wal"), 0600u);
      EXPECT_EQ(mode_of(path + "-shm"), 0600u);
    }
  }
  EXPECT_EQ(mode_of(dir.string()), 0755u);  // a folder we did not make keeps its mode
  // An existing database is opened as it is.
  const std::string kept = (dir / "kept.sqlite3").string();
  { sq::Connection(kept, quick()); }
  // The first open created kept at 0600; changing it to 0640 and reopening shows that an existing
  // file's mode is not reset.
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  { sq::Connection(kept, quick()); }
  EXPECT_EQ(mode_of(kept), 0640u);
}

TEST(Statement, BindsAndReadsEveryType) {
  sq::Connection c(fresh_db("types"), quick());
  c.exec("CREATE TABLE v(id INTEGER PRIMARY KEY, x)");
  sq::Statement ins(c, "INSERT INTO v(id, x) VALUES(?1, ?2)");
  // The explicit length 4 keeps the embedded NUL and the two-byte UTF-8 sequence in the string;
  // the blob likewise holds NUL and 0xff.
  const std::string text_with_nul("a\0\xc3\xa9", 4);
  const std::string blob("\0\1\2\xff", 4);
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  // Binding returns the statement, so calls chain; step on an INSERT returns false because it
  // yields no row.
  ins.bind_int64(1, 1).bind_null(2);
  EXPECT_FALSE(ins.step());
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);
  // For each later row: reset to rerun the statement, clear_bindings so no earlier value carries
  // over, bind the id, then bind the value supplied by the bind lambda.
  auto again = [&](std::int64_t id, auto bind) {
    ins.reset();
    ins.clear_bindings();
    ins.bind_int64(1, id);
    bind();
    EXPECT_FALSE(ins.step());
  };
  again(2, [&] { ins.bind_int64(2, big); });
  again(3, [&] { ins.bind_int64(2, small); });
  again(4, [&] { ins.bind_double(2, 0.1); });
  again(5, [&] { ins.bind_text(2, text_with_nul); });
  again(6, [&] { ins.bind_blob(2, blob); });
  // A zero-length blob; row 7 below checks that it reads back as type blob, not NULL.
  again(7, [&] { ins.bind_blob(2, ""); });
  // Text that would break SQL built by concatenation; bound as a parameter, it is stored
  // literally, and table v survives with 8 rows.
  again(8, [&] { ins.bind_text(2, "'); DROP TABLE v; --"); });

  sq::Statement sel(c, "SELECT x FROM v WHERE id = ?");
  auto row = [&](std::int64_t id) {
    sel.reset();
    sel.bind_int64(1, id);
    EXPECT_TRUE(sel.step());
  };
  row(1);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::null);
  EXPECT_TRUE(sel.column_is_null(0));
  EXPECT_EQ(sel.column_text(0), "");
  row(2);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::integer);
  EXPECT_EQ(sel.column_int64(0), big);
  row(3);
  EXPECT_EQ(sel.column_int64(0), small);
  row(4);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::real);
  EXPECT_EQ(sel.column_double(0), 0.1);
  row(5);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::text);
  EXPECT_EQ(sel.column_text(0), text_with_nul);
  row(6);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::blob);
  EXPECT_EQ(sel.column_blob(0), blob);
  row(7);
  EXPECT_EQ(sel.column_type(0), sq::ColumnType::blob);  // empty blob is not NULL
  EXPECT_EQ(sel.column_blob(0), "");
  row(8);
  EXPECT_EQ(sel.column_text(0), "'); DROP TABLE v; --");
  // Each id matches one row, so a second step reports done.
  EXPECT_FALSE(sel.step());
  EXPECT_EQ(count(c, "v"), 8);
}

TEST(Statement, RefusesBadSqlAndExtraStatements) {
  sq::Connection c(fresh_db("bad"), quick());
  c.exec("CREATE TABLE t(x UNIQUE)");
  // Prepare throws on a syntax error and on a trailing second statement, but a trailing semicolon
  // followed by white space is accepted.
  EXPECT_THROW(sq::Statement(c, "SELEC 1"), core::SqliteError);
  EXPECT_THROW(sq::Statement(c, "SELECT 1; DROP TABLE t"), core::SqliteError);
  EXPECT_NO_THROW(sq::Statement(c, "SELECT 1;  \n"));
  sq::Statement s(c, "INSERT INTO t VALUES(?)");
  EXPECT_THROW(s.bind_int64(2, 1), core::SqliteError);  // no such parameter
  s.bind_int64(1, 5);
  EXPECT_FALSE(s.step());
  // Rerunning with the same binding of 5 breaks the UNIQUE column, and the full extended code is
  // compared.
  s.reset();
  try {
    s.step();
    FAIL();
  } catch (const core::SqliteError& e) {
    EXPECT_EQ(e.sqlite_code(), SQLITE_CONSTRAINT_UNIQUE);
  }
}

TEST(WriteTransaction, CommitsAndReturnsTheResult) {
  sq::Connection c(fresh_db("commit"), quick());
  c.exec("CREATE TABLE t(x)");
  // write_transaction hands back whatever the body returns, here the new row id 1.
  const auto id = sq::write_transaction(c, [&] {
    EXPECT_TRUE(c.in_transaction());
    sq::Statement s(c, "INSERT INTO t VALUES(?)");
    s.bind_text(1, "a");
    s.step();
    return c.last_insert_rowid();
  });
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(c.in_transaction());
  // A body returning a reference gives a copy, never a dangling reference.
  const std::string kept = "kept";
  const std::string got = sq::write_transaction(c, [&]() -> const std::string& { return kept; });
  EXPECT_EQ(got, "kept");
  // A second connection, opened through SQLite's own filename for the main database, sees the
  // committed row, so the commit reached the file.
  sq::Connection other(sqlite3_db_filename(c.handle(), "main"), quick());
  EXPECT_EQ(count(other, "t"), 1);
}

TEST(WriteTransaction, ExceptionRollsBackAndKeepsTheOriginalError) {
  sq::Connection c(fresh_db("rollback"), quick());
  c.exec("CREATE TABLE t(x)");
  EXPECT_THROW(sq::write_transaction(c,
                                     [&] {
                                       c.exec("INSERT INTO t VALUES(1)");
                                       throw Marker();
                                     }),
               Marker);
  // The body's own exception comes out after the rollback; the cleared transaction flag and the
  // empty table both show the insert was undone.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "t"), 0);

  // A statement error inside: the SqliteError itself comes out, not a
  // rollback error, and the earlier insert is gone.
  c.exec("CREATE TABLE u(x NOT NULL)");
  try {
    sq::write_transaction(c, [&] {
      c.exec("INSERT INTO t VALUES(1)");
      sq::Statement s(c, "INSERT INTO u VALUES(?)");
      s.bind_null(1);
      // step throws the NOT NULL failure inside the body, and that same error, with its extended
      // code, reaches the catch.
      s.step();
    });
    FAIL();
  } catch (const core::SqliteError& e) {
    EXPECT_EQ(e.sqlite_code(), SQLITE_CONSTRAINT_NOTNULL);
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "t"), 0);

  // The body ended the transaction itself: nothing is rolled back twice and
  // the original error still comes out.
  EXPECT_THROW(sq::write_transaction(c,
                                     [&] {
                                       c.exec("ROLLBACK");
                                       throw Marker();
                                     }),
               Marker);
  EXPECT_FALSE(c.in_transaction());
}

TEST(WriteTransaction, FailedCommitRollsBack) {
  // A deferred foreign-key violation surfaces only at COMMIT, which leaves
  // the transaction open; it must be rolled back and the COMMIT error kept.
  auto o = quick();
  o.pragmas = {"PRAGMA foreign_keys=ON"};
  sq::Connection c(fresh_db("commitfail"), o);
  c.exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  try {
    // The body itself succeeds; the child row pointing at the missing parent 42 fails only when
    // COMMIT checks the deferred key.
    sq::write_transaction(c, [&] { c.exec("INSERT INTO child VALUES(42)"); });
    FAIL();
  } catch (const core::SqliteError& e) {
    EXPECT_EQ(e.sqlite_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "child"), 0);
  // The connection is usable again.
  sq::write_transaction(c, [&] { c.exec("INSERT INTO parent VALUES(42); INSERT INTO child VALUES(42);"); });
  EXPECT_EQ(count(c, "child"), 1);
}

TEST(WriteTransaction, BusyBetweenTwoConnections) {
  const auto path = fresh_db("busy");
  // Both connections use 20 ms timeouts so the busy cases below fail quickly.
  sq::Connection a(path, quick(20));
  sq::Connection b(path, quick(20));
  a.exec("CREATE TABLE t(x)");

  // A holds the write lock: B's BEGIN IMMEDIATE times out as busy and B's
  // body never runs.
  sq::write_transaction(a, [&] {
    a.exec("INSERT INTO t VALUES('a')");
    bool ran = false;
    try {
      sq::write_transaction(b, [&] { ran = true; });
      ADD_FAILURE() << "no busy error";
    } catch (const core::SqliteError& e) {
      EXPECT_TRUE(e.busy()) << e.what();
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(b.in_transaction());
  });
  // Once A has committed, B can take the write lock, leaving two rows in total.
  sq::write_transaction(b, [&] { b.exec("INSERT INTO t VALUES('b')"); });
  EXPECT_EQ(count(a, "t"), 2);

  // Rollback journal: a reader in the middle of a SELECT keeps A's COMMIT
  // from getting its exclusive lock. The failed COMMIT is rolled back.
  sq::Statement reading(b, "SELECT x FROM t");
  // B's unfinished SELECT keeps its read lock until the reset below.
  ASSERT_TRUE(reading.step());
  try {
    sq::write_transaction(a, [&] { a.exec("INSERT INTO t VALUES('lost')"); });
    FAIL() << "commit should be busy";
  } catch (const core::SqliteError& e) {
    EXPECT_TRUE(e.busy()) << e.what();
  }
  EXPECT_FALSE(a.in_transaction());
  // Resetting the reader releases its lock; the counts of 2 on both connections show 'lost' was
  // never stored.
  reading.reset();
  EXPECT_EQ(count(a, "t"), 2);
  EXPECT_EQ(count(b, "t"), 2);
}

}  // namespace
