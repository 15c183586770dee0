// The service's frame and lifecycle: the profile lock (in one process and
// across processes), construction order and its failures, running state and
// shutdown.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "fakes/fake_advisor.hpp"
#include "platform/named_mutex.hpp"
#include "platform/profile_identity.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/secrets.hpp"
#include "pricewright/steward_core/test_shared.hpp"
#include "support/process.hpp"

namespace service_test {
namespace {

// Tests the service's lifecycle through the ServiceTest fixture: make() builds a service on the
// profile folder `root` with fake collaborators whose calls go into `log`. One group covers the
// profile lock, a named mutex under dir/"locks" keyed by a digest of the profile path. Its
// cross-process cases start the helper program at kHolder, which either tries the lock once
// ("try") or holds it until killed ("hold"), reporting through a marker file. Other groups check
// the order of construction steps, which failures disable a part and which propagate, and how
// shutdown pauses automatic pricing, drains within a time budget and reports paused and drained.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);
const std::string kHolder = std::string(PW_HELPER_DIR) + "/steward_profile_holder";

// An unreadable or missing file gives an empty string, which wait_until relies on while the holder
// has not yet written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry under a folder with its size and modification time.
std::string tree(const fs::path& folder) {
  std::string out;
  if (!fs::exists(folder)) return "<missing>";
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out += entry.path().string() + " ";
    if (entry.is_regular_file()) {
      out += std::to_string(entry.file_size()) + " " +
             std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
    }
    out += "\n";
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms. Returns false once the limit has passed without done() turning true.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Stores a policy through the profile store alone, `saves` times.
void store_policy(customer_state::CustomerState& state, const std::string& rig, const std::string& currency,
                  bool automatic, int saves) {
  // Each save passes the loop index. Four saves leave revision 4, as the construction test checks.
  for (int i = 0; i < saves; ++i) {
    const Value policy =
        Object{{"power_watts", "0"},           {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},
               {"minimum_net_usd_day", "0"},   {"fee_percent", "3"},         {"premium_percent", "0"},
               {"min_native_price", "0.0001"}, {"max_native_price", "1"},    {"currency", currency},
               {"auto_enabled", automatic}};
    state.save_policy(rig, policy, i);
  }
}

// A field of the stored policy; a missing policy fails the test.
Value policy_field(const customer_state::CustomerState& state, const std::string& rig, const std::string& currency,
                   const std::string& field) {
  const std::optional<Object> policy = state.policy(rig, currency);
  EXPECT_TRUE(policy.has_value()) << rig << " " << currency;
  return policy ? policy->at(field) : Value();
}

std::int64_t revision_of(customer_state::CustomerState& state, const std::string& rig, const std::string& currency) {
  // -1 stands for a revision that is not an integer.
  return policy_field(state, rig, currency, "revision").as_int64().value_or(-1);
}

using LifecycleTest = ServiceTest;

// ---- profile lock -----------------------------------------------------------------------

TEST_F(LifecycleTest, ProfileLockIsOneNamedObjectPerProfileHeldByThisProcess) {
  make();
  // The lock name is a fixed prefix plus a digest of the profile root. The check asserts a
  // matching lock file under dir/"locks".
  const std::string name = std::string(steward_core::PROFILE_MUTEX_PREFIX) + platform::profile_digest(root);
  EXPECT_TRUE(fs::exists(platform::named_mutex_file(name, dir / "locks")));
  // Held: nobody else can take it.
  platform::NamedMutexSettings settings;
  settings.folder = dir / "locks";
  // The service already holds the lock, so another attempt from this process does not own it.
  EXPECT_FALSE(platform::try_lock_named_mutex(name, settings).owns());
  // A second service on the same profile in this process is built without a
  // second lock; other spellings of the folder are the same profile.
  fs::create_symlink(root, dir / "link");
  // The symlinked path names the same profile, and the service is built without a refusal.
  auto second = CustomerOptimizerService::create(dir / "link", options());
  // An uppercase spelling and a path with ".." and a trailing separator both resolve to the held
  // profile, so no new lock is taken.
  EXPECT_NO_THROW(steward_core::acquire_profile_lock(dir / "PROFILE", settings));
  EXPECT_NO_THROW(steward_core::acquire_profile_lock(dir / "x" / ".." / "profile" / "", settings));
  std::size_t lock_files = 0;
  // All the spellings above share one lock file.
  for (const auto& entry : fs::directory_iterator(dir / "locks")) lock_files += entry.path().extension() == ".lock";
  EXPECT_EQ(lock_files, 1u);
  second->shutdown(5);
}

TEST_F(LifecycleTest, ASecondProcessIsRefusedBeforeItTouchesTheProfile) {
  make();
  service->state().put_meta("telemetry_next_at", "5");
  const std::string before = tree(root);
  // The same profile under another spelling, from another process.
  const fs::path marker = dir / "marker";
  // The child gets a different spelling of the same profile, to show the digest is taken on the
  // resolved path.
  support::Process child =
      support::Process::start({kHolder, "try", (dir / "." / "PROFILE").string(), (dir / "locks").string(),
                               (dir / "protect").string(), marker.string()});
  // The child exits with code 3 and writes the refusal code into the marker file.
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(read_text(marker), "customer_profile_already_open");
  // The profile tree is unchanged, including the meta value written just before.
  EXPECT_EQ(tree(root), before);

  // A profile that does not exist yet is not even created by a refused start.
  const fs::path fresh = dir / "fresh";
  const fs::path held = dir / "held";
  support::Process holder = support::Process::start(
      {kHolder, "hold", fresh.string(), (dir / "locks").string(), (dir / "protect").string(), held.string()});
  // Waits until the holder reports through its file that it owns the lock on `fresh`.
  ASSERT_TRUE(wait_until([&] { return read_text(held) == "held"; }));
  // The holder may have created the folder. Removing it lets the next check show a refused start
  // does not recreate it.
  fs::remove_all(fresh);
  EXPECT_EQ(code_of([&] { CustomerOptimizerService::create(fresh, options()); }), "customer_profile_already_open");
  EXPECT_FALSE(fs::exists(fresh));
  // Once the holder has ended, a new start succeeds.
  holder.signal(SIGKILL);
  holder.wait();
  auto after = CustomerOptimizerService::create(fresh, options());
  EXPECT_TRUE(fs::exists(fresh / "customer.sqlite3"));
  after->shutdown(5);
}

TEST_F(LifecycleTest, AProfileLockThatCannotBeMadeIsRefused) {
  // A lock folder that is a file: no named object can be made there.
  fs::create_directories(dir);
  // A regular file where the lock folder should be.
  std::ofstream(dir / "not-a-folder") << "x";
  auto o = options();
  o.profile_lock.folder = dir / "not-a-folder";
  EXPECT_EQ(code_of([&] { make(std::move(o)); }), "customer_profile_lock_unavailable");
  // The refused start creates no profile folder.
  EXPECT_FALSE(fs::exists(root));
}

// ---- construction -------------------------------------------------------------------------

TEST_F(LifecycleTest, ConstructionBuildsEverythingInOrderAndPausesAutomation) {
  {
    // The store is closed at the end of this block, before make() opens the profile.
    customer_state::CustomerState state(root);
    store_policy(state, "7", "BTC", true, 4);
    store_policy(state, "8", "LTC", false, 2);
    ASSERT_EQ(revision_of(state, "7", "BTC"), 4);
  }
  make();
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"uplink.create identity_file=yes", "miners.create",
                                                    "miners.enable_monitor", "hub.create"}));
  // Construction pauses the automatic BTC policy, which takes one more revision (4 to 5). The
  // manual LTC policy stays at 2.
  EXPECT_EQ(revision_of(service->state(), "7", "BTC"), 5);
  EXPECT_EQ(policy_field(service->state(), "7", "BTC", "auto_enabled"), Value(false));
  EXPECT_EQ(revision_of(service->state(), "8", "LTC"), 2);
  EXPECT_TRUE(fs::exists(root / "customer.sqlite3"));
  // The identity file is created, while no credentials or provider budget file is written before
  // credentials are saved.
  EXPECT_TRUE(fs::exists(root / "vantrel-identity.dpapi"));
  EXPECT_FALSE(fs::exists(root / "credentials.dpapi"));
  EXPECT_FALSE(fs::exists(root / "provider-budget.sqlite3"));
  EXPECT_EQ(service->state().root(), fs::weakly_canonical(root));
  // The collaborators got the profile folder, the identity and the service's clock.
  EXPECT_EQ(miners->hooks.root, service->state().root());
  EXPECT_EQ(miners->hooks.clock, clock);
  EXPECT_EQ(hub->hooks.clock, clock);
  EXPECT_EQ(hub->hooks.identity, service->identity());
  EXPECT_EQ(uplink->hooks.clock, clock);
  EXPECT_EQ(uplink->hooks.identity, service->identity());
  EXPECT_EQ(uplink->hooks.state.get(), &service->state());
  EXPECT_EQ(service->local_miners(), miners);
  EXPECT_EQ(service->alerts(), hub);
  EXPECT_TRUE(service->telemetry_thread_alive());
  EXPECT_FALSE(service->automatic_pricing_running());
  EXPECT_TRUE(service->rigs().empty());
  EXPECT_EQ(service->catalog_at(), 0);
  EXPECT_EQ(service->pending_preview_count(), 0u);
  // No credentials: the hub's read-only clients are refused.
  EXPECT_EQ(code_of([&] { hub->hooks.client_factory(); }), "mrr_credentials_required");
  // The monitor's provider and the admission check reach the service.
  EXPECT_TRUE(miners->ids_provider().empty());
  // The admission hook handed to the miners component passes while the service runs.
  EXPECT_NO_THROW(miners->hooks.admission());
  EXPECT_EQ(hub->hooks.snapshot()->at("known_rigs"), Value(Array{}));
  // The constructor sent nothing anywhere.
  EXPECT_TRUE(script->call_list().empty());
}

