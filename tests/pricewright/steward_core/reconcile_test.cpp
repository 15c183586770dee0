// Reconciliation: open price intents of a rig settled by one exact read-back.
#include "pricewright/advisor_link.hpp"
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Registers the shared environment; gtest owns it, and the constant exists only to run the
// registration.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Each test starts from a scripted service with credentials saved. show() scripts both reads that
// reconcile makes.
class ReconcileTest : public ServiceTest {
 protected:
  void SetUp() override {
    make();
    service->save_credentials(kKey, kSecret);
  }
  // An open intent as apply leaves it: its item digest covers the unit.
  void open_intent(const std::string& id, const std::string& currency, const std::string& candidate,
                   const std::string& status, const std::string& unit = "TH") {
    // Builds the payload the same way apply does, so the reserved digest matches a read-back of
    // the same price and unit. reserve leaves the intent pending, and any other status comes from
    // finishing it.
    const Object item = advisor_link::provider_price_payload(Value("12"), Value(candidate), Value(currency),
                                                             Value(currency + "/" + unit + "/day"));
    service->state().reserve_intent(customer_state::IntentReservation{
        id, "12", currency, steward_core::digest(Value(item)), "0.00009", candidate, "ctx", 1});
    if (status != "pending") service->state().finish_intent(id, status, "readback_or_send_uncertain");
  }
  // Scripts the owner list and the single-listing read to show the same listing text.
  void show(const std::string& listing_json) {
    script->set("GET /rig/mine", "[" + listing_json + "]");
    script->set("GET /rig/12", "[" + listing_json + "]");
  }
  // Returns "id status" pairs, for example "btc uncertain".
  static std::vector<std::string> ids(const std::vector<customer_state::PriceIntent>& intents) {
    std::vector<std::string> out;
    for (const auto& intent : intents) out.push_back(intent.execution_id + " " + intent.status);
    return out;
  }
};

// With nothing open, reconcile returns an empty list without any marketplace request.
TEST_F(ReconcileTest, ARigWithoutOpenIntentsMakesNoRequest) {
  EXPECT_TRUE(service->reconcile("12").empty());
  EXPECT_TRUE(script->call_list().empty());
}

TEST_F(ReconcileTest, OneReadSettlesTheMatchingIntentsOnly) {
  struct Case {
    std::string name;
    std::string listing;
    std::vector<std::string> left;
  };
  const std::string btc_trailing = listing("12");  // BTC 0.0001, LTC 0.05, per TH
  std::string per_gh = btc_trailing;
  // 11 is the length of "type":"th", so only that key is changed to GH.
  per_gh.replace(per_gh.find(R"("type":"th")"), 11, R"("type":"gh")");
  std::string no_ltc = btc_trailing;
  // 21 is the length of "LTC":{"enabled":true, so LTC becomes disabled.
  no_ltc.replace(no_ltc.find(R"("LTC":{"enabled":true)"), 21, R"("LTC":{"enabled":false)");
  std::string btc_zeros = btc_trailing;
  // Replaces only the first "0.0001", the BTC price, with its trailing-zero form.
  btc_zeros.replace(btc_zeros.find("0.0001"), 6, "0.00010");
  const std::vector<Case> cases = {
      // The uncertain BTC intent (0.0001) matches 0.00010; the pending LTC
      // intent (0.06) does not match 0.05 and stays.
      {"trailing zeros", btc_zeros, {"ltc pending"}},
      {"another price",
       [&] {
         std::string other = btc_trailing;
         return other.replace(other.find("0.0001"), 6, "0.0002");
       }(),
       {"btc uncertain", "ltc pending"}},
      // The same digits per GH are not the price that was written per TH.
      {"another unit", per_gh, {"btc uncertain", "ltc pending"}},
      {"currency no longer enabled", no_ltc, {"ltc pending"}},
  };
  // Each case gets a fresh service on its own profile folder so that intents from the previous
  // case do not carry over, and both intents are opened anew.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root = dir / ("profile-" + c.name);
    service.reset();
    make();
    service->save_credentials(kKey, kSecret);
    open_intent("btc", "BTC", "0.0001", "uncertain");
    open_intent("ltc", "LTC", "0.06", "pending");
    show(c.listing);
    // Clears the script's call log so only reconcile's two reads are compared.
    script->calls.clear();
    EXPECT_EQ(ids(service->reconcile("12")), c.left);
    EXPECT_EQ(script->call_list(), (std::vector<std::string>{R"(GET /rig/mine {"hashrate":true})", "GET /rig/12 {}"}));
    // When exactly one intent is left, the first history entry carries the reconcile detail code.
    if (c.left.size() == 1) {
      EXPECT_EQ(service->state().history().front().detail_code, "reconciled_exact_provider_readback");
    }
  }
}

// A listing with no price type aborts the pass with the refusal and leaves the BTC intent
// uncertain.
TEST_F(ReconcileTest, AListingWithoutAPriceUnitEndsThePassWithNothingFinished) {
  open_intent("btc", "BTC", "0.0001", "uncertain");
  show(R"({"id":"12","name":"Rig 12","type":"sha256","price":{"BTC":{"enabled":true,"price":"0.0001"}}})");
  EXPECT_EQ(code_of([&] { service->reconcile("12"); }), "provider_price_unit_changed");
  EXPECT_EQ(ids(service->state().unresolved("12")), std::vector<std::string>{"btc uncertain"});
}

// A failure on the single-listing read passes through as its code, and the open intent stays
// unchanged.
TEST_F(ReconcileTest, AMarketplaceFailureEndsThePassBeforeAnyIntentIsTouched) {
  open_intent("btc", "BTC", "0.0001", "uncertain");
  script->set("GET /rig/mine", "[" + listing("12") + "]");
  script->fail("GET /rig/12", "provider_unavailable");
  EXPECT_EQ(code_of([&] { service->reconcile("12"); }), "provider_unavailable");
  EXPECT_EQ(ids(service->state().unresolved("12")), std::vector<std::string>{"btc uncertain"});
}

}  // namespace
}  // namespace service_test
