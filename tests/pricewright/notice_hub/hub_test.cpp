// Hub set-up, connection factory, lifecycle and floor signals.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "pricewright/notice_hub/test_shared.hpp"

namespace {

using namespace hub_test;

TEST(HubSetUp, ANewDatabaseGetsEveryTableAndStartsOptedOut) {
  Profile p;
  const auto hub = p.hub();
  // The hub keeps the path it was given, and construction creates the database file.
  EXPECT_EQ(hub->path, p.database());
  EXPECT_TRUE(std::filesystem::exists(p.database()));
  for (const char* table :
       {"vantrel_alert_destinations", "vantrel_alert_rules", "vantrel_notices", "vantrel_alert_deliveries",
        "vantrel_alert_attempts", "vantrel_alert_incidents", "vantrel_alert_clock", "vantrel_alert_rental_baseline",
        "vantrel_alert_rentals", "vantrel_alert_counters", "vantrel_alert_local_preferences"}) {
    // Each table is looked up by name in sqlite_master. The streamed name tells which table is
    // missing.
    EXPECT_EQ(p.count("sqlite_master", std::string("type='table' AND name='") + table + "'"), 1) << table;
  }
  EXPECT_FALSE(hub->managed_enabled.load());
  EXPECT_EQ(core::json::write_compact(Value(hub->managed_state())),
            R"({"destinations":[],"channels":{"email":false,"push":false}})");
  EXPECT_EQ(hub->last_error(), "");
  EXPECT_EQ(hub->last_collect, 0);
  EXPECT_EQ(hub->last_managed, 0);
  EXPECT_TRUE(hub->signals.empty());
  EXPECT_FALSE(hub->stop.is_set());
  EXPECT_FALSE(hub->wake.is_set());
  // No worker starts unless one is asked for. With no worker, shutdown returns true at once.
  EXPECT_FALSE(hub->worker_started());
  EXPECT_TRUE(hub->shutdown());
}

TEST(HubSetUp, TheStoredPreferenceIsReadAtEveryConstruction) {
  Profile p;
  p.hub();
  {
    auto c = p.raw();
    // This inserts id 1 with managed set to 1 through a raw connection, behind the hub's back. The
    // next construction must read it.
    c.exec("INSERT INTO vantrel_alert_local_preferences VALUES (1,1)");
  }
  EXPECT_TRUE(p.hub()->managed_enabled.load());
  {
    auto c = p.raw();
    c.exec("UPDATE vantrel_alert_local_preferences SET managed=0");
  }
  EXPECT_FALSE(p.hub()->managed_enabled.load());
  // Building again over the same file changes nothing.
  const std::int64_t tables = p.count("sqlite_master");
  p.hub();
  EXPECT_EQ(p.count("sqlite_master"), tables);
  EXPECT_EQ(p.count("vantrel_alert_local_preferences"), 1);
}

TEST(HubSetUp, AFailedConstructionPropagatesAndStartsNoThread) {
  Profile p;
  const auto file = p.root / "not-a-folder";
  // The file holds one text byte, which is not an SQLite database, so construction throws
  // core::SqliteError.
  std::ofstream(file) << "x";
  int snapshots = 0;
  HubOptions options;
  // The snapshot counter shows whether the worker ever ran a pass; zero means none ran.
  options.snapshot = [&]() -> std::optional<Object> {
    ++snapshots;
    return std::nullopt;
  };
  options.client_factory = [] { return std::unique_ptr<api::MrrApiClient>(); };
  options.start = true;
  EXPECT_THROW(NoticeHub::create(file, p.identity, options), core::SqliteError);
  EXPECT_EQ(snapshots, 0);
}

// The preference is read after the queue's and the observations' tables are
// made and before the worker starts: a preference table of another shape
// fails the construction with those tables in place and no thread.
TEST(HubSetUp, APreferenceThatCannotBeReadFailsAfterTheTablesAndBeforeTheWorker) {
  Profile p;
  {
    auto c = p.raw();
    // A preference table built with a different column is created before the hub exists, so
    // reading the preference fails.
    c.exec("CREATE TABLE vantrel_alert_local_preferences(id INTEGER PRIMARY KEY, other INTEGER)");
  }
  int snapshots = 0;
  HubOptions options;
  options.snapshot = [&]() -> std::optional<Object> {
    ++snapshots;
    return std::nullopt;
  };
  // The true argument asks for the worker to start; the throw shows it never did.
  EXPECT_THROW(p.hub(options, true), core::SqliteError);
  // The queue's delivery table and the counters table were already created before the failure.
  EXPECT_EQ(p.count("sqlite_master", "type='table' AND name='vantrel_alert_deliveries'"), 1);
  EXPECT_EQ(p.count("sqlite_master", "type='table' AND name='vantrel_alert_counters'"), 1);
  EXPECT_EQ(snapshots, 0);
}

TEST(HubConnect, EveryConnectionIsFreshWithItsPragmas) {
  Profile p;
  const auto hub = p.hub();
  // Each call returns a new connection that is not inside a transaction.
  auto c = hub->connect();
  EXPECT_FALSE(c.in_transaction());
  sq::Statement mode(c, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  sq::Statement sync(c, "PRAGMA synchronous");
  ASSERT_TRUE(sync.step());
  // A synchronous value of 2 means FULL.
  EXPECT_EQ(sync.column_int64(0), 2);  // FULL
  sq::Statement busy(c, "PRAGMA busy_timeout");
  ASSERT_TRUE(busy.step());
  // The busy timeout is 250 milliseconds.
  EXPECT_EQ(busy.column_int64(0), 250);
}

TEST(HubConnect, AScopeLeftByAnErrorCommitsNothing) {
  Profile p;
  const auto hub = p.hub();
  EXPECT_THROW(notice_backlog::with_connection(hub->queue.connect,
                                               [](sq::Connection& c) {
                                                 c.exec("BEGIN IMMEDIATE");
                                                 c.exec("INSERT INTO vantrel_alert_local_preferences VALUES (1,1)");
                                                 throw std::runtime_error("fails inside");
                                               }),
               std::runtime_error);
  // The exception left the open transaction uncommitted, so no row remains.
  EXPECT_EQ(p.count("vantrel_alert_local_preferences"), 0);
  // Without an error, the transaction opened inside the scope is committed when with_connection
  // returns.
  notice_backlog::with_connection(hub->queue.connect, [](sq::Connection& c) {
    c.exec("BEGIN IMMEDIATE");
    c.exec("INSERT INTO vantrel_alert_local_preferences VALUES (1,1)");
  });
  EXPECT_EQ(p.count("vantrel_alert_local_preferences"), 1);
}

TEST(FloorSignals, OnlyTheFourReasonsAreQueuedAndWakeTheWorker) {
  Profile p;
  const auto hub = p.hub();
  // Reasons are matched exactly and case-sensitively, so "floor" and "Protected_floor" are ignored
  // without waking the worker.
  hub->signal_floor("123", "floor");
  hub->signal_floor("123", "Protected_floor");
  EXPECT_TRUE(hub->signals.empty());
  EXPECT_FALSE(hub->wake.is_set());
  for (const char* reason : {"protected_floor", "below_protected_floor", "protected_floor_block", "floor_block"}) {
    hub->wake.clear();
    hub->signal_floor("123", reason);
    EXPECT_TRUE(hub->wake.is_set()) << reason;
  }
  ASSERT_EQ(hub->signals.size(), 4u);
  // Signals come out in arrival order, so the first one taken is the first accepted pair.
  EXPECT_EQ(hub->signals.take(), (notice_hub::FloorSignal{"123", "protected_floor"}));
}

TEST(FloorSignals, ASixtyFifthSignalIsDroppedWithoutWaking) {
  Profile p;
  const auto hub = p.hub();
  // Sixty-four signals fill the queue to its limit.
  for (int i = 0; i < 64; ++i) hub->signal_floor(std::to_string(i + 1), "protected_floor");
  hub->wake.clear();
  hub->signal_floor("65", "protected_floor");
  // The sixty-fifth signal is dropped and does not set wake.
  EXPECT_FALSE(hub->wake.is_set());
  ASSERT_EQ(hub->signals.size(), 64u);
  const auto first = hub->signals.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "1");
  for (int i = 0; i < 62; ++i) (void)hub->signals.take();  // drained, not looked at
  const auto last = hub->signals.take();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first, "64");
  // After 64 takes the queue is empty, and take returns no value.
  EXPECT_FALSE(hub->signals.take());
}

