// The local safety veto on a price the advisor proposed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/steward_core/floors.hpp"
#include "pricewright/steward_core/safety_veto.hpp"
#include "pricewright/units.hpp"
#include "support/assets.hpp"

namespace {

using core::Decimal;
using core::json::Object;
using core::json::Value;

// Reads fractions as decimals, so the candidate number 0.000100 reaches the veto with its exact
// digits.
Value market(const std::string& text) {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

const char* const kListing = R"({
  "id":"12","name":"Rig A","type":"sha256",
  "price":{"type":"TH","BTC":{"enabled":true,"price":0.0001},"LTC":{"enabled":true,"price":"0.05"}},
  "hashrate":{"advertised":{"hash":100,"type":"th"}},
  "status":{"online":true,"rented":false},"online":true,"region":"eu-west","minhours":3})";

// Daily cost: 3250 W for 24 h is 78 kWh, and at 0.08 that is 6.24. Adding 1 fixed and 2 minimum
// net gives the 9.24 the example uses.
const char* const kSetting =
    R"({"power_watts":"3250","electricity_usd_kwh":"0.08","fixed_cost_usd_day":"1",
  "minimum_net_usd_day":"2","fee_percent":"3","premium_percent":"10","min_native_price":"0.00005",
  "max_native_price":"0.001","currency":"BTC","auto_enabled":false,"revision":1})";

// The BTC example: protected floor 0.00005, daily band 0.00009 to 0.00011,
// steps 0.000002 around 0.0001, daily cost 9.24.
struct Check {
  Value listing = market(kListing);
  Object setting = market(kSetting).as_object();
  Object context;
  Object policy;
  Decimal btc_usd = Decimal::from_int(50000);
  Decimal conversion = Decimal::from_int(1);

  // Builds the context and policy once from the bundled algorithm catalogue with no conversion
  // rates. Each Check holds its own copies, so a test may change any member before calling run.
  Check() {
    const algorithms::Catalog catalog =
        algorithms::parse_algorithm_catalog(market(support::asset_data("marketplace/info_algos.json")));
    const steward_core::AdvisorInputs inputs =
        steward_core::local_policy(listing, steward_core::rig(listing, &catalog), setting,
                                   market(R"({"conversion_rates":{}})"), btc_usd, {true, false, 0, {"12"}});
    context = inputs.context;
    policy = inputs.policy;
  }
  // Returns a reference, so changes go straight into the listing the veto reads again.
  Object& btc_price() { return listing.as_object().at("price").as_object().at("BTC").as_object(); }
  // The conversion rate is passed on its own here, not read from pricing, which lets a test lower
  // it directly.
  void run(const Value& candidate) const {
    steward_core::safe_candidate(candidate, context, policy, listing, btc_usd, conversion, setting);
  }
};

// "" when accepted, else the refusal's code (a unit error as "unit:
// <sentence>").
std::string verdict(const Check& check, const Value& candidate) {
  // Catches only unit errors and refusals. Decimal failures pass through, which is why the shape
  // test calls run directly.
  try {
    check.run(candidate);
  } catch (const units::UnitError& e) {
    return std::string("unit: ") + e.what();
  } catch (const core::Refusal& e) {
    return e.code();
  }
  return "";
}

