// The service on the profile's real local-miner component and alert hub.
#include <fstream>

#include "pricewright/local_miners.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/steward_core/test_shared.hpp"
#include "support/refusal.hpp"

namespace service_test {
namespace {

// Registers the shared sandbox environment for this test binary.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class WiringTest : public ServiceTest {
 protected:
  // Clears the three local-miner hooks so the service builds its real component; the hub and
  // uplink stay fake.
  steward_core::ServiceOptions real_miners() {
    steward_core::ServiceOptions o = options();
    o.collaborators.local_miners = nullptr;
    o.collaborators.is_local_miner_error = nullptr;
    o.collaborators.raise_local_miner_error = nullptr;
    return o;
  }
  // Also clears the hub factory, so the real hub opens its database in the profile.
  steward_core::ServiceOptions real_parts() {
    steward_core::ServiceOptions o = real_miners();
    o.collaborators.alert_hub = nullptr;
    return o;
  }
  template <typename F>
  std::string miner_code(F&& f) {
    return support::refusal_code<local_miners::LocalMinerError>(std::forward<F>(f), "<none>");
  }
};

TEST_F(WiringTest, ADamagedPairedMinerFileLeavesLocalMinersOffAndTheFileAsItWas) {
  fs::create_directories(root);
  // Truncated JSON, cut off after the pairs array opens.
  const std::string damaged = R"({"schema":1,"pairs":[)";
  std::ofstream(root / "local-miners-v1.json") << damaged;
  make(real_miners());
  // A mapping file that cannot be read leaves the component off and is not rewritten.
  EXPECT_EQ(service->local_miners(), nullptr);
  std::ifstream in(root / "local-miners-v1.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  // With the component off, actions refuse with local_mapping_unavailable, and the view carries
  // the unavailable text instead of devices.
  EXPECT_EQ(miner_code([&] { service->local_device_action("view", {}); }), "local_mapping_unavailable");
  EXPECT_EQ(service->local_device_view().at("error"), Value(steward_core::DEVICES_UNAVAILABLE_TEXT));
}

TEST_F(WiringTest, TheServiceDrivesTheRealComponent) {
  make(real_miners());
  ASSERT_NE(service->local_miners(), nullptr);
  // Starting the component writes no mapping file before anything is paired.
  EXPECT_FALSE(fs::exists(root / "local-miners-v1.json"));
  const Object view = service->local_device_view();
  EXPECT_EQ(view.at("devices"), Value(Array{}));
  EXPECT_EQ(view.at("aggregates"), Value(Object{}));
  EXPECT_EQ(view.at("read_only"), Value(true));
  EXPECT_EQ(miner_code([&] { service->local_device_action("scan", {}); }), "local_device_action_invalid");
  EXPECT_EQ(miner_code([&] {
              service->local_device_action(
                  "inspect",
                  Object{{"adapter", "cgminer"}, {"address", "192.168.1.9"}, {"consent", false}, {"confirm", false}});
            }),
            "local_connection_consent_required");
  EXPECT_EQ(miner_code([&] {
              service->local_device_action(
                  "pair", Object{{"candidate_token", "x"}, {"rig_id", "7"}, {"confirm", true}, {"consent", false}});
            }),
            "explicit_owned_listing_selection_required");
  // Nothing has been refreshed in this test, so pairing to a listing is refused until a refresh.
  EXPECT_EQ(miner_code([&] { service->local_pair_guard("7"); }), "mrr_listing_refresh_required");
  EXPECT_TRUE(service->shutdown(10).drained);
}

TEST_F(WiringTest, AFirstStartMakesTheProfileStoreIdentityAndAlertDatabaseOnly) {
  make(real_parts());
  ASSERT_NE(service->alerts(), nullptr);
  std::set<std::string> files;
  // Only the file names directly under the profile root are collected.
  for (const auto& entry : fs::directory_iterator(root)) files.insert(entry.path().filename().string());
  EXPECT_TRUE(files.count("customer.sqlite3"));
  EXPECT_TRUE(files.count("vantrel-identity.dpapi"));
  EXPECT_TRUE(files.count("alerts.sqlite3"));
  EXPECT_FALSE(files.count("credentials.dpapi"));
  EXPECT_FALSE(files.count("local-miners-v1.json"));
  // The dashboard sees the hub's own view and its refusals.
  const Value alerts = service->view().at("alerts");
  ASSERT_TRUE(alerts.is_object());
  EXPECT_NE(alerts.as_object().find("destinations"), nullptr);
  try {
    service->alert_action("scan", {});
    ADD_FAILURE() << "an unknown alert action was taken";
  } catch (const notice_terms::AlertError& e) {
    EXPECT_EQ(e.code(), "alert_action_invalid");
  }
  // Signalling a floor alert on the real hub does not throw.
  EXPECT_NO_THROW(service->alert_floor("7"));
  // Shutdown reports both the pause and the drain.
  EXPECT_EQ(core::json::write_compact(Value(service->shutdown(20).to_json())), R"({"paused":true,"drained":true})");
}

TEST_F(WiringTest, AnAlertDatabaseThatCannotBeOpenedLeavesAlertsOff) {
  // A folder at the database path makes the hub fail to open.
  fs::create_directories(root / "alerts.sqlite3");  // a folder where the database belongs
  make(real_parts());
  EXPECT_EQ(service->alerts(), nullptr);
  EXPECT_EQ(service->alert_view(), Value(Object{{"unavailable", true}}));
  EXPECT_NO_THROW(service->view());
  // Telemetry keeps running with alerts off.
  EXPECT_TRUE(service->telemetry_thread_alive());
}

}  // namespace
}  // namespace service_test