TEST(FloorSignals, NothingIsQueuedOnceStopping) {
  Profile p;
  const auto hub = p.hub();
  hub->begin_shutdown();
  hub->wake.clear();
  hub->signal_floor("123", "protected_floor");
  EXPECT_TRUE(hub->signals.empty());
  EXPECT_FALSE(hub->wake.is_set());
}

TEST(HubLifecycle, BeginShutdownSetsStopAndWakeAndDropsTheManagedSession) {
  Profile p;
  const auto hub = p.hub();
  p.managed->call("status");
  ASSERT_FALSE(p.managed->token().empty());
  hub->begin_shutdown();
  // A second begin_shutdown call does no harm.
  hub->begin_shutdown();
  EXPECT_TRUE(hub->stop.is_set());
  EXPECT_TRUE(hub->wake.is_set());
  EXPECT_EQ(p.managed->token(), "");
  // With no worker running, even a negative timeout returns true.
  EXPECT_TRUE(hub->shutdown(-5));
  // Once shutdown has begun, admit refuses with the stopping code.
  EXPECT_EQ(code_of([&] { hub->admit(); }), "alert_service_stopping");
}

TEST(HubLifecycle, TheWorkerRunsPassesAndEndsAtShutdown) {
  Profile p;
  // Default options, with the worker started.
  const auto hub = p.hub({}, true);
  EXPECT_TRUE(hub->worker_started());
  EXPECT_TRUE(hub->shutdown(60));
  EXPECT_FALSE(hub->worker_alive());
  EXPECT_TRUE(hub->shutdown(-5));
}