TEST_F(LifecycleTest, ADamagedIdentityFileFailsAfterTheProfileStore) {
  // Seeds an identity file that cannot be unprotected.
  fs::create_directories(root);
  std::ofstream(root / "vantrel-identity.dpapi") << "not a protected blob";
  EXPECT_EQ(code_of([&] { make(); }), "installation_state_invalid");
  // The profile store was opened before the identity check. The damaged file is left as it was,
  // and no collaborator was created.
  EXPECT_TRUE(fs::exists(root / "customer.sqlite3"));
  EXPECT_EQ(read_text(root / "vantrel-identity.dpapi"), "not a protected blob");
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(LifecycleTest, DataProtectionUnavailableFailsConstruction) {
  auto o = options();
  o.data_protection = std::make_shared<platform::UnavailableDataProtection>();
  try {
    make(std::move(o));
    ADD_FAILURE() << "built without data protection";
  } catch (const secrets::SecretStoreError& e) {
    EXPECT_STREQ(e.what(), secrets::MSG_DPAPI_REQUIRED);
  }
  // No identity file is written and no collaborator is created when data protection is
  // unavailable.
  EXPECT_FALSE(fs::exists(root / "vantrel-identity.dpapi"));
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(LifecycleTest, AnInvalidPairedMinerFileLeavesLocalMinersOffAndTheFileAlone) {
  fs::create_directories(root);
  const std::string damaged = "{\"schema\": 1, \"pairs\": [";
  std::ofstream(root / "local-miners-v1.json") << damaged;
  // The component refuses the file it reads with its own error.
  miners_create_error = [this] {
    if (read_text(root / "local-miners-v1.json") == "{\"schema\": 1, \"pairs\": [") {
      throw FakeMinerError("local_mapping_file_invalid");
    }
  };
  make();
  EXPECT_EQ(service->local_miners(), nullptr);
  EXPECT_EQ(read_text(root / "local-miners-v1.json"), damaged);
  // No "miners.enable_monitor" line: with the miners component refused, the monitor is never
  // enabled.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"uplink.create identity_file=yes", "miners.create", "hub.create"}));
  EXPECT_EQ(
      core::json::write_compact(Value(service->local_device_view())),
      R"({"devices":[],"aggregates":{},"read_only":true,"error":"Local device inventory unavailable; no pricing inputs changed."})");
  // Device actions are refused while the device view still answers read-only.
  EXPECT_EQ(code_of([&] { service->local_device_action("view", {}); }), "local_mapping_unavailable");
  EXPECT_NO_THROW(service->view());
}

TEST_F(LifecycleTest, AMonitorThatRefusesLeavesLocalMinersOffButOtherFailuresPropagate) {
  miners_fail_enable = true;
  make();
  EXPECT_EQ(service->local_miners(), nullptr);
  service->shutdown(5);

  // A new profile folder for the second build.
  ServiceTest::root = dir / "second";
  miners_fail_enable = false;
  miners_create_error = [] { throw std::runtime_error("disk on fire"); };
  // A failure other than the component's own error stops construction. code_of reports a
  // runtime_error as "runtime: " plus its message.
  EXPECT_EQ(code_of([&] { make(); }), "runtime: disk on fire");
}

TEST_F(LifecycleTest, AlertsThatFailToStartLeaveAlertsOff) {
  hub_fails = true;
  make();
  EXPECT_EQ(service->alerts(), nullptr);
  EXPECT_EQ(service->alert_view(), Value(Object{{"unavailable", true}}));
  try {
    service->alert_action("view", {});
    ADD_FAILURE() << "acted without alerts";
  } catch (const notice_terms::AlertError& e) {
    EXPECT_EQ(e.code(), "alert_local_state_unavailable");
  }
  // Asking for an alert floor does not throw without alerts.
  EXPECT_NO_THROW(service->alert_floor("7"));
  EXPECT_EQ(service->view().at("alerts"), Value(Object{{"unavailable", true}}));
  // Telemetry still runs when alerts failed to start.
  EXPECT_TRUE(service->telemetry_thread_alive());
}

// ---- running state and shutdown -----------------------------------------------------------

TEST_F(LifecycleTest, BeginShutdownRefusesEveryOperationAfterwards) {
  make();
  EXPECT_NO_THROW(service->ensure_running());
  service->begin_shutdown();
  // The second call repeats the collaborators' begin_shutdown, hub first, then miners.
  service->begin_shutdown();
  EXPECT_EQ(log->lines().back(), "miners.begin_shutdown");
  const auto lines = log->lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"hub.begin_shutdown", "miners.begin_shutdown", "hub.begin_shutdown",
                                      "miners.begin_shutdown"}));
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"ensure_running", [&] { service->ensure_running(); }},
      {"save_credentials", [&] { service->save_credentials(kKey, kSecret); }},
      {"refresh", [&] { service->refresh(); }},
      {"save_policy", [&] { service->save_policy("7", Object{}, 0); }},
      {"local_device_action", [&] { service->local_device_action("view", {}); }},
      {"alert_action", [&] { service->alert_action("view", {}); }},
      {"admission", [&] { miners->hooks.admission(); }},
  };
  // After begin_shutdown, every mutating entry point and the miners' admission hook throw the same
  // code.
  for (const auto& [name, op] : operations) EXPECT_EQ(code_of(op), "application_shutting_down") << name;
  EXPECT_FALSE(service->alert_snapshot().has_value());
  EXPECT_FALSE(hub->hooks.snapshot().has_value());
  // The bootstrap view is still answered.
  EXPECT_EQ(service->view().at("product"), Value("Orbisk Vantrel"));
}

