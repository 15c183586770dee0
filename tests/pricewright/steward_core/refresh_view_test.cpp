// The rig refresh and the dashboard view, scripted and end to end through
// the real gateway against the fake marketplace over HTTPS.
#include "fakes/fake_advisor.hpp"
#include "fakes/fake_marketplace.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/steward_core/test_shared.hpp"
#include "support/assets.hpp"

namespace service_test {
namespace {

// Registers the shared environment; gtest owns it, and the constant exists only to run the
// registration.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The two-entry algorithm catalogue, read once at static initialization. A catalog_size() of 2
// after refresh follows from it.
const std::string kCatalog = support::asset_data("marketplace/info_algos_two.json");

// A zero-cost policy with a price range from 0.0001 to 1, used where only the count or order of
// policies matters.
Object policy(const std::string& currency, bool automatic = false, const std::string& fee = "3") {
  return Object{{"power_watts", "0"},           {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},
                {"minimum_net_usd_day", "0"},   {"fee_percent", fee},         {"premium_percent", "0"},
                {"min_native_price", "0.0001"}, {"max_native_price", "1"},    {"currency", currency},
                {"auto_enabled", automatic}};
}

class RefreshViewTest : public ServiceTest {
 protected:
  void SetUp() override {
    make();
    service->save_credentials(kKey, kSecret);
  }
};

// A full refresh makes exactly two signed calls: the catalogue, then the owner's rigs with
// hashrate. The view is then compared byte for byte. Rigs sort by numeric id, names are trimmed,
// region and units are lowercased, 150.50 becomes "150.5" and 0.00012000 becomes "0.00012". Only
// enabled currencies appear, where "1" counts and false does not. online follows status.online, so
// rig 9 shows false although its top-level online is true.
TEST_F(RefreshViewTest, EndToEndThroughTheGatewayRequestsAndViewByteForByte) {
  fakes::FakeMarketplace market;
  market.add_account(kKey, kSecret);
  market.set_handler("GET", "/info/algos",
                     [](const fakes::MarketCall&) { return fakes::FakeMarketplace::envelope_text(kCatalog); });
  market.set_handler("GET", "/rig/mine", [](const fakes::MarketCall&) {
    return fakes::FakeMarketplace::envelope_text(
        R"([{"id":"10","name":" Big Rig ","type":"SHA256","price":{"type":"TH","BTC":{"enabled":true,"price":0.00012000},)"
        R"("LTC":{"enabled":"1","price":"0.05"},"ETH":{"enabled":false,"price":1}},"hashrate":{"advertised":{"hash":150.50,"type":"TH"}},)"
        R"("status":{"online":true,"rented":true},"online":true,"region":"EU","rental_id":"55"},)"
        R"({"id":9,"name":"Small \u00e9","type":"scrypt","price":{"type":"gh","DOGE":{"enabled":1,"price":"12"}},)"
        R"("hashrate":{"advertised":{"hash":"5","unit":"GH"}},"status":{"online":false},"online":true,"region":"US-East"}])");
  });
  auto o = options();
  o.client_factory = nullptr;
  o.gateway_origin = market.base_url();
  o.gateway_ca_file = market.ca_file();
  // Uses its own profile folder so this service does not share the folder of the service built in
  // SetUp.
  ServiceTest::root = dir / "e2e";
  make(std::move(o));
  service->save_credentials(kKey, kSecret);
  const Object view = service->refresh();

  const auto calls = market.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.method, "GET");
  EXPECT_EQ(calls[0].endpoint, "/info/algos");
  EXPECT_EQ(calls[0].request.body, "{}");
  EXPECT_EQ(calls[1].request.method, "GET");
  EXPECT_EQ(calls[1].endpoint, "/rig/mine");
  EXPECT_EQ(calls[1].request.body, R"({"hashrate":true})");
  for (const auto& call : calls) EXPECT_TRUE(call.signed_ok) << call.refusal;
  EXPECT_EQ(calls[0].api_key, kKey);