TEST(SafetyVeto, TheBtcExample) {
  const Check check;
  // With the current price C = 0.0001 and both steps 0.000002, the accepted window is 0.000098 to
  // 0.000102 inclusive. Candidates are compared exactly, never rounded. Anything non-positive or
  // non-numeric is refused as an amount before any bound is checked.
  ASSERT_EQ(check.policy.at("daily_lower").as_string(), "0.00009");
  ASSERT_EQ(check.policy.at("step_up").as_string(), "0.000002");
  struct Case {
    Value candidate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"0.000101", ""},
      {"0.000102", ""},          // C + step_up
      {"0.000098", ""},          // C - step_down
      {"0.0001015", ""},         // more decimals than the policy, compared exactly
      {market("0.000100"), ""},  // a decimal as the gateway decodes it
      {"0.000103", "local_price_safety_veto"},
      {"0.0000979", "local_price_safety_veto"},
      {"0.000102000001", "local_price_safety_veto"},  // one unit of the twelfth decimal beyond
      {"0.000097999999", "local_price_safety_veto"},
      {"0.0001020000000001", "local_price_safety_veto"},  // never rounded to 12 decimals
      {"0", "provider_amount_invalid"},
      {"-0.0001", "provider_amount_invalid"},
      {"cheap", "provider_amount_invalid"},
      {"NaN", "provider_amount_invalid"},
      {"Infinity", "provider_amount_invalid"},
      {Value(), "provider_amount_invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(check, c.candidate), c.expected) << core::json::write_compact(c.candidate);

  // The cost test at a much lower quote: N = 0.0101 * 800 * 0.95 * 0.97
  // = 7.44572 < 9.24.
  Check low_quote;
  low_quote.btc_usd = Decimal::from_int(800);
  // Here 0.000101 lies inside the window, so only the cost test refuses it.
  EXPECT_EQ(verdict(low_quote, "0.000101"), "local_cost_floor_veto");
  // Outside the interval is told before the cost.
  EXPECT_EQ(verdict(low_quote, "0.000103"), "local_price_safety_veto");
  // A lower conversion rate counts the same way.
  Check low_rate;
  low_rate.conversion = Decimal::parse("0.01");
  // Income at rate 0.01 is 0.000101 * 100 * 0.01 * 50000 * 0.95 * 0.97 = 4.653575, below 9.24.
  EXPECT_EQ(verdict(low_rate, "0.000101"), "local_cost_floor_veto");
}

TEST(SafetyVeto, EveryBoundIsClosedAndEachCounts) {
  struct Case {
    std::string what;
    std::string member;
    std::string value;
    std::string candidate;
    std::string expected;
  };
  // Every bound is inclusive, and each is checked on its own. The candidate must be at or above
  // every floor and at or below both permitted_max and daily_upper. A step_up of 0.00001 admits
  // 0.000109 because daily_upper is still 0.00011. A step_down of 0.00005 cannot pass daily_lower
  // at 0.00009.
  const std::vector<Case> cases = {
      {"at the daily lower edge", "daily_lower", "0.000099", "0.000099", ""},
      {"below the daily lower edge", "daily_lower", "0.000099", "0.000098999999", "local_price_safety_veto"},
      {"at the protected floor", "protected_floor", "0.000099", "0.000099", ""},
      {"below the protected floor", "protected_floor", "0.000099", "0.000098999999", "local_price_safety_veto"},
      {"below the economic floor", "economic_floor", "0.000099", "0.000098999999", "local_price_safety_veto"},
      {"below the visibility floor", "visibility_floor", "0.000099", "0.000098999999", "local_price_safety_veto"},
      {"below the permitted minimum", "permitted_min", "0.000099", "0.000098999999", "local_price_safety_veto"},
      {"at the permitted maximum", "permitted_max", "0.000101", "0.000101", ""},
      {"above the permitted maximum", "permitted_max", "0.000101", "0.000101000001", "local_price_safety_veto"},
      {"above the maximum, below the daily upper edge", "permitted_max", "0.0001005", "0.000101",
       "local_price_safety_veto"},
      {"at the daily upper edge", "daily_upper", "0.000101", "0.000101", ""},
      {"above the daily upper edge, below the maximum", "daily_upper", "0.0001005", "0.000101",
       "local_price_safety_veto"},
      {"larger step up", "step_up", "0.00001", "0.000109", ""},
      {"larger step down", "step_down", "0.00001", "0.000091", ""},
      {"a larger step does not widen the band", "step_down", "0.00005", "0.0000899", "local_price_safety_veto"},
  };
  for (const Case& c : cases) {
    // A fresh Check for each case, so only the one member under test differs from the example.
    Check check;
    check.policy.set(c.member, c.value);
    EXPECT_EQ(verdict(check, c.candidate), c.expected) << c.what;
  }

  // A protected floor more than a step above the current price leaves no
  // candidate.
  Check raised;
  // The floor of 0.0002 lies above C + step_up = 0.000102, so no candidate can meet both.
  raised.policy.set("protected_floor", "0.0002");
  raised.policy.set("permitted_min", "0.0002");
  for (const char* candidate : {"0.0002", "0.000102", "0.00011", "0.0001"}) {
    EXPECT_EQ(verdict(raised, candidate), "local_price_safety_veto") << candidate;
  }
}

TEST(SafetyVeto, ReadsTheListingAgain) {
  // The step window follows the listing's price of the moment.
  Check moved;
  // The policy keeps its 0.000002 steps, but the window now centres on 0.000105, running from
  // 0.000103 to 0.000107. So 0.000103 sits on its lower edge.
  moved.btc_price().set("price", "0.000105");
  EXPECT_EQ(verdict(moved, "0.000103"), "");
  EXPECT_EQ(verdict(moved, "0.000098"), "local_price_safety_veto");

  struct Case {
    std::string what;
    std::function<void(Check&)> change;
    std::string expected;
  };
  // A listing changed after the policy was built is refused with the same codes native_price
  // gives. The last case pairs a bad unit with the candidate "0" to show the candidate is checked
  // before the listing.
  const std::vector<Case> cases = {
      {"quoted in another unit", [](Check& c) { c.listing.as_object().at("price").as_object().set("type", "GH"); },
       "provider_price_unit_changed"},
      {"unit no hash unit", [](Check& c) { c.listing.as_object().at("price").as_object().set("type", "TB"); },
       "unit: unsupported hash unit: 'TB'"},
      {"currency disabled", [](Check& c) { c.btc_price().set("enabled", "false"); }, "provider_currency_unavailable"},
      {"entry names another currency", [](Check& c) { c.btc_price().set("currency", "LTC"); },
       "provider_currency_mismatch"},
      {"price gone", [](Check& c) { c.btc_price().erase("price"); }, "provider_amount_invalid"},
      {"price with 13 decimals", [](Check& c) { c.btc_price().set("price", "0.0001000000001"); },
       "provider_precision_unsupported"},
      {"candidate checked first", [](Check& c) { c.listing.as_object().at("price").as_object().set("type", "GH"); },
       "provider_amount_invalid"},
  };
  for (const Case& c : cases) {
    Check check;
    c.change(check);
    const Value candidate = c.what == "candidate checked first" ? Value("0") : Value("0.000101");
    EXPECT_EQ(verdict(check, candidate), c.expected) << c.what;
  }
}

TEST(SafetyVeto, CountsCapacityInTheRateUnit) {
  // 0.1 PH is 100 TH: the cost test passes as in the example.
  Check peta;
  // The capacity is converted into the rate unit, TH, before income is counted.
  peta.context.set("advertised_capacity", "0.1");
  peta.context.set("capacity_unit", "PH");
  EXPECT_EQ(verdict(peta, "0.000101"), "");
  // 0.1 TH earns 0.4653575 a day, below the daily cost.
  Check tera;
  tera.context.set("advertised_capacity", "0.1");
  EXPECT_EQ(verdict(tera, "0.000101"), "local_cost_floor_veto");

  // Rate unit "H" reads the listing's price per hash.
  Check hashes;
  // All costs are zero, so any positive income passes. The listing's "hash" matches the context's
  // "H" because both reduce to the canonical "hash".
  hashes.listing.as_object().at("price").as_object().set("type", "hash");
  hashes.context.set("rate_unit", "H");
  hashes.context.set("capacity_unit", "H");
  hashes.context.set("advertised_capacity", "100");
  hashes.setting.set("power_watts", "0");
  hashes.setting.set("fixed_cost_usd_day", "0");
  hashes.setting.set("minimum_net_usd_day", "0");
  EXPECT_EQ(verdict(hashes, "0.000101"), "");
  EXPECT_EQ(steward_core::canonical_unit("H"), "hash");
  EXPECT_EQ(steward_core::canonical_unit("TH"), "th");
}

TEST(SafetyVeto, DailyCostEqualToIncomePasses) {
  // 0.0001 * 100 * 1 * 50000 * 0.95 * 0.97 = 460.75 exactly.
  Check check;
  check.setting.set("power_watts", "0");
  check.setting.set("minimum_net_usd_day", "0");
  check.setting.set("fixed_cost_usd_day", "460.75");
  // Income exactly equal to cost is accepted. One unit of the twelfth decimal more cost is
  // refused.
  EXPECT_EQ(verdict(check, "0.0001"), "");
  check.setting.set("fixed_cost_usd_day", "460.750000000001");
  EXPECT_EQ(verdict(check, "0.0001"), "local_cost_floor_veto");
  // The setting's texts are read as they stand, without the amount checks.
  check.setting.set("fixed_cost_usd_day", "-1");
  // A negative fixed cost only lowers the daily cost, so the candidate passes.
  EXPECT_EQ(verdict(check, "0.0001"), "");
}

// A null policy member or a non-numeric setting raises a decimal failure instead of a refusal. An
// unknown capacity unit raises a unit error.
TEST(SafetyVeto, InputsOfAnotherShapeFailWithoutACode) {
  Check policy_member;
  policy_member.policy.set("daily_lower", Value());
  EXPECT_THROW(policy_member.run("0.0001"), core::DecimalInvalidOperation);
  Check setting_member;
  setting_member.setting.set("fee_percent", "three");
  EXPECT_THROW(setting_member.run("0.0001"), core::DecimalInvalidOperation);
  Check unit;
  unit.context.set("capacity_unit", "TB");
  EXPECT_THROW(unit.run("0.0001"), units::UnitError);
}

}  // namespace