TEST_F(LifecycleTest, ShutdownPausesDrainsInOrderAndKeepsIntents) {
  make();
  store_policy(service->state(), "7", "BTC", true, 1);
  // A reserved intent that shutdown must leave unresolved as "pending".
  service->state().reserve_intent({"exec-0123456789abcdef", "7", "BTC", "d", "0.1", "0.2", "c", 1});
  service->keep_preview("token", Object{{"rig_id", "7"}});
  log->clear();
  const steward_core::ShutdownResult result = service->shutdown(20);
  EXPECT_EQ(core::json::write_compact(Value(result.to_json())), R"({"paused":true,"drained":true})");
  // Both collaborators get begin_shutdown first, hub then miners. The full shutdowns then run
  // miners then hub.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"hub.begin_shutdown", "miners.begin_shutdown", "miners.shutdown",
                                                    "hub.shutdown"}));
  EXPECT_EQ(policy_field(service->state(), "7", "BTC", "auto_enabled"), Value(false));
  EXPECT_EQ(service->pending_preview_count(), 0u);
  EXPECT_FALSE(service->telemetry_thread_alive());
  ASSERT_EQ(service->state().unresolved().size(), 1u);
  EXPECT_EQ(service->state().unresolved()[0].status, "pending");
  // The collaborators got what was left of the budget.
  ASSERT_EQ(miners->shutdown_timeouts.size(), 1u);
  EXPECT_LE(miners->shutdown_timeouts[0], 20.0);
  EXPECT_GT(miners->shutdown_timeouts[0], 0.0);
  // Each collaborator gets the budget left at the moment it is called, so the hub, called later,
  // gets no more than the miners.
  EXPECT_LE(hub->shutdown_timeouts[0], miners->shutdown_timeouts[0]);
  // A second shutdown pauses and reports again.
  store_policy(service->state(), "8", "LTC", true, 1);
  EXPECT_EQ(core::json::write_compact(Value(service->shutdown().to_json())), R"({"paused":true,"drained":true})");
  EXPECT_EQ(policy_field(service->state(), "8", "LTC", "auto_enabled"), Value(false));
}