  // The expected catalogue revisions are recomputed from the same asset instead of being written
  // into the text.
  const algorithms::Catalog catalog = algorithms::parse_algorithm_catalog(market_json(kCatalog));
  const std::string sha = catalog.find("sha256")->revision;
  const std::string scrypt = catalog.find("scrypt")->revision;
  EXPECT_EQ(
      core::json::write_compact(Value(view)),
      R"({"product":"Orbisk Vantrel","version":"0.1.0","credential_configured":true,"rigs":[)"
      R"({"rig_id":"9","name":"Small \u00e9","algorithm":"scrypt","algorithm_display":"Scrypt","catalog_revision":")" +
          scrypt +
          R"(","price_unit":"gh","capacity_unit":"gh","capacity":"5","region":"us-east","online":false,"rented":false,)"
          R"("currencies":["DOGE"],"listed_prices":{"DOGE":"12"},"hold_reason":"algorithm_or_native_unit_unavailable"},)"
          R"({"rig_id":"10","name":"Big Rig","algorithm":"sha256","algorithm_display":"SHA-256","catalog_revision":")" +
          sha +
          R"(","price_unit":"th","capacity_unit":"th","capacity":"150.5","region":"eu","online":true,"rented":true,)"
          R"("currencies":["BTC","LTC"],"listed_prices":{"BTC":"0.00012","LTC":"0.05"},"hold_reason":null}],)"
          R"("policies":[],"local_devices":{"devices":[],"aggregates":{},"read_only":true},)"
          R"("alerts":{"events":[],"ready":true},"ui_preferences":{"rig_layout":"list","rig_density":"comfortable"},)"
          R"("unresolved_writes":0,"automatic_pricing_running":false})");
  // catalog_at is the clock reading of the last successful refresh. After a refused refresh 5
  // seconds later it still equals the earlier reading, and both rigs remain.
  EXPECT_EQ(service->catalog_at(), static_cast<std::int64_t>(clock->wall()));
  EXPECT_EQ(service->catalog_size(), 2u);
  // A marketplace refusal passes through and changes nothing.
  market.queue_reply("GET", "/rig/mine", fakes::FakeMarketplace::rejected("Invalid request"));
  clock->advance(5);
  EXPECT_EQ(code_of([&] { service->refresh(); }), "provider_rejected");
  EXPECT_EQ(service->rigs().size(), 2u);
  EXPECT_EQ(service->catalog_at(), static_cast<std::int64_t>(clock->wall()) - 5);
}

// Any refused refresh leaves both rigs and catalog_at unchanged. A successful refresh replaces the
// list whole: rigs no longer listed leave, but their policies and kept previews stay.
TEST_F(RefreshViewTest, ARefreshReplacesTheListWholeOrNotAtAll) {
  refresh_with("[" + listing("7") + "," + listing("12") + "]");
  service->save_policy("12", policy("BTC"), 0);
  const std::int64_t first = service->catalog_at();
  clock->advance(30);
  // The "007" case would succeed and replace the list, so the loop skips it. It shows that ids are
  // compared as texts.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[" + listing("7") + "," + listing("7") + "]", "duplicate_provider_listing"},
      {"[" + listing("007") + "," + listing("7") + "]", "<none>"},  // ids are texts: no duplicate
      {R"({"list":[{"id":"1","name":"x"}],"total":2})", "provider_list_incomplete"},
      {R"({"rigs":[]})", "provider_list_invalid"},
      {R"([{"id":"0","name":"x"}])", "provider_rig_identity_invalid"},
  };
  for (const auto& [listings, code] : refused) {
    if (code == "<none>") continue;
    script->set("GET /rig/mine", listings);
    EXPECT_EQ(code_of([&] { service->refresh(); }), code) << listings;
    EXPECT_EQ(service->rigs().size(), 2u);
    EXPECT_EQ(service->catalog_at(), first);
  }
  // A transport-level failure code passes through unchanged.
  script->fail("GET /rig/mine", "provider_throttled");
  EXPECT_EQ(code_of([&] { service->refresh(); }), "provider_throttled");
  // A catalogue without usable entries: nothing changes and no listing is read.
  script->set("GET /info/algos", R"([{"name":"-bad-"}])");
  const std::size_t before = script->call_list().size();
  // With no usable catalogue entry, the refresh stops after the catalogue call alone and reports
  // this message as its code.
  EXPECT_EQ(code_of([&] { service->refresh(); }), "provider algorithm catalog is empty");
  EXPECT_EQ(script->call_list().size(), before + 1);
  EXPECT_EQ(service->catalog_at(), first);
  script->set("GET /info/algos", kCatalog);

  // A listing gone from the marketplace leaves the list; its policy stays.
  service->keep_preview("token", Object{{"rig_id", "12"}});
  refresh_with("[" + listing("7") + "]");
  ASSERT_EQ(service->rigs().size(), 1u);
  // first + 30 because the clock moved 30 seconds before the refused attempts, and this is the
  // first refresh since then to succeed.
  EXPECT_EQ(service->catalog_at(), first + 30);
  EXPECT_TRUE(service->state().policy("12", "BTC").has_value());
  EXPECT_EQ(service->pending_preview_count(), 1u);  // a refresh keeps previews
  // No listings at all.
  clock->advance(1);
  script->set("GET /rig/mine", "[]");
  // An empty owner list is a valid refresh that yields no rigs, and catalog_at moves to first +
  // 31.
  EXPECT_EQ(service->refresh().at("rigs"), Value(Array{}));
  EXPECT_EQ(service->catalog_at(), first + 31);
}

// A refresh keeps an open advisor session instead of closing or replacing it.
TEST_F(RefreshViewTest, ARefreshKeepsTheAdvisorSession) {
  fakes::FakeAdvisor advisor([this] { return clock->wall(); });
  auto o = options();
  o.advisor_sender = advisor.sender();
  o.keyring = advisor.keyring();
  ServiceTest::root = dir / "advised";
  make(std::move(o));
  service->save_credentials(kKey, kSecret);
  const auto session = service->premium().open_session();
  refresh_with("[" + listing("7") + "]");
  EXPECT_EQ(service->premium().session(), session);
}

