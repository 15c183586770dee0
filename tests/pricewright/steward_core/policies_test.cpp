// Pricing policy saves: revisions, the automation confirmation and refusals.
#include "core/sqlite.hpp"
#include "fakes/fake_advisor.hpp"
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// All costs are zero and fee_percent is a number rather than text. auto_enabled takes any Value so
// the tests can try non-bool forms.
Object policy(const std::string& currency = "BTC", Value automatic = false) {
  return Object{{"power_watts", "0"},         {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},
                {"minimum_net_usd_day", "0"}, {"fee_percent", 3},           {"premium_percent", "0"},
                {"min_native_price", "1.50"}, {"max_native_price", "2"},    {"currency", currency},
                {"auto_enabled", automatic}};
}

// The fake advisor's sender and keyring are wired into the service and credentials are saved; no
// refresh runs, so each test lists its own rigs.
class PoliciesTest : public ServiceTest {
 protected:
  void SetUp() override {
    o = options();
    o.advisor_sender = advisor.sender();
    o.keyring = advisor.keyring();
    make(o);
    service->save_credentials(kKey, kSecret);
  }
  steward_core::ServiceOptions o;
  // The fake advisor takes its time from the fixture clock, which this lambda reads each time it
  // is called.
  fakes::FakeAdvisor advisor{[this] { return clock->wall(); }};
};

TEST_F(PoliciesTest, ASaveNeedsARefreshThatListedTheRig) {
  // The rig check comes before the body is read, so even "junk" gets rig_not_discovered.
  EXPECT_EQ(code_of([&] { service->save_policy("7", policy(), 0); }), "rig_not_discovered");
  EXPECT_EQ(code_of([&] { service->save_policy("7", Value("junk"), 0); }), "rig_not_discovered");
  refresh_with("[" + listing("7") + "]");
  EXPECT_EQ(code_of([&] { service->save_policy("8", policy(), 0); }), "rig_not_discovered");
  EXPECT_TRUE(service->state().policies().empty());
}

TEST_F(PoliciesTest, RevisionsGrowAndAStaleRevisionIsRefused) {
  refresh_with("[" + listing("7") + "]");
  const Object saved = service->save_policy("7", policy(), 0);
  // The saved policy comes back normalised: numbers as text ("3"), "1.50" as "1.5", a revision,
  // and no rig_id.
  EXPECT_EQ(
      core::json::write_compact(Value(saved)),
      R"({"power_watts":"0","electricity_usd_kwh":"0","fixed_cost_usd_day":"0","minimum_net_usd_day":"0",)"
      R"("fee_percent":"3","premium_percent":"0","min_native_price":"1.5","max_native_price":"2","currency":"BTC",)"
      R"("auto_enabled":false,"revision":1})");
  EXPECT_EQ(saved.find("rig_id"), nullptr);
  // The expected revision must equal the stored one: 0 only for a new policy, so a repeated 0 is
  // stale.
  EXPECT_EQ(code_of([&] { service->save_policy("7", policy(), 0); }), "policy_revision_changed");
  EXPECT_EQ(service->save_policy("7", policy(), 1).at("revision"), Value(2));
  // Another currency of the same rig has its own revisions.
  EXPECT_EQ(service->save_policy("7", policy("LTC"), 0).at("revision"), Value(1));
  // A stop, start or credential save pauses with a new revision: the old one is stale.
  service->save_policy("7", policy("BTC", true), 2, true);
  // Trace: the confirmed save makes revision 3 and the credential save's pause makes 4, so 3 is
  // refused and 4 gives 5. The credential save also empties the rig list, hence the second
  // refresh.
  service->save_credentials(kKey, kSecret);
  refresh_with("[" + listing("7") + "]");
  EXPECT_EQ(code_of([&] { service->save_policy("7", policy(), 3); }), "policy_revision_changed");
  EXPECT_EQ(service->save_policy("7", policy(), 4).at("revision"), Value(5));
}

