// The alert store: schema, pragmas, transactions and the per-scope clock.
#include "pricewright/notice_backlog.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pricewright/notice_backlog/test_shared.hpp"

namespace {

using namespace backlog_test;

// ======================================================================================
// Store: schema, pragmas, transaction, clock
// ======================================================================================

std::vector<std::string> table_info(sq::Connection& c, const std::string& table) {
  // Gives one line per column in cid (declaration) order. Each line is "name type", plus "
  // notnull" when the column is declared NOT NULL and " pkN" for its 1-based place in the primary
  // key. For example, the rules table's scope column gives "scope TEXT notnull pk1". A TEXT
  // primary key without NOT NULL shows only "pk1", because SQLite records only the declared
  // constraint.
  sq::Statement st(c, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?) ORDER BY cid");
  st.bind_text(1, table);
  std::vector<std::string> out;
  while (st.step())
    out.push_back(st.column_text(0) + " " + st.column_text(1) + (st.column_int64(2) ? " notnull" : "") +
                  (st.column_int64(3) ? " pk" + std::to_string(st.column_int64(3)) : ""));
  return out;
}

TEST(AlertStore, SchemaHasEveryTableColumnIndexAndTriggerInOrder) {
  Store s;
  auto c = s.raw();
  using V = std::vector<std::string>;
  // The expected layout of every table, so adding, renaming, reordering or loosening a column
  // fails here. Composite keys list pk1 to pk3 in key order.
  const std::vector<std::pair<std::string, V>> tables = {
      {"vantrel_alert_destinations",
       {"id TEXT pk1", "scope TEXT notnull", "channel TEXT notnull", "generation INTEGER notnull",
        "consent INTEGER notnull", "confirmed INTEGER notnull", "canary INTEGER notnull", "mask TEXT notnull",
        "cipher TEXT notnull", "created_at INTEGER notnull", "updated_at INTEGER notnull"}},
      {"vantrel_alert_rules",
       {"scope TEXT notnull pk1", "code TEXT notnull pk2", "channel TEXT notnull pk3", "revision INTEGER notnull",
        "enabled INTEGER notnull", "cooldown INTEGER notnull", "quiet_json TEXT notnull"}},
      {"vantrel_notices",
       {"scope TEXT notnull pk1", "event_id TEXT notnull pk2", "code TEXT notnull", "rig_id TEXT notnull",
        "occurred_at INTEGER notnull", "body_json TEXT notnull"}},
      {"vantrel_alert_deliveries",
       {"id TEXT pk1", "scope TEXT notnull", "event_id TEXT notnull", "destination_id TEXT notnull",
        "destination_generation INTEGER notnull", "rule_revision INTEGER notnull", "is_test INTEGER notnull",
        "state TEXT notnull", "attempts INTEGER notnull", "due_at INTEGER notnull", "expires_at INTEGER notnull",
        "lease_until INTEGER notnull", "lease_token TEXT notnull", "last_code TEXT notnull",
        "created_at INTEGER notnull"}},
      {"vantrel_alert_attempts",
       {"id TEXT pk1", "delivery_id TEXT notnull", "attempt INTEGER notnull", "outcome TEXT notnull",
        "provider_status INTEGER notnull", "retry_after INTEGER notnull", "created_at INTEGER notnull"}},
      {"vantrel_alert_incidents",
       {"scope TEXT notnull pk1", "subject TEXT notnull pk2", "code TEXT notnull pk3", "state_json TEXT notnull",
        "sequence INTEGER notnull", "updated_at INTEGER notnull"}},
      {"vantrel_alert_clock", {"scope TEXT pk1", "last_clock INTEGER notnull"}},
  };
  for (const auto& [table, columns] : tables) EXPECT_EQ(table_info(c, table), columns) << table;

  // Creation order of the script, indexes and trigger included.
  sq::Statement objects(c, "SELECT type, name FROM sqlite_master WHERE name LIKE 'vantrel%' ORDER BY rowid");
  V order;
  while (objects.step()) order.push_back(objects.column_text(0) + " " + objects.column_text(1));
  // sqlite_master rowids follow creation order. This list therefore pins the schema script's
  // order, with each index and the trigger placed after their own table. Only names starting with
  // vantrel are listed.
  EXPECT_EQ(order, (V{"table vantrel_alert_destinations", "index vantrel_alert_dest_scope", "table vantrel_alert_rules",
                      "table vantrel_notices", "trigger vantrel_notices_immutable", "table vantrel_alert_deliveries",
                      "index vantrel_alert_due", "table vantrel_alert_attempts", "table vantrel_alert_incidents",
                      "table vantrel_alert_clock"}));
  // Lists an index's columns in key order (seqno), which is what the (state, due_at) and (scope,
  // channel) checks depend on.
  const auto index_columns = [&](const std::string& index) {
    sq::Statement st(c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    st.bind_text(1, index);
    V out;
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  };
  EXPECT_EQ(index_columns("vantrel_alert_dest_scope"), (V{"scope", "channel"}));
  EXPECT_EQ(index_columns("vantrel_alert_due"), (V{"state", "due_at"}));
  // The deliveries' unique key.
  sq::Statement unique(c,
                       "SELECT group_concat(i.name, ',') FROM pragma_index_list('vantrel_alert_deliveries') l, "
                       "pragma_index_info(l.name) i WHERE l.\"unique\"=1 AND l.origin='u'");
  // origin 'u' picks indexes made by a UNIQUE constraint in the table definition rather than by
  // CREATE INDEX. The concatenated names are that constraint's columns.
  ASSERT_TRUE(unique.step());
  EXPECT_EQ(unique.column_text(0), "scope,event_id,destination_id,destination_generation,rule_revision");
}

TEST(AlertStore, EveryConnectionIsInWriteAheadModeWithFullSyncAndAShortBusyWait) {
  Store s;
  // Each of these reads opens a fresh connection through the connector, so the settings hold for
  // any connection the queue opens, not just one.
  EXPECT_EQ(s.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(s.number("PRAGMA synchronous"), 2);  // FULL is set per connection, not stored in the file
  EXPECT_EQ(s.number("PRAGMA busy_timeout"), notice_backlog::BUSY_TIMEOUT_MS);
  EXPECT_EQ(std::string(notice_backlog::PRAGMAS[0]), "PRAGMA journal_mode=WAL");
  EXPECT_EQ(std::string(notice_backlog::PRAGMAS[1]), "PRAGMA synchronous=FULL");

  // Another writer holds the file: the queue's write fails as a storage
  // error (not a refusal) after the busy wait and leaves nothing behind.
  auto holder = s.raw();
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until ROLLBACK. The queue's writes
  // below wait out BUSY_TIMEOUT_MS and then fail.
  holder.exec("BEGIN IMMEDIATE");
  const std::string result = outcome_of([&] { s.queue.add_destination(kScope, "discord", "m", "c"); });
  // rfind at position 0 is a starts-with check. outcome_of prefixes storage errors with "sqlite:
  // ", while refusals come back as bare codes.
  EXPECT_EQ(result.rfind("sqlite: ", 0), 0u) << result;
  // The same write again, this time catching SqliteError itself to check that it is flagged as
  // busy.
  try {
    s.queue.add_destination(kScope, "discord", "m", "c");
  } catch (const core::SqliteError& e) {
    EXPECT_TRUE(e.busy());
  }
  holder.exec("ROLLBACK");
  // Both counts are 0 after the holder lets go: the failed writes stored neither the destination
  // nor a clock row.
  EXPECT_EQ(s.count("vantrel_alert_destinations"), 0);
  EXPECT_EQ(s.count("vantrel_alert_clock"), 0);
}

TEST(AlertStore, InitializeTwiceChangesNothing) {
  Store s;
  const std::string id = s.ready("discord");
  ASSERT_TRUE(s.emit("7", "a"));
  // The whole schema as one string, compared after initialize runs again on the same queue and on
  // a second queue over the same file.
  const std::string schema_before = s.text("SELECT group_concat(sql, ';') FROM sqlite_master");
  s.queue.initialize();
  AlertQueue again(notice_backlog::connector(s.path), s.clock);
  again.initialize();
  EXPECT_EQ(s.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(s.count("vantrel_notices"), 1);
  EXPECT_EQ(s.deliveries_of(id).size(), 1u);
}

TEST(AlertStore, StoredEventsAreImmutableAndTheTransactionLeavesNoTrace) {
  Store s;
  ASSERT_TRUE(s.emit("7", "a"));
  const std::string before = s.text("SELECT body_json FROM vantrel_notices");
  const std::string result = outcome_of([&] {
    // Three writes in one transaction: a clock row for scope "other", an incident row, then an
    // UPDATE of a stored event, which the immutability trigger turns into an error. The checks
    // below show the first two were rolled back with it.
    s.queue.transaction([&](sq::Connection& c) {
      s.queue.now(c, "other");
      c.exec("INSERT INTO vantrel_alert_incidents VALUES ('local','s','rental_started','true',0,1)");
      c.exec("UPDATE vantrel_notices SET rig_id='8'");
    });
  });
  EXPECT_NE(result.find("immutable alert event"), std::string::npos) << result;
  EXPECT_EQ(s.text("SELECT body_json FROM vantrel_notices"), before);
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 0);
  // clock_row reads a scope that has no row as -1.
  EXPECT_EQ(s.clock_row("other"), -1);
}

TEST(AlertStore, ScopeClockTable) {
  struct Case {
    const char* name;
    double first;  // recorded first (NaN: nothing recorded)
    double second;
    const char* result;   // of the second reading
    std::int64_t stored;  // clock row afterwards
  };
  const double none = std::nan("");
  // Each case runs on a fresh Store. The wall is truncated to whole seconds, and a reading equal
  // to the stored one is accepted, so 1000.2 then 1000.9 both give 1000. A reading below the
  // stored one is refused and leaves the row unchanged. With no earlier reading, -0.5 truncates to
  // 0 and is stored, while -1.0 is refused and no row is written, so clock_row shows -1.
  const Case cases[] = {
      {"same second twice", 1000.2, 1000.9, "1000", 1000},
      {"one second later", 1000.0, 1001.0, "1001", 1001},
      {"one second back", 1000.0, 999.0, "alert_clock_rollback", 1000},
      {"negative half truncates to zero", none, -0.5, "0", 0},
      {"minus one refused", none, -1.0, "alert_clock_rollback", -1},
  };
  for (const Case& k : cases) {
    Store s;
    // take sets the wall to the reading and asks for the scope's time inside a transaction. It
    // returns that time as text, or the refusal code when outcome_of catches one.
    const auto take = [&](double reading) {
      s.clock->set_wall(reading);
      std::string out;
      const std::string r = outcome_of([&] {
        out = std::to_string(s.queue.transaction([&](sq::Connection& c) { return s.queue.now(c, kScope); }));
      });
      return r == "<accepted>" ? out : r;
    };
    if (!std::isnan(k.first)) take(k.first);
    EXPECT_EQ(take(k.second), k.result) << k.name;
    EXPECT_EQ(s.clock_row(), k.stored) << k.name;
  }

  // Scopes keep their own clocks: a refusal in one leaves the other working.
  Store s;
  // Scope "a" records 5000. After the wall moves back to 4000, "a" refuses, while "b", which has
  // no row yet, accepts 4000 and stores it.
  s.at(5000);
  s.queue.transaction([&](sq::Connection& c) { s.queue.now(c, "a"); });
  s.at(4000);
  EXPECT_EQ(outcome_of([&] { s.queue.transaction([&](sq::Connection& c) { s.queue.now(c, "a"); }); }),
            "alert_clock_rollback");
  EXPECT_EQ(s.queue.transaction([&](sq::Connection& c) { return s.queue.now(c, "b"); }), 4000);
  EXPECT_EQ(s.clock_row("a"), 5000);
  EXPECT_EQ(s.clock_row("b"), 4000);
}

TEST(AlertStore, ClockSetBackRefusesEveryWriteAndStoresNothing) {
  Store s;
  const std::string id = s.ready("discord");
  // ready has already written the clock row. Moving the wall back one second puts it below that
  // record, so every write below must be refused.
  const std::int64_t recorded = s.clock_row();
  s.advance(-1);
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"add_destination", [&] { s.queue.add_destination(kScope, "push", "m", "c"); }},
      {"revoke", [&] { s.queue.revoke(kScope, id); }},
      {"confirm", [&] { s.queue.confirm(kScope, id); }},
      {"configure_rule", [&] { s.queue.configure_rule(kScope, Value("rental_ended"), Value("push"), Value(true)); }},
      {"emit", [&] { s.emit("7", "x"); }},
      {"test", [&] { s.queue.test(kScope, id); }},
      {"observe", [&] { s.queue.observe(kScope, "subject", "miner_offline", Value(true)); }},
  };
  // Each write must fail with the rollback code. The counts that follow match what ready alone
  // left behind, and the destination's generation is still 1.
  for (const auto& [name, write] : writes) EXPECT_EQ(outcome_of(write), "alert_clock_rollback") << name;
  EXPECT_EQ(s.clock_row(), recorded);
  EXPECT_EQ(s.count("vantrel_alert_destinations"), 1);
  EXPECT_EQ(s.count("vantrel_alert_rules"), 1);
  EXPECT_EQ(s.count("vantrel_notices"), 0);
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 0);
  EXPECT_EQ(s.number("SELECT generation FROM vantrel_alert_destinations"), 1);
}