TEST_F(LifecycleTest, ShutdownWithLocalMinersAndAlertsOffAndANonPositiveBudget) {
  auto o = options();
  // Clears the fake factories. The factories that return null leave both parts off, while the real
  // telemetry uplink is still built.
  o.collaborators = {};
  o.collaborators.local_miners = [](const steward_core::LocalMinerHooks&) { return nullptr; };
  o.collaborators.alert_hub = [](const steward_core::AlertHubHooks&) { return nullptr; };
  // The profile's own telemetry uplink is built; with the next upload time
  // far ahead its first look uploads nothing (and reaches no network).
  customer_state::CustomerState(root).put_meta("telemetry_next_at", "99999999999");
  make(std::move(o));
  EXPECT_EQ(service->local_miners(), nullptr);
  EXPECT_EQ(service->alerts(), nullptr);
  EXPECT_NE(service->edge(), nullptr);
  EXPECT_EQ(service->state().get_meta("telemetry_next_at"), "99999999999");
  service->begin_shutdown();
  ASSERT_TRUE(wait_until([&] { return !service->telemetry_thread_alive(); }));
  // A zero or negative budget still pauses and reports drained when nothing is left to drain.
  for (double timeout : {0.0, -5.0}) {
    EXPECT_EQ(core::json::write_compact(Value(service->shutdown(timeout).to_json())),
              R"({"paused":true,"drained":true})");
  }
}

