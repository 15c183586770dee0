// The service on the profile's real local-miner component.
#include <fstream>

#include "pricewright/local_miners.hpp"
#include "pricewright/steward_core/service_fixture.hpp"

namespace service_test {
namespace {

// Registers the shared ServiceEnvironment at static initialisation; gtest owns the object, and the
// pointer is kept only so the call runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class LocalMinerWiringTest : public ServiceTest {
 protected:
  // With all three local-miner collaborators cleared, the service builds its own component from
  // the profile root, as the non-null local_miners() in the second test shows.
  steward_core::ServiceOptions real_miners() {
    steward_core::ServiceOptions o = options();
    o.collaborators.local_miners = nullptr;
    o.collaborators.is_local_miner_error = nullptr;
    o.collaborators.raise_local_miner_error = nullptr;
    return o;
  }
  template <typename F>
  std::string miner_code(F&& f) {
    try {
      f();
    } catch (const local_miners::LocalMinerError& e) {
      return e.code();
    }
    return "<none>";
  }
};

TEST_F(LocalMinerWiringTest, ADamagedPairedMinerFileLeavesLocalMinersOffAndTheFileAsItWas) {
  fs::create_directories(root);
  // The text stops inside the "pairs" array, so it cannot parse.
  const std::string damaged = R"({"schema":1,"pairs":[)";
  std::ofstream(root / "local-miners-v1.json") << damaged;
  make(real_miners());
  EXPECT_EQ(service->local_miners(), nullptr);
  std::ifstream in(root / "local-miners-v1.json");
  // The whole file is read back and compared byte for byte, so startup neither rewrote nor removed
  // a file it could not read.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  // Without a component, actions get a coded refusal and the view reports DEVICES_UNAVAILABLE_TEXT
  // rather than failing.
  EXPECT_EQ(miner_code([&] { service->local_device_action("view", {}); }), "local_mapping_unavailable");
  EXPECT_EQ(service->local_device_view().at("error"), Value(steward_core::DEVICES_UNAVAILABLE_TEXT));
}

TEST_F(LocalMinerWiringTest, TheServiceDrivesTheRealComponent) {
  make(real_miners());
  ASSERT_NE(service->local_miners(), nullptr);
  // Starting the component on an empty root writes no pairing file.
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
  // The listing-selection refusal comes back even though consent is false.
  EXPECT_EQ(miner_code([&] {
              service->local_device_action(
                  "pair", Object{{"candidate_token", "x"}, {"rig_id", "7"}, {"confirm", true}, {"consent", false}});
            }),
            "explicit_owned_listing_selection_required");
  // No refresh has run in this test, so the guard asks for one.
  EXPECT_EQ(miner_code([&] { service->local_pair_guard("7"); }), "mrr_listing_refresh_required");
  EXPECT_TRUE(service->shutdown(10).drained);
}

}  // namespace
}  // namespace service_test