// Order of checks: the body must be an object, then anything in auto_enabled other than false
// needs confirm, and only after that are the fields validated. So 1 and "yes" ask for confirmation
// first, and with confirm set, 1 fails as an invalid field.
TEST_F(PoliciesTest, AutomationNeedsTheOwnersConfirmationBeforeValidation) {
  refresh_with("[" + listing("7") + "]");
  Object invalid = policy("BTC", true);
  invalid.set("fee_percent", "99");
  struct Case {
    Value value;
    bool confirm;
    std::string code;
  };
  const std::vector<Case> cases = {
      {Value(invalid), false, "automatic_pricing_confirmation_required"},
      {Value(policy("BTC", true)), false, "automatic_pricing_confirmation_required"},
      {Value(policy("BTC", 1)), false, "automatic_pricing_confirmation_required"},
      {Value(policy("BTC", "yes")), false, "automatic_pricing_confirmation_required"},
      {Value(policy("BTC", 1)), true, "policy_fields_invalid"},
      {Value(invalid), true, "fee_percent_invalid"},
      // Not an object: refused before the confirmation check.
      {Value("auto_enabled"), false, "policy_fields_invalid"},
      {Value(Array{}), false, "policy_fields_invalid"},
      {Value(), true, "policy_fields_invalid"},
      {Value(policy("ETH")), false, "currency_not_enabled_on_listing"},
      {Value(policy("XMR")), false, "policy_fields_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { service->save_policy("7", c.value, 0, c.confirm); }), c.code)
        << core::json::write_compact(c.value);
  }
  EXPECT_TRUE(service->state().policies().empty());
  const Object confirmed = service->save_policy("7", policy("BTC", true), 0, true);
  EXPECT_TRUE(confirmed.at("auto_enabled").as_bool());
  // Saving automation on does not start the loop.
  EXPECT_FALSE(service->automatic_pricing_running());
  EXPECT_FALSE(service->view().at("automatic_pricing_running").as_bool());
}

// Refused saves keep the pending preview and the advisor session; a successful save drops both and
// records one history event.
TEST_F(PoliciesTest, ASaveDropsPreviewsAndTheAdvisorARefusalLeavesThem) {
  refresh_with("[" + listing("7") + "]");
  service->keep_preview("token", Object{{"rig_id", "7"}});
  service->premium().open_session();
  EXPECT_EQ(code_of([&] { service->save_policy("7", policy("DOGE"), 0); }), "currency_not_enabled_on_listing");
  EXPECT_EQ(code_of([&] { service->save_policy("7", policy(), 5); }), "policy_revision_changed");
  EXPECT_EQ(service->pending_preview_count(), 1u);
  EXPECT_NE(service->premium().session(), nullptr);
  service->save_policy("7", policy(), 0);
  EXPECT_EQ(service->pending_preview_count(), 0u);
  EXPECT_EQ(service->premium().session(), nullptr);
  // One "policy" history event per save.
  const auto history = service->state().history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "policy");
  EXPECT_EQ(history[0].rig_id, std::optional<std::string>("7"));
}

TEST_F(PoliciesTest, ASaveThatLandsAfterShutdownBeganLeavesNoAutomationOn) {
  refresh_with("[" + listing("7") + "]");
  service->keep_preview("token", Object{{"rig_id", "7"}});
  // Another writer holds the profile store, so the save waits inside its write.
  core::sqlite::Connection writer(service->state().path().string());
  writer.exec("BEGIN IMMEDIATE");
  // The background save blocks inside its write while the other connection holds the immediate
  // transaction.
  Background save([&] { service->save_policy("7", policy("BTC", true), 0, true); });
  // The save holds the service lock (the alert worker keeps giving up) for
  // long past its admission check.
  for (int busy = 0; busy < 10;) busy = service->alert_snapshot().has_value() ? 0 : busy + 1;
  service->begin_shutdown();
  writer.exec("ROLLBACK");
  // Rolling back lets the save finish its write, but it reports application_shutting_down.
  EXPECT_EQ(save.result(), "application_shutting_down");
  const auto stored = service->state().policy("7", "BTC");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->at("auto_enabled").as_bool());
  // The stored row is one revision past the save's own revision 1, with automation off.
  EXPECT_EQ(stored->at("revision"), Value(2));
  EXPECT_EQ(service->pending_preview_count(), 1u);  // left for the shutdown to drop
}

TEST_F(PoliciesTest, ARigIdWithLeadingZerosIsSavedAsListed) {
  refresh_with("[" + listing("007") + "]");
  // "007" is kept as listed, not read as the number 7.
  EXPECT_EQ(service->save_policy("007", policy(), 0).at("revision"), Value(1));
}

}  // namespace
}  // namespace service_test
