// The bridges between the service and its local miners and alert hub.
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Tests the bridges from the service to its local miner fake and alert hub fake. They cover the
// listing ids handed to the miners, the delivery checks added to the device view and the device
// actions forwarded with those ids. They also cover the listing guard that holds the service lock
// and the alert snapshot, view, actions and floor signals. BridgesTest waits for the telemetry
// uplink's first send before each test, because a snapshot taken while that first pass holds the
// service lock would come back empty. Helpers replace the fake miners' view and read one rig's
// check string from the service's device view.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class BridgesTest : public ServiceTest {
 protected:
  void SetUp() override {
    make();
    // The telemetry thread's first pass takes the service lock; a snapshot
    // taken while it holds it rightly comes back empty.
    ASSERT_TRUE(uplink->sent.wait(std::chrono::seconds(60)));
    // Credentials are saved after the wait, so refreshes in the tests can build a client.
    service->save_credentials(kKey, kSecret);
  }

  // The miners' view with one aggregate per rig id given.
  void aggregates(const std::string& json) {
    // The fake's mutex guards view_answer, which the service reads from its own calls.
    std::lock_guard<std::mutex> g(miners->mutex);
    miners->view_answer = Object{{"devices", Array{}}, {"aggregates", market_json(json)}, {"read_only", true}};
  }

  // Each at() throws if the rig has no aggregate or no check, which fails the test rather than
  // returning an empty string.
  std::string check_of(const std::string& rig_id) {
    return service->local_device_view()
        .at("aggregates")
        .as_object()
        .at(rig_id)
        .as_object()
        .at("rental_delivery_check")
        .as_string();
  }
};

TEST_F(BridgesTest, ListingIdsAreFreshForThreeHundredSeconds) {
  EXPECT_TRUE(service->local_listing_ids().empty());
  // The ids come only from a refresh; before one they are empty.
  refresh_with("[" + listing("12") + "," + listing("7") + "]");
  const steward_core::ListingIds both{"12", "7"};
  EXPECT_EQ(service->local_listing_ids(), both);
  EXPECT_EQ(service->local_monitor_ids(), both);
  EXPECT_EQ(miners->ids_provider(), both);
  const double refreshed = clock->wall();
  // At exactly 300 s after the refresh the ids still count, while 300.5 s is past, so the bound is
  // inclusive.
  clock->set_wall(refreshed + 300);
  EXPECT_EQ(service->local_listing_ids(), both);
  clock->set_wall(refreshed + 300.5);
  EXPECT_TRUE(service->local_listing_ids().empty());
  // A wall clock earlier than the refresh also empties the ids, so a clock that steps back does
  // not keep them alive.
  clock->set_wall(refreshed - 1);
  EXPECT_TRUE(service->local_listing_ids().empty());
  clock->set_wall(refreshed + 10);
  // Saving credentials empties the ids even inside the 300 s window.
  service->save_credentials(kKey, kSecret);
  EXPECT_TRUE(service->local_listing_ids().empty());
}