// A ready Discord destination and an enabled rule, so passes collect.
void make_collectable(Profile& p) {
  const auto hub = p.hub();
  const Object d = hub->queue.add_destination("local", "discord", "Discord x", "sealed", true);
  hub->queue.confirm("local", d.at("id").as_string(), true);
  hub->queue.configure_rule("local", Value("miner_offline"), Value("discord"), Value(true), Value(300));
}

TEST(HubLifecycle, ShutdownOnTheWorkerItselfReturnsFalseWithoutWaiting) {
  Profile p;
  make_collectable(p);
  core::threads::Event hub_ready;
  core::threads::Event answered;
  std::shared_ptr<NoticeHub> hub;
  std::atomic<int> on_worker{-1};
  HubOptions options;
  options.snapshot = [&]() -> std::optional<Object> {
    hub_ready.wait(std::chrono::seconds(60));
    // The snapshot callback runs on the worker thread. Calling shutdown there returns false rather
    // than waiting on the worker's own end.
    on_worker = hub->shutdown(30) ? 1 : 0;
    answered.set();
    return std::nullopt;
  };
  // The hub pointer is assigned before hub_ready is set, so the callback never reads a null hub.
  hub = p.hub(options, true);
  hub_ready.set();
  ASSERT_TRUE(answered.wait(std::chrono::seconds(60)));
  EXPECT_EQ(on_worker.load(), 0);
  EXPECT_TRUE(hub->shutdown(60));
}

// A shutdown that gives up waiting frees nothing the running pass uses: the
// worker keeps its share of the hub until the pass and its wait are over.
TEST(HubLifecycle, ATimedOutShutdownLeavesTheRunningPassItsHub) {
  Profile p;
  make_collectable(p);
  auto entered = std::make_shared<core::threads::Event>();
  auto release = std::make_shared<core::threads::Event>();
  HubOptions options;
  options.snapshot = [entered, release]() -> std::optional<Object> {
    entered->set();
    release->wait(std::chrono::seconds(60));
    return std::nullopt;
  };
  auto hub = p.hub(options, true);
  ASSERT_TRUE(entered->wait(std::chrono::seconds(60)));
  // A zero timeout while the pass is blocked gives up and returns false.
  EXPECT_FALSE(hub->shutdown(0));
  const std::weak_ptr<NoticeHub> weak = hub;
  hub.reset();
  // Dropping the test's pointer does not destroy the hub, because the worker still holds a share.
  EXPECT_FALSE(weak.expired());
  release->set();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to sixty seconds until the worker ends and releases its share.
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