TEST_F(LifecycleTest, ABusyServiceLockUntilTheBudgetEndsGivesPausedButNotDrained) {
  make();
  service->save_credentials(kKey, kSecret);
  store_policy(service->state(), "7", "BTC", true, 1);
  service->keep_preview("token", Object{{"rig_id", "7"}});
  // The refresh stops inside this request while it holds the service lock.
  script->hold_route = "GET /info/algos";
  Background refresh([&] { service->refresh(); });
  ASSERT_TRUE(script->holding.wait(std::chrono::seconds(60)));
  // The 0.2 s budget ends while the refresh still holds the lock. Pausing still happens, but
  // draining cannot.
  const steward_core::ShutdownResult result = service->shutdown(0.2);
  EXPECT_TRUE(result.paused);
  EXPECT_FALSE(result.drained);
  EXPECT_EQ(policy_field(service->state(), "7", "BTC", "auto_enabled"), Value(false));
  EXPECT_EQ(service->pending_preview_count(), 1u);  // not cleared without the lock
  // The collaborators were still asked, with no time left.
  EXPECT_EQ(miners->shutdown_timeouts, std::vector<double>{0.0});
  script->release.set();
  // Releasing the held request lets the refresh finish without error.
  EXPECT_EQ(refresh.result(), "<none>");  // the operation under way finishes
}