TEST_F(BridgesTest, TheDeviceViewAddsADeliveryCheckToEveryAggregate) {
  // 7 rented, 100 TH advertised; 12 listed but not rented; 30 held without capacity.
  refresh_with("[" + listing("7", R"(,"rental_id":"991")") + "," + listing("12") + "," +
               listing("30", R"(,"rental_id":1)").replace(listing("30").find("\"hash\":100"), 10, "\"hash\":0") + "]");
  struct Case {
    std::string aggregate;
    std::string rig_id;
    std::string check;
  };
  // The boundary is the advertised 100 TH read as 100000000000000 hash/s. One below gives below,
  // and equal or above gives at-or-above. A null, other-algorithm, non-numeric or NaN rate gives
  // unavailable, as do a rig held without capacity and a rig id not in the listings.
  const std::vector<Case> cases = {
      {R"({"hashrate_hs":"99999999999999","algorithm":"sha256"})", "7", steward_core::CHECK_BELOW},
      {R"({"hashrate_hs":"100000000000000","algorithm":"sha256"})", "7", steward_core::CHECK_AT_OR_ABOVE},
      {R"({"hashrate_hs":"100000000000000.5","algorithm":"sha256"})", "7", steward_core::CHECK_AT_OR_ABOVE},
      {R"({"hashrate_hs":null,"algorithm":null})", "7", steward_core::CHECK_UNAVAILABLE},
      {R"({"hashrate_hs":"1","algorithm":"scrypt"})", "7", steward_core::CHECK_UNAVAILABLE},
      {R"({"hashrate_hs":"fast","algorithm":"sha256"})", "7", steward_core::CHECK_UNAVAILABLE},
      {R"({"hashrate_hs":"NaN","algorithm":"sha256"})", "7", steward_core::CHECK_UNAVAILABLE},
      {R"({"hashrate_hs":"500","algorithm":"sha256"})", "12", steward_core::CHECK_NOT_RENTED},
      {R"({"hashrate_hs":"500","algorithm":"sha256"})", "30", steward_core::CHECK_UNAVAILABLE},
      {R"({"hashrate_hs":"500","algorithm":"sha256"})", "99", steward_core::CHECK_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    // The aggregate map is built with a single member, keyed by the case's rig id.
    aggregates(R"({")" + c.rig_id + R"(":)" + c.aggregate + "}");
    EXPECT_EQ(check_of(c.rig_id), c.check) << c.rig_id << " " << c.aggregate;
  }
  aggregates(R"({"7":{"paired_devices":1,"hashrate_hs":"1","algorithm":"sha256"}})");
  // Members already in the aggregate keep their order, and the check plus a fixed delivery_limit
  // note are appended after them.
  EXPECT_EQ(
      core::json::write_compact(service->local_device_view().at("aggregates")),
      R"({"7":{"paired_devices":1,"hashrate_hs":"1","algorithm":"sha256",)"
      R"("rental_delivery_check":"Reported miner rate is below advertised MRR capacity",)"
      R"("delivery_limit":"Local miner telemetry is not pool-side rental delivery proof; pricing inputs unchanged"}})");
  // The miners were asked with the fresh ids.
  EXPECT_EQ(miners->last_known, (steward_core::ListingIds{"12", "30", "7"}));
}

TEST_F(BridgesTest, DeviceActionsAreForwardedWithTheFreshIds) {
  refresh_with("[" + listing("7") + "]");
  aggregates(R"({"7":{"hashrate_hs":null,"algorithm":null}})");
  const Object data{
      {"adapter", "cgminer"}, {"address", "192.168.1.9"}, {"cidr", "192.168.1.0/28"}, {"candidate_token", "tok"},
      {"rig_id", "7"},        {"physical_id", "miner-1"}, {"consent", true},          {"confirm", true}};
  log->clear();
  service->local_device_action("inspect", data);
  service->local_device_action("discover", data);
  const Value paired = service->local_device_action("pair", data);
  service->local_device_action("refresh", data);
  service->local_device_action("unpair", data);
  // Here confirm is 1 rather than true, and it is logged as no-confirm, so only a boolean true
  // counts as confirmation.
  service->local_device_action("unpair", Object{{"physical_id", "miner-1"}, {"confirm", 1}});
  // Each action is logged with the fields it uses. Pair, refresh and unpair also carry the fresh
  // listing ids, here [7].
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              R"(miners.inspect "cgminer" "192.168.1.9" consent)",
                              R"(miners.discover "cgminer" "192.168.1.0/28" consent)",
                              R"(miners.pair "tok" "7" [7] confirm)",
                              R"(miners.refresh "miner-1" [7])",
                              R"(miners.unpair "miner-1" [7] confirm)",
                              R"(miners.unpair "miner-1" [7] no-confirm)",
                          }));
  // Only "view" adds the checks.
  EXPECT_EQ(paired.as_object().at("aggregates").as_object().at("7").as_object().find("rental_delivery_check"), nullptr);
  const Value viewed = service->local_device_action("view", {});
  EXPECT_NE(viewed.as_object().at("aggregates").as_object().at("7").as_object().find("rental_delivery_check"), nullptr);
  // Action names are matched exactly, so an unknown name, a different case or an empty name is
  // refused with the same code.
  for (const std::string action : {"scan", "View", ""}) {
    try {
      service->local_device_action(action, data);
      ADD_FAILURE() << action;
    } catch (const FakeMinerError& e) {
      EXPECT_EQ(e.code(), "local_device_action_invalid");
    }
  }
}

