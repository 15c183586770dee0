// The telemetry loop and its health sample.
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Registers the shared environment with gtest, which owns it, so app data and the dispatch barrier
// point into a sandbox before any test runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Each test starts only after the background thread's first upload has been recorded by the fake
// uplink.
class TelemetryTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The fake uplink sets `sent` on every send, so this wait returns once at least one sample
    // exists; a timeout fails the setup.
    make();
    // The thread's first attempt at construction.
    ASSERT_TRUE(uplink->sent.wait(std::chrono::seconds(60)));
  }
  // Compared as compact text against expected(), so the sample must match it field for field.
  std::string sample() { return core::json::write_compact(Value(service->telemetry_sample())); }
  // Any unresolved write turns queue_state, last_action and last_error_code from idle, none and
  // none into uncertain, uncertain and readback_uncertain. The count is capped at 1000: unresolved
  // 2 gives 2, unresolved 1500 gives 1000.
  static std::string expected(const std::string& provider, const std::string& market, std::size_t rigs,
                              std::size_t unresolved) {
    const bool open = unresolved != 0;
    return std::string(R"({"app_version":"0.1.0","protocol_version":2,"provider_health":")") + provider +
           R"(","market_health":")" + market + R"(","queue_state":")" + (open ? "uncertain" : "idle") +
           R"(","last_action":")" + (open ? "uncertain" : "none") + R"(","last_error_code":")" +
           (open ? "readback_uncertain" : "none") + R"(","rig_count":)" + std::to_string(rigs) +
           R"(,"pending_action_count":)" + std::to_string(std::min<std::size_t>(unresolved, 1000)) +
           R"(,"provider_latency_ms":0,"server_latency_ms":0})";
  }
};

TEST_F(TelemetryTest, TheFirstUploadComesAtConstructionOnANewProfile) {
  // The first upload, on a profile with no credentials and no refresh yet: provider unknown,
  // market stale, no rigs.
  EXPECT_EQ(core::json::write_compact(Value(uplink->taken().at(0))), expected("unknown", "stale", 0, 0));
}

TEST_F(TelemetryTest, TheSampleFollowsCredentialsRefreshAgeAndUnresolvedWrites) {
  // Saving credentials alone makes the provider ok; the market stays stale until a refresh.
  service->save_credentials(kKey, kSecret);
  EXPECT_EQ(sample(), expected("ok", "stale", 0, 0));  // no refresh since start
  refresh_with("[" + listing("12") + "]");
  // Fresh at an age of 1199 s and stale at 1200 s on the manual clock.
  clock->advance(1199);
  EXPECT_EQ(sample(), expected("ok", "fresh", 1, 0));
  clock->advance(1);
  EXPECT_EQ(sample(), expected("ok", "stale", 1, 0));
  for (const char* currency : {"BTC", "LTC"}) {
    // Two reservations with distinct ids and currencies count as two unresolved writes.
    service->state().reserve_intent(
        customer_state::IntentReservation{std::string("e-") + currency, "12", currency, "d", "1", "2", "c", 1});
  }
  EXPECT_EQ(sample(), expected("ok", "stale", 1, 2));
}

TEST_F(TelemetryTest, PendingActionsAreCountedUpToOneThousand) {
  for (int i = 0; i < 1500; ++i) {
    // Each of the 1500 reservations has its own id and rig id.
    service->state().reserve_intent(customer_state::IntentReservation{"e" + std::to_string(i), std::to_string(i + 1),
                                                                      "BTC", "d", "1", "2", "c", 1});
  }
  EXPECT_EQ(sample(), expected("unknown", "stale", 0, 1500));
}

TEST_F(TelemetryTest, UploadsWaitForTheStoredNextTime) {
  // From now on a send that reaches the uplink returns true, so the results below reflect only the
  // timing rule.
  uplink->accept = true;
  const std::size_t before = uplink->taken().size();
  const std::int64_t now = clock->wall_whole();
  // Uploads are refused until exactly now + 100: at +99 nothing is sent, at +100 one sample goes
  // out.
  service->state().put_meta("telemetry_next_at", std::to_string(now + 100));
  EXPECT_FALSE(service->send_telemetry());
  clock->advance(99);
  EXPECT_FALSE(service->send_telemetry());
  EXPECT_EQ(uplink->taken().size(), before);
  clock->advance(1);
  EXPECT_TRUE(service->send_telemetry());
  EXPECT_EQ(uplink->taken().size(), before + 1);
  // A stored time that is not a whole number stops every upload.
  service->state().put_meta("telemetry_next_at", "12.5");
  EXPECT_FALSE(service->send_telemetry());
  EXPECT_EQ(uplink->taken().size(), before + 1);
}

TEST_F(TelemetryTest, ShutdownEndsTheLoopAtOnceAndNothingIsSentAfterIt) {
  EXPECT_TRUE(service->telemetry_thread_alive());
  // Well under the loop's 300 s wait: only a prompt end drains in time.
  EXPECT_TRUE(service->shutdown(20.0).drained);
  // Once the loop has stopped, send_telemetry returns false without handing anything to the
  // uplink.
  EXPECT_FALSE(service->telemetry_thread_alive());
  const std::size_t before = uplink->taken().size();
  EXPECT_FALSE(service->send_telemetry());
  EXPECT_EQ(uplink->taken().size(), before);
}

using TelemetryWiringTest = ServiceTest;

TEST_F(TelemetryWiringTest, AServiceWithoutAnUplinkSendsNothing) {
  auto o = options();
  // An uplink factory that returns null leaves the service with no edge. Sending reports false and
  // shutdown still drains.
  o.collaborators.uplink = [](const steward_core::UplinkHooks&) { return nullptr; };
  make(std::move(o));
  EXPECT_EQ(service->edge(), nullptr);
  EXPECT_FALSE(service->send_telemetry());
  EXPECT_TRUE(service->shutdown(20.0).drained);
}

}  // namespace
}  // namespace service_test