TEST_F(LifecycleTest, CollaboratorsStillRunningGiveNotDrained) {
  make();
  // The miners report they have not stopped in time.
  miners->shutdown_answer = false;
  EXPECT_EQ(core::json::write_compact(Value(service->shutdown(5).to_json())), R"({"paused":true,"drained":false})");
}

TEST_F(LifecycleTest, ShutdownIsSingleEntryWithinItsOwnBudget) {
  make();
  miners->block_shutdown = std::make_shared<core::threads::Event>();
  Background first([&] { EXPECT_TRUE(service->shutdown(60).paused); });
  // The first shutdown is inside the miners' blocked shutdown and holds the shutdown lock.
  ASSERT_TRUE(wait_until([&] { return miners->timeouts().size() == 1; }));
  // The first one holds the shutdown lock: the second gives up in its budget.
  EXPECT_EQ(core::json::write_compact(Value(service->shutdown(0.1).to_json())), R"({"paused":false,"drained":false})");
  EXPECT_EQ(miners->timeouts().size(), 1u);
  miners->block_shutdown->set();
  EXPECT_EQ(first.result(), "<none>");
}

TEST_F(LifecycleTest, ANestedShutdownOnTheSameThreadTimesOutInsteadOfDeadlocking) {
  make();
  std::optional<steward_core::ShutdownResult> nested;
  // A shutdown called from inside the miners' shutdown on the same thread.
  miners->on_shutdown = [&] { nested = service->shutdown(0.1); };
  EXPECT_TRUE(service->shutdown(20).paused);
  miners->on_shutdown = nullptr;
  ASSERT_TRUE(nested.has_value());
  // The nested call gives up after its own 0.1 s budget instead of waiting on the lock its caller
  // holds.
  EXPECT_FALSE(nested->paused);
  EXPECT_FALSE(nested->drained);
}

TEST_F(LifecycleTest, AFailingStepPassesThroughAndReleasesTheLocks) {
  make();
  miners->shutdown_answer = true;
  hub->fail = true;  // its view fails, its shutdown does not
  // The profile store fails to pause: a folder where its database was.
  fs::rename(root / "customer.sqlite3", dir / "moved.sqlite3");
  // A folder in the database's place makes the pause step fail.
  fs::create_directory(root / "customer.sqlite3");
  // The pause failure propagates out of shutdown instead of being reported in the result.
  EXPECT_NE(code_of([&] { service->shutdown(5); }), "<none>");
  fs::remove(root / "customer.sqlite3");
  fs::rename(dir / "moved.sqlite3", root / "customer.sqlite3");
  // Both locks were released: the next shutdown runs to its end.
  EXPECT_EQ(core::json::write_compact(Value(service->shutdown(5).to_json())), R"({"paused":true,"drained":true})");
}

}  // namespace
}  // namespace service_test
