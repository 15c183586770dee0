// Child process for the service's crash test: prices rig 12 through the real
// service and gateway against its own fake marketplace and fake advisor, and
// stops inside the write, with the price intent recorded and not finished.
//   steward_price_writer <root> <lock folder> <key folder> <barrier folder> <marker>
// Writes "writing <count>" to <marker> when the write request has arrived
// (count: write requests received so far), then waits to be killed; exit 3
// with the failure in <marker> when something before fails.
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "fakes/fake_advisor.hpp"
#include "fakes/fake_marketplace.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/api/testing.hpp"
#include "pricewright/steward_core.hpp"
#include "support/assets.hpp"
#include "support/clock.hpp"

namespace {

// The fake marketplace account and the credentials the service saves use this same key and secret.
const char* const kKey = "KEY0123456789abcdef";
const char* const kSecret = "SECRET0123456789abcdef";
// The single listing for rig 12, which the rig handler returns inside an array. Its current BTC
// price of 0.0001 differs from the advisor's answer of 0.000102.
const char* const kListing =
    R"({"id":"12","name":"Rig A","type":"sha256","price":{"type":"th","BTC":{"enabled":true,"price":"0.0001"}},)"
    R"("hashrate":{"advertised":{"hash":100,"type":"th"}},"status":{"online":true,"rented":false},)"
    R"("online":true,"region":"EU-West","minhours":3})";

// Returns false for every send and does nothing else, so the telemetry thread has nothing to post.
class QuietUplink final : public steward_core::TelemetryUplinkPort {
 public:
  bool send_telemetry(const core::json::Object&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  // 64 marks a wrong argument count, kept apart from the 3 that every failure inside the run
  // returns.
  if (argc != 6) return 64;
  const std::string marker_path = argv[5];
  api::testing::set_dispatch_barrier(argv[4]);
  // One manual clock fixed at 1,700,000,000 seconds, shared with the advisor, so the service and
  // the advisor see the same time.
  auto clock = std::make_shared<support::ManualClock>(1'700'000'000.0);
  fakes::FakeMarketplace market;
  fakes::FakeAdvisor advisor([clock] { return clock->wall(); });
  // Every advice request gets the price 0.000102 back.
  advisor.set_answer(fakes::FakeAdvisor::Answer{"price", core::json::Value("0.000102"), "cohort_median", "0.75"});
  std::mutex mutex;
  // Counts arrivals of POST /rig/batch. The mutex keeps overlapping handler calls from mixing up
  // the count and the marker file.
  int writes = 0;
  market.add_account(kKey, kSecret);
  market.set_body("GET", "/info/algos", support::asset("marketplace/info_algos.json"));
  market.set_handler("GET", "/rig/*", [](const fakes::MarketCall&) {
    return fakes::FakeMarketplace::envelope_text(std::string("[") + kListing + "]");
  });
  market.set_handler("GET", "/pricing", [](const fakes::MarketCall&) {
    return fakes::FakeMarketplace::envelope_text(R"({"conversion_rates":{"BTC":"1"}})");
  });
  market.set_body("GET", "/rental", support::asset("marketplace/rental_none.json"));
  // Writes the marker and flushes it inside the locked scope, so the parent sees "writing N" while
  // the request is still open, and only then blocks.
  market.set_handler("POST", "/rig/batch", [&](const fakes::MarketCall&) {
    {
      std::lock_guard<std::mutex> g(mutex);
      std::ofstream(marker_path, std::ios::trunc) << "writing " << ++writes << std::flush;
    }
    std::this_thread::sleep_for(std::chrono::seconds(120));  // killed before this ends
    return fakes::FakeMarketplace::envelope_text("[]");
  });

  steward_core::ServiceOptions options;
  options.profile_lock.folder = argv[2];
  options.data_protection = std::make_shared<platform::UserDataProtection>(argv[3]);
  options.clock = clock;
  // A fixed quote of 50000, so no quote source is contacted.
  options.btc_quote = [] { return quotes::ConsolidatedQuote{50000.0, "two-source", {}, std::nullopt}; };
  options.gateway_origin = market.base_url();
  options.gateway_ca_file = market.ca_file();
  options.advisor_sender = advisor.direct_sender();
  options.keyring = advisor.keyring();
  // Null alert and miner factories start neither worker; the uplink gets QuietUplink.
  options.collaborators.alert_hub = [](const steward_core::AlertHubHooks&) { return nullptr; };
  options.collaborators.local_miners = [](const steward_core::LocalMinerHooks&) { return nullptr; };
  options.collaborators.uplink = [](const steward_core::UplinkHooks&) { return std::make_shared<QuietUplink>(); };
  try {
    // The order matters: credentials first so the gateway can call the fake, then refresh to load
    // rig 12, a policy for it, a preview for its token, and apply with true to send the write.
    auto service = steward_core::CustomerOptimizerService::create(argv[1], options);
    service->save_credentials(kKey, kSecret);
    service->refresh();
    // Prices and costs are passed as strings. auto_enabled false is set as well.
    service->save_policy("12",
                         core::json::Value(core::json::Object{{"power_watts", "3250"},
                                                              {"electricity_usd_kwh", "0.08"},
                                                              {"fixed_cost_usd_day", "1"},
                                                              {"minimum_net_usd_day", "2"},
                                                              {"fee_percent", "3"},
                                                              {"premium_percent", "10"},
                                                              {"min_native_price", "0.00005"},
                                                              {"max_native_price", "0.001"},
                                                              {"currency", "BTC"},
                                                              {"auto_enabled", false}}),
                         0);
    const std::string token = service->preview("12", "BTC").at("preview_token").as_string();
    service->apply(token, true);
    // Reaching this line means apply returned before the kill came, which the parent reads as a
    // failure.
    std::ofstream(marker_path, std::ios::trunc) << "failure: the write returned" << std::flush;
  } catch (const std::exception& e) {
    std::ofstream(marker_path, std::ios::trunc) << "failure: " << e.what() << std::flush;
  }
  // Both normal endings exit 3; only being killed while the marker says "writing" is the outcome
  // the parent expects.
  return 3;
}