TEST_F(BridgesTest, APairingRunsInsideTheServiceLockOnlyForAFreshListing) {
  refresh_with("[" + listing("7") + "]");
  // Inside the guard the service lock is held: the alert worker gives up.
  std::optional<std::optional<Object>> snapshot_inside;
  {
    // Holding the guard for listed rig 7 holds the service lock. A snapshot from another thread
    // then returns no object instead of waiting.
    std::unique_ptr<steward_core::ScopeGuard> guard = miners->hooks.listing_guard("7");
    std::thread worker([&] { snapshot_inside = service->alert_snapshot(); });
    worker.join();
  }
  // The outer optional shows the worker ran; the inner one is the snapshot it got.
  ASSERT_TRUE(snapshot_inside.has_value());
  EXPECT_FALSE(snapshot_inside->has_value());
  EXPECT_TRUE(service->alert_snapshot().has_value());  // released on leaving
  try {
    // Rig 8 was never listed, so the guard is refused before any lock is kept.
    miners->hooks.listing_guard("8");
    ADD_FAILURE() << "guarded an unlisted rig";
  } catch (const FakeMinerError& e) {
    EXPECT_EQ(e.code(), "mrr_listing_refresh_required");
  }
  // 301 s is past the 300 s freshness window, so even listed rig 7 is refused.
  clock->advance(301);
  EXPECT_THROW(miners->hooks.listing_guard("7"), FakeMinerError);
  EXPECT_TRUE(service->alert_snapshot().has_value());  // a refusal leaves the lock free
  // Once shutdown has begun, the guard refuses every rig.
  service->begin_shutdown();
  EXPECT_EQ(code_of([&] { miners->hooks.listing_guard("7"); }), "application_shutting_down");
}

TEST_F(BridgesTest, TheAlertSnapshotCarriesRigsDevicesAndUnresolvedWrites) {
  const std::optional<Object> empty = service->alert_snapshot();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(core::json::write_compact(Value(*empty)),
            R"({"known_rigs":[],"local_devices":{"devices":[],"aggregates":{},"read_only":true},"unresolved":[]})");
  refresh_with("[" + listing("7") + "," + listing("12") + "]");
  service->state().reserve_intent({"exec-a000000000000000", "7", "BTC", "d", "0.1", "0.2", "c", 1});
  clock->advance(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the store stamps intents with the system clock
  service->state().reserve_intent({"exec-b000000000000000", "7", "LTC", "d", "0.1", "0.2", "c", 1});
  // Only exec-a is finished, and as uncertain; exec-b stays reserved, yet both appear as
  // unresolved.
  service->state().finish_intent("exec-a000000000000000", "uncertain", "readback_missing");
  clock->advance(10000);  // long after the refresh
  const std::optional<Object> filled = service->alert_snapshot();
  ASSERT_TRUE(filled.has_value());
  // known_rigs survive the 10000 s advance, unlike the 300 s listing ids. The unresolved entries
  // come in reserve order, exec-a then exec-b.
  EXPECT_EQ(
      core::json::write_compact(Value(*filled)),
      R"({"known_rigs":["7","12"],"local_devices":{"devices":[],"aggregates":{},"read_only":true},)"
      R"("unresolved":[{"execution_id":"exec-a000000000000000","rig_id":"7"},{"execution_id":"exec-b000000000000000","rig_id":"7"}]})");
  // A busy service lock: the worker gives up instead of waiting.
  script->hold_route = "GET /info/algos";
  // The refresh stops on the held route while holding the service lock, which keeps the lock busy
  // for the snapshot below.
  Background refresh([&] { service->refresh(); });
  ASSERT_TRUE(script->holding.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(service->alert_snapshot().has_value());
  script->release.set();
  refresh.result();
  // After shutdown begins, the snapshot is refused as well.
  service->begin_shutdown();
  EXPECT_FALSE(service->alert_snapshot().has_value());
}

TEST_F(BridgesTest, AlertViewActionsAndFloorSignalsReachTheHub) {
  EXPECT_EQ(core::json::write_compact(service->alert_view()), R"({"events":[],"ready":true})");
  log->clear();
  EXPECT_EQ(core::json::write_compact(service->alert_action("rule", Object{{"code", "rental_started"}})),
            R"({"acted":"rule"})");
  // A floor signal reaches the hub as protected_floor for the rig given.
  service->alert_floor("7");
  EXPECT_EQ(log->lines(), (std::vector<std::string>{R"(hub.action rule {"code":"rental_started"})",
                                                    "hub.signal_floor 7 protected_floor"}));
  // With the hub failing, both the alert view and the service view report unavailable, and a floor
  // signal is swallowed instead of thrown.
  hub->fail = true;
  EXPECT_EQ(service->alert_view(), Value(Object{{"unavailable", true}}));
  EXPECT_NO_THROW(service->alert_floor("7"));
  EXPECT_EQ(service->view().at("alerts"), Value(Object{{"unavailable", true}}));
  hub->fail = false;
  // After shutdown the action is refused before it reaches the hub, so nothing is logged.
  service->begin_shutdown();
  log->clear();
  EXPECT_EQ(code_of([&] { service->alert_action("view", {}); }), "application_shutting_down");
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
}  // namespace service_test