TEST(AlertStore, ErrorsInTheBodyOrTheCommitRollBackAndReachTheCaller) {
  // A deferred foreign key makes COMMIT itself fail.
  const auto with_keys = [](const fs::path& path) {
    return [path]() {
      sq::OpenOptions o;
      o.busy_timeout_ms = notice_backlog::BUSY_TIMEOUT_MS;
      o.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"};
      return sq::Connection(path.string(), o);
    };
  };
  Store s;
  // A second queue over the same file and clock, whose connections are opened by that connector.
  const AlertQueue q(with_keys(s.path), s.clock);
  // The child's reference is checked only at COMMIT, so a missing parent makes COMMIT itself fail
  // rather than the INSERT.
  s.exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");

  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  // An exception from the body reaches the caller as its own type, and the insert of parent 1 is
  // rolled back.
  EXPECT_THROW(q.transaction([&](sq::Connection& c) {
    q.now(c, kScope);
    c.exec("INSERT INTO parent VALUES (1)");
    throw Boom();
  }),
               Boom);
  // Here the body finishes, but COMMIT fails because child 99 has no parent. That failure comes
  // back as a storage error naming the foreign key.
  const std::string commit = outcome_of([&] {
    q.transaction([&](sq::Connection& c) {
      q.now(c, kScope);
      c.exec("INSERT INTO parent VALUES (2)");
      c.exec("INSERT INTO child VALUES (99)");
    });
  });
  EXPECT_NE(commit.find("FOREIGN KEY"), std::string::npos) << commit;
  EXPECT_EQ(s.count("parent"), 0);
  EXPECT_EQ(s.count("child"), 0);
  // Both failed transactions also dropped the clock row that q.now had written inside them.
  EXPECT_EQ(s.clock_row(), -1);
  // The file is free again: nothing stayed open.
  EXPECT_EQ(q.transaction([&](sq::Connection& c) { return q.now(c, kScope); }), kNoon);
}

}  // namespace