TEST_F(RefreshViewTest, ARefreshWaitingForTheLockWhenShutdownBeginsSendsNothing) {
  refresh_with("[" + listing("7") + "]");
  const std::size_t before = script->call_list().size();
  // Holding rig 7's listing guard keeps the refresh waiting. Shutdown begins while it waits, and
  // once the guard is released the refresh fails with application_shutting_down without sending
  // any request.
  std::unique_ptr<steward_core::ScopeGuard> guard = miners->hooks.listing_guard("7");
  Background refresh([&] { service->refresh(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the lock (either way is refused)
  service->begin_shutdown();
  guard.reset();
  EXPECT_EQ(refresh.result(), "application_shutting_down");
  EXPECT_EQ(script->call_list().size(), before);
}

// Rigs sort numerically (9, 10, 100) while policies sort as text (10, 100, 9). Each policy entry
// starts with rig_id, revision and auto_enabled, followed by the setting fields in alphabetical
// order.
TEST_F(RefreshViewTest, TheViewOrdersRigsByNumberAndPoliciesByText) {
  refresh_with("[" + listing("10") + "," + listing("9") + "," + listing("100") + "]");
  for (const std::string id : {"9", "100", "10"}) service->save_policy(id, policy("BTC"), 0);
  const Object view = service->view();
  std::string rigs, policies;
  for (const Value& r : view.at("rigs").as_array()) rigs += r.as_object().at("rig_id").as_string() + " ";
  for (const Value& p : view.at("policies").as_array()) policies += p.as_object().at("rig_id").as_string() + " ";
  EXPECT_EQ(rigs, "9 10 100 ");
  EXPECT_EQ(policies, "10 100 9 ");
  EXPECT_EQ(core::json::write_compact(view.at("policies").as_array()[0]),
            R"({"rig_id":"10","revision":1,"auto_enabled":false,"currency":"BTC","electricity_usd_kwh":"0",)"
            R"("fee_percent":"3","fixed_cost_usd_day":"0","max_native_price":"1","min_native_price":"0.0001",)"
            R"("minimum_net_usd_day":"0","power_watts":"0","premium_percent":"0"})");
  // The returned rigs are copies.
  Object changed = view;
  // Editing the copy's first rig must not change what the next view returns.
  changed.at("rigs").as_array()[0].as_object().erase("name");
  EXPECT_EQ(service->view().at("rigs"), view.at("rigs"));
}

// Of three reservations, one stays pending, one is finished uncertain and one verified. Only the
// first two count, which gives 2.
TEST_F(RefreshViewTest, UnresolvedWritesCountPendingAndUncertainOnly) {
  auto reserve = [&](const std::string& id, const std::string& rig) {
    service->state().reserve_intent({id, rig, "BTC", "d", "0.1", "0.2", "c", 1});
  };
  reserve("exec-a000000000000000", "7");
  reserve("exec-b000000000000000", "8");
  reserve("exec-c000000000000000", "9");
  service->state().finish_intent("exec-b000000000000000", "uncertain", "readback_missing");
  service->state().finish_intent("exec-c000000000000000", "verified", "readback_verified");
  EXPECT_EQ(service->view().at("unresolved_writes"), Value(2));
}

// The refresh is held at its /rig/mine call, and the viewer starts while it is held. After
// release, the viewer's result lists the one refreshed rig.
TEST_F(RefreshViewTest, AViewAsksForTheLockAndShowsTheListAfterARefresh) {
  script->hold_route = "GET /rig/mine";
  script->set("GET /rig/mine", "[" + listing("7") + "]");
  Background refresh([&] { service->refresh(); });
  ASSERT_TRUE(script->holding.wait(std::chrono::seconds(60)));
  std::optional<Object> seen;
  std::thread viewer([&] { seen = service->view(); });
  script->release.set();
  viewer.join();
  EXPECT_EQ(refresh.result(), "<none>");
  EXPECT_EQ(seen->at("rigs").as_array().size(), 1u);
}

// A valid pair is saved and returned in the view. An unknown layout or density is refused, and the
// saved pair stays as it was.
TEST_F(RefreshViewTest, AppearanceIsSavedAndShownOrRefusedWhole) {
  const Object view = service->save_ui_preferences("cards", "compact");
  EXPECT_EQ(core::json::write_compact(view.at("ui_preferences")), R"({"rig_layout":"cards","rig_density":"compact"})");
  EXPECT_EQ(code_of([&] { service->save_ui_preferences("grid", "comfortable"); }), "appearance_invalid");
  EXPECT_EQ(code_of([&] { service->save_ui_preferences("list", "cosy"); }), "appearance_invalid");
  EXPECT_EQ(core::json::write_compact(service->view().at("ui_preferences")),
            R"({"rig_layout":"cards","rig_density":"compact"})");
}

}  // namespace
}  // namespace service_test
