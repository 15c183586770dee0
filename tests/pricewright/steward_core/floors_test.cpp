// Local price floors and the advisor's context and policy of one listing in
// one currency.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/steward_core/floors.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/units.hpp"
#include "support/assets.hpp"

namespace {

using core::Decimal;
using core::json::Object;
using core::json::Value;
using steward_core::AdvisorInputs;
using steward_core::ListingSituation;
using steward_core::PriceFloors;

// Tests how price floors and the advisor's context and policy are derived from one listing, its
// rig record, the stored setting, the pricing payload and a BTC/USD quote. Each test starts from
// the BTC baseline held by Inputs, changes a few fields, then calls floors() or advisor(). Both
// calls rebuild the rig record from the current listing and pass it through rig_change, so a
// change to the listing shows up in the rig unless rig_change pins an earlier record. outcome()
// turns whatever local_policy throws into a short string, so a table of cases can check which
// refusal comes first. JSON is read with fractions as decimals, so a number such as 0.0001 stays
// exact instead of becoming a double.
Value market(const std::string& text) {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

// Parsed once on first use and shared by every test. rig() and the catalog revision check both
// read from it.
const algorithms::Catalog& catalog() {
  static const algorithms::Catalog parsed =
      algorithms::parse_algorithm_catalog(market(support::asset_data("marketplace/info_algos.json")));
  return parsed;
}

// The owner's example: a 100 TH rig priced at 0.0001 BTC per TH per day.
struct Inputs {
  // The price is a bare JSON number for BTC and a string for LTC, so both spellings reach the
  // parser. The LTC entry names its own currency, which the currency-mismatch case changes.
  Value listing = market(R"({
    "id":"12","name":"Rig A","type":"sha256",
    "price":{"type":"TH","BTC":{"enabled":true,"price":0.0001},"LTC":{"enabled":true,"price":"0.05","currency":"LTC"}},
    "hashrate":{"advertised":{"hash":100,"type":"th"}},
    "status":{"online":true,"rented":false},"online":true,"region":"EU-West","minhours":3})");
  // Daily cost from these values is 3.25 kW × 24 h × 0.08 USD/kWh = 6.24, plus the fixed 1 and the
  // minimum net 2, giving the expected 9.24.
  Object setting = market(
                       R"({"power_watts":"3250","electricity_usd_kwh":"0.08","fixed_cost_usd_day":"1",
    "minimum_net_usd_day":"2","fee_percent":"3","premium_percent":"10","min_native_price":"0.00005",
    "max_native_price":"0.001","currency":"BTC","auto_enabled":false,"revision":1})")
                       .as_object();
  Value pricing = market(R"({"conversion_rates":{"LTC":"0.002","BTC":"0.5"}})");
  Decimal btc_usd = Decimal::from_int(50000);
  // The observed ids repeat "12". The context's own_listing_ids comes out as ["9","12"], so
  // duplicates are dropped and the ids are sorted.
  ListingSituation situation{true, false, 0, {"12", "9", "12"}};
  // Applied to the rig record after it is built from the listing.
  std::function<void(Object&)> rig_change = [](Object&) {};

  Object& listing_map() { return listing.as_object(); }
  // Throws through at() if the listing has no price entry for that currency.
  Object& price(const std::string& currency) { return listing_map().at("price").as_object().at(currency).as_object(); }
  // Switches to the LTC entry. The minimum and maximum are raised to a range that fits a 0.05 LTC
  // price, so LTC cases are not refused for the BTC bounds.
  void ltc() {
    setting.set("currency", "LTC");
    setting.set("min_native_price", "0.02");
    setting.set("max_native_price", "1");
  }
  // The record is rebuilt on every call, so floors() and advisor() each see the listing as it is
  // at that moment.
  Object rig() const {
    Object record = steward_core::rig(listing, &catalog());
    rig_change(record);
    return record;
  }
  PriceFloors floors() const {
    return steward_core::price_floors(listing, rig(), setting, pricing, btc_usd, situation);
  }
  AdvisorInputs advisor() const {
    return steward_core::local_policy(listing, rig(), setting, pricing, btc_usd, situation);
  }
};

// What local_policy throws, as "code", "unit: <sentence>", "decimal" or "".
std::string outcome(const Inputs& in) {
  // UnitError derives from Refusal, so it has to be tested inside the Refusal handler. Its message
  // is kept because unit errors are told apart by text, not by code. An empty string means no
  // throw.
  try {
    in.advisor();
  } catch (const core::Refusal& e) {
    if (dynamic_cast<const units::UnitError*>(&e) != nullptr) return std::string("unit: ") + e.what();
    return e.code();
  } catch (const core::DecimalError&) {
    return "decimal";
  }
  return "";
}

std::string text(const Object& map, const std::string& name) { return core::json::write_compact(map.at(name)); }

TEST(LocalFloors, TheBtcExample) {
  Inputs in;
  const PriceFloors f = in.floors();
  // Pointers into f let one loop compare every field against its exact decimal and name the field
  // that fails.
  const std::vector<std::pair<const Decimal*, std::string>> exact = {
      {&f.current, "0.0001"},
      {&f.conversion, "1"},
      {&f.capacity, "100"},
      {&f.fee, "0.03"},
      {&f.premium, "0.1"},
      {&f.daily_cost, "9.24"},
      {&f.usd_value, "47500"},
      {&f.economic, "0.000002005425935973955507325013565"},
      {&f.hours, "3"},
      {&f.visibility, "0.00000008"},
      {&f.protected_floor, "0.00005"},
      {&f.maximum, "0.001"},
      {&f.step, "0.000002"},
  };
  // Decimal equality is by value, so "1" and "1.0" would both match.
  for (const auto& [value, expected] : exact) EXPECT_EQ(*value, Decimal::parse(expected)) << expected;
  // economic = daily_cost / (capacity × usd_value × (1 − fee)) = 9.24 / (100 × 47500 × 0.97) =
  // 9.24 / 4607500. Division keeps 28 significant digits.
  EXPECT_EQ(f.economic.to_fixed_string(),
            "0.000002005425935973955507325013565");  // 28 significant digits
  // wire() rounds to 12 decimals: …5935… rounds up to 0.000002005426.
  EXPECT_EQ(steward_core::wire(f.economic), "0.000002005426");

  const AdvisorInputs advisor = in.advisor();
  const std::string revision = catalog().find("sha256")->revision;
  // The region is lowercased and the capacity unit is uppercased in the context. The price unit is
  // built as currency/rate unit/day.
  EXPECT_EQ(
      core::json::write_compact(Value(advisor.context)),
      R"({"provider":"miningrigrentals","algorithm_source":"authenticated_rig_mine","algorithm":"sha256",)"
      R"("catalog_revision":")" +
          revision +
          R"(","region":"eu-west","advertised_capacity":"100",)"
          R"("capacity_unit":"TH","rate_unit":"TH","currency":"BTC","enabled_currencies":["BTC","LTC"],)"
          R"("price_unit":"BTC/TH/day","period_seconds":86400,"current_price":"0.0001","own_listing_ids":["9","12"]})");

  const Object& policy = advisor.policy;
  // The seventeen listed members plus "revision" make up the 18 entries.
  ASSERT_EQ(policy.size(), 18u);
  // Baseline derivations: the protected floor is the larger of the stored minimum 0.00005 and the
  // economic floor. Both steps are 0.0001 × 0.02. The daily band is 0.0001 × 0.9 to 0.0001 × 1.1.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"protected_floor", R"("0.00005")"},
      {"economic_floor", R"("0.000002005426")"},
      {"opportunity_floor", R"("0")"},
      {"visibility_floor", R"("0.00000008")"},
      {"permitted_min", R"("0.00005")"},
      {"permitted_max", R"("0.001")"},
      {"premium_fraction", R"("0.1")"},
      {"step_up", R"("0.000002")"},
      {"step_down", R"("0.000002")"},
      {"daily_lower", R"("0.00009")"},
      {"daily_upper", R"("0.00011")"},
      {"hysteresis_fraction", R"("0.03")"},
      {"cooldown_seconds", "7200"},
      {"last_price_change_at", "0"},
      {"delivery_ok", "true"},
      {"booking_safe", "true"},
      {"uncertain_write", "false"},
  };
  for (const auto& [name, expected] : members) EXPECT_EQ(text(policy, name), expected) << name;
  const std::string label = policy.at("revision").as_string();
  // The label is "customer-" (9 characters) plus the first 24 characters of the setting's digest.
  EXPECT_EQ(label.size(), 33u);
  EXPECT_EQ(label, "customer-" + steward_core::digest(Value(in.setting)).substr(0, 24));

  // Without a stored minimum the economic floor protects.
  in.setting.set("min_native_price", "0");
  // With the minimum at 0, the economic floor is larger and becomes both the protected floor and
  // the permitted minimum.
  const Object low = in.advisor().policy;
  EXPECT_EQ(text(low, "protected_floor"), R"("0.000002005426")");
  EXPECT_EQ(text(low, "permitted_min"), R"("0.000002005426")");
}

TEST(LocalFloors, TheLtcExample) {
  Inputs in;
  in.ltc();
  const PriceFloors f = in.floors();
  // For LTC: usd_value is 50000 × 0.002 × 0.95 = 95, and the economic floor is 9.24 / (100 × 95 ×
  // 0.97) = 9.24 / 9215.
  EXPECT_EQ(f.conversion, Decimal::parse("0.002"));
  EXPECT_EQ(f.usd_value, Decimal::from_int(95));
  EXPECT_EQ(f.economic.to_fixed_string(), "0.001002712967986977753662506782");
  EXPECT_EQ(f.economic, Decimal::parse("9.24").div(Decimal::from_int(9215), core::CONTEXT28));
  // The visibility floor is 0.05 × 0.0024 / 3 hours. The step is 0.05 × 0.02. The stored minimum
  // 0.02 beats the economic floor.
  EXPECT_EQ(f.visibility, Decimal::parse("0.00004"));
  EXPECT_EQ(f.protected_floor, Decimal::parse("0.02"));
  EXPECT_EQ(f.step, Decimal::parse("0.001"));

  const AdvisorInputs advisor = in.advisor();
  EXPECT_EQ(text(advisor.context, "currency"), R"("LTC")");
  EXPECT_EQ(text(advisor.context, "price_unit"), R"("LTC/TH/day")");
  EXPECT_EQ(text(advisor.context, "current_price"), R"("0.05")");
  const std::vector<std::pair<std::string, std::string>> members = {
      {"economic_floor", R"("0.001002712968")"},
      {"visibility_floor", R"("0.00004")"},
      {"protected_floor", R"("0.02")"},
      {"permitted_min", R"("0.02")"},
      {"permitted_max", R"("1")"},
      {"step_up", R"("0.001")"},
      {"step_down", R"("0.001")"},
      {"daily_lower", R"("0.045")"},
      {"daily_upper", R"("0.055")"},
  };
  for (const auto& [name, expected] : members) EXPECT_EQ(text(advisor.policy, name), expected) << name;
}

// Each case changes one fresh baseline. When several checks would fail, the expected code shows
// which check runs first.
TEST(LocalFloors, RefusesInTheirOrder) {
  using Change = std::function<void(Inputs&)>;
  struct Case {
    std::string what;
    Change change;
    std::string expected;
  };
  // Wraps a rig-record change as a case change.
  const auto rig = [](std::function<void(Object&)> f) { return [f](Inputs& in) { in.rig_change = f; }; };
  const std::vector<Case> cases = {
      {"held rig, even with an unusable listing price",
       [](Inputs& in) {
         // A held rig is refused before the price "x" is parsed, so the rig check comes first.
         in.rig_change = [](Object& r) { r.set("hold_reason", "algorithm_or_native_unit_unavailable"); };
         in.price("BTC").set("price", "x");
       },
       "rig_not_safe_for_pricing"},
      {"offline", rig([](Object& r) { r.set("online", false); }), "rig_not_safe_for_pricing"},
      {"rented", rig([](Object& r) { r.set("rented", true); }), "rig_not_safe_for_pricing"},
      {"currency not enabled on the rig, before the price is read",
       [](Inputs& in) { in.setting.set("currency", "ETH"); }, "rig_not_safe_for_pricing"},
      {"rented beats bookings",
       [](Inputs& in) {
         in.rig_change = [](Object& r) { r.set("rented", true); };
         in.situation.bookings_clear = false;
       },
       "rig_not_safe_for_pricing"},
      {"bookings not clear", [](Inputs& in) { in.situation.bookings_clear = false; },
       "booking_or_prior_write_unresolved"},
      {"bookings clear, write unresolved", [](Inputs& in) { in.situation.uncertain = true; },
       "booking_or_prior_write_unresolved"},
      {"listing now in another unit",
       [](Inputs& in) {
         // The rig record is pinned from before the listing change, so the rig keeps TH while the
         // listing now says GH.
         const Object record = in.rig();
         in.rig_change = [record](Object& r) { r = record; };
         in.listing_map().at("price").as_object().set("type", "GH");
       },
       "provider_price_unit_changed"},
      {"listing unit no hash unit",
       [](Inputs& in) {
         const Object record = in.rig();
         in.rig_change = [record](Object& r) { r = record; };
         // "TB" is no hash unit, so the unit parser throws UnitError and its message is the
         // outcome.
         in.listing_map().at("price").as_object().set("type", "TB");
       },
       "unit: unsupported hash unit: 'TB'"},
      {"currency no longer enabled on the listing",
       [](Inputs& in) {
         const Object record = in.rig();
         in.rig_change = [record](Object& r) { r = record; };
         in.price("BTC").set("enabled", false);
       },
       "provider_currency_unavailable"},
      {"entry names another currency",
       [](Inputs& in) {
         in.ltc();
         // The LTC entry claims BTC as its currency while the setting asks for LTC.
         in.price("LTC").set("currency", "BTC");
       },
       "provider_currency_mismatch"},
      {"price zero", [](Inputs& in) { in.price("BTC").set("price", "0"); }, "provider_amount_invalid"},
      {"price with 13 decimals", [](Inputs& in) { in.price("BTC").set("price", "0.0001000000000"); },
       "provider_precision_unsupported"},
      {"no conversion rate",
       [](Inputs& in) {
         in.ltc();
         // The map has a BTC rate but no LTC rate. A BTC listing would not need one.
         in.pricing = market(R"({"conversion_rates":{"BTC":"1"}})");
       },
       "currency_conversion_unavailable"},
      {"conversion rate zero",
       [](Inputs& in) {
         in.ltc();
         in.pricing = market(R"({"conversion_rates":{"LTC":"0"}})");
       },
       "provider_amount_invalid"},
      {"quote zero", [](Inputs& in) { in.btc_usd = Decimal(); }, "usd_quote_unavailable"},
      {"quote negative", [](Inputs& in) { in.btc_usd = Decimal::from_int(-1); }, "usd_quote_unavailable"},
      {"capacity empty", rig([](Object& r) { r.set("capacity", ""); }), "provider_amount_invalid"},
      {"capacity unit unknown", rig([](Object& r) { r.set("capacity_unit", "tb"); }),
       "unit: unsupported hash unit: 'tb'"},
      {"capacity too small to count in price units",
       [](Inputs& in) {
         in.listing_map().at("price").as_object().set("type", "EH");
         in.rig_change = [](Object& r) {
           // Converted to EH, this tiny count of hashes rounds to zero capacity.
           r.set("capacity", "0.0000000001E-999999");
           r.set("capacity_unit", "hash");
           r.set("price_unit", "eh");
           r.set("hold_reason", Value());
         };
       },
       "capacity_unavailable"},
      {"fee negative", [](Inputs& in) { in.setting.set("fee_percent", "-1"); }, "provider_amount_invalid"},
      {"premium no decimal", [](Inputs& in) { in.setting.set("premium_percent", "ten"); }, "provider_amount_invalid"},
      {"power missing", [](Inputs& in) { in.setting.erase("power_watts"); }, "provider_amount_invalid"},
      {"electricity negative", [](Inputs& in) { in.setting.set("electricity_usd_kwh", "-0.08"); },
       "provider_amount_invalid"},
      {"fixed cost infinite", [](Inputs& in) { in.setting.set("fixed_cost_usd_day", "Infinity"); },
       "provider_amount_invalid"},
      {"minimum net not a number", [](Inputs& in) { in.setting.set("minimum_net_usd_day", "NaN"); },
       "provider_amount_invalid"},
      {"fee of 100 %", [](Inputs& in) { in.setting.set("fee_percent", "100"); }, "currency_conversion_unavailable"},
      {"no USD value left",
       [](Inputs& in) {
         in.ltc();
         // The product 1E-999999 × 1E-999999 × 0.95 underflows to zero.
         in.pricing = market(R"({"conversion_rates":{"LTC":"1E-999999"}})");
         in.btc_usd = Decimal::parse("1E-999999");
       },
       "currency_conversion_unavailable"},
      {"minhours text 0", [](Inputs& in) { in.listing_map().set("minhours", "0"); }, "provider_amount_invalid"},
      {"minhours negative", [](Inputs& in) { in.listing_map().set("minhours", -3); }, "provider_amount_invalid"},
      {"minhours a word", [](Inputs& in) { in.listing_map().set("minhours", "three"); }, "provider_amount_invalid"},
      {"min negative", [](Inputs& in) { in.setting.set("min_native_price", "-0.1"); }, "provider_amount_invalid"},
      {"max zero, which the store allows", [](Inputs& in) { in.setting.set("max_native_price", "0"); },
       "provider_amount_invalid"},
      {"economic floor above the max",
       [](Inputs& in) {
         // The economic floor 0.000002005… is above a maximum of 0.000002, so the protected floor
         // cannot be offered.
         in.setting.set("min_native_price", "0");
         in.setting.set("max_native_price", "0.000002");
       },
       "configured_max_below_protected_floor"},
      {"min above the max", [](Inputs& in) { in.setting.set("max_native_price", "0.00004"); },
       "configured_max_below_protected_floor"},
      {"no region", rig([](Object& r) { r.set("region", ""); }), "premium_context_invalid"},
      {"no own listing ids", [](Inputs& in) { in.situation.observed_ids.clear(); }, "premium_context_invalid"},
      {"premium fraction past 12 decimals", [](Inputs& in) { in.setting.set("premium_percent", "10.00000000001"); },
       "premium_policy_invalid"},
      {"premium fraction above one half", [](Inputs& in) { in.setting.set("premium_percent", "51"); },
       "premium_policy_invalid"},
  };
  for (const Case& c : cases) {
    Inputs in;
    c.change(in);
    EXPECT_EQ(outcome(in), c.expected) << c.what;
  }
}

TEST(LocalFloors, CodedRefusalsAreTheirOwnKinds) {
  Inputs in;
  // An unresolved write is refused with the service's own error type. A missing region is refused
  // with the trust-link error type, though both are Refusals.
  in.situation.uncertain = true;
  EXPECT_THROW(in.advisor(), steward_core::StewardCoreError);
  Inputs region;
  region.rig_change = [](Object& r) { r.set("region", ""); };
  EXPECT_THROW(region.advisor(), trust_link::TrustLinkError);
}

TEST(LocalFloors, AWireValuePastItsRangeIsADecimalFailureWithoutACode) {
  // 9090909090909090 * 1.1 still has 16 integer digits; one more unit reaches
  // 10^16.
  Inputs last;
  // 9090909090909090 × 1.1 = 9999999999999999 exactly, the largest value with 16 integer digits.
  last.price("BTC").set("price", "9090909090909090");
  EXPECT_EQ(text(last.advisor().policy, "daily_upper"), R"("9999999999999999")");

  Inputs past;
  // 9090909090909091 × 1.1 = 10000000000000000.1, which needs 17 integer digits.
  past.price("BTC").set("price", "9090909090909091");
  try {
    past.advisor();
    ADD_FAILURE() << "no failure";
  } catch (const core::DecimalInvalidOperation& e) {
    const std::exception& any = e;
    // The overflow is a DecimalInvalidOperation, not a Refusal, so callers that handle refusal
    // codes do not catch it.
    EXPECT_EQ(dynamic_cast<const core::Refusal*>(&any), nullptr);
  }
}

TEST(LocalFloors, EdgeValues) {
  const auto policy_of = [](const std::function<void(Inputs&)>& change) {
    Inputs in;
    change(in);
    return in.advisor().policy;
  };
  // A missing, null, false, zero or empty "minhours" counts as one hour.
  for (const Value& hours : std::vector<Value>{Value(), Value(false), Value(0), Value(""), market("0.0")}) {
    Inputs in;
    in.listing_map().set("minhours", hours);
    EXPECT_EQ(in.floors().visibility, Decimal::parse("0.00000024")) << core::json::write_compact(hours);
  }
  Inputs missing;
  missing.listing_map().erase("minhours");
  EXPECT_EQ(missing.floors().hours, Decimal::from_int(1));
  Inputs day;
  day.listing_map().set("minhours", 24);
  // 0.00000024 / 24 = 0.00000001.
  EXPECT_EQ(day.floors().visibility,
            Decimal::parse("0.00000001"));  // 24 times smaller than one hour

  // A protected floor equal to the maximum passes.
  EXPECT_EQ(text(policy_of([](Inputs& in) { in.setting.set("max_native_price", "0.00005"); }), "permitted_max"),
            R"("0.00005")");

  // Steps never fall below one unit of the twelfth decimal; the band is
  // rounded inward.
  const auto tiny = [](const std::string& price) {
    return [price](Inputs& in) {
      in.price("BTC").set("price", price);
      // With no minimum and no costs, the floors fall below these tiny prices, so step and band
      // rounding can be seen.
      in.setting.set("min_native_price", "0");
      in.setting.set("minimum_net_usd_day", "0");
      in.setting.set("fixed_cost_usd_day", "0");
      in.setting.set("power_watts", "0");
    };
  };
  // 0.00000000001 × 0.02 = 2E-13 is raised to the one-unit minimum 1E-12.
  const Object small = policy_of(tiny("0.00000000001"));
  EXPECT_EQ(text(small, "step_up"), R"("0.000000000001")");
  EXPECT_EQ(text(small, "step_down"), R"("0.000000000001")");
  // 0.000000000013 × 0.9 = 1.17E-11 rounds up to 1.2E-11. × 1.1 = 1.43E-11 rounds down to 1.4E-11.
  // Both bounds move toward the price.
  const Object band = policy_of(tiny("0.000000000013"));
  EXPECT_EQ(text(band, "daily_lower"), R"("0.000000000012")");
  EXPECT_EQ(text(band, "daily_upper"), R"("0.000000000014")");

  // Units: "hash" is H; capacity is counted in the price's unit.
  Inputs units;
  units.rig_change = [](Object& r) {
    r.set("capacity", "1.5");
    r.set("capacity_unit", "ph");
  };
  // 1.5 PH counted in the price's TH unit is 1500.
  EXPECT_EQ(units.floors().capacity, Decimal::from_int(1500));
  EXPECT_EQ(text(units.advisor().context, "capacity_unit"), R"("PH")");
  Inputs hashes;
  hashes.rig_change = [](Object& r) {
    // 10^14 H is 100 TH.
    r.set("capacity", "100000000000000");
    r.set("capacity_unit", "hash");
  };
  EXPECT_EQ(hashes.floors().capacity, Decimal::from_int(100));
  EXPECT_EQ(text(hashes.advisor().context, "capacity_unit"), R"("H")");
  EXPECT_EQ(steward_core::advisor_unit("hash"), "H");
  EXPECT_EQ(steward_core::advisor_unit("eh"), "EH");

  // The same stored values under a new revision number give a new revision.
  Inputs saved_again;
  saved_again.setting.set("revision", 2);
  // The revision field is part of the digested setting, so the label changes even when every other
  // value is the same.
  EXPECT_NE(saved_again.advisor().policy.at("revision"), Inputs().advisor().policy.at("revision"));

  // A BTC listing converts at exactly 1, whatever the pricing payload says.
  Inputs no_pricing;
  // With no pricing payload at all, a BTC listing still converts at 1.
  no_pricing.pricing = Value();
  EXPECT_EQ(no_pricing.floors().conversion, Decimal::from_int(1));
  EXPECT_EQ(text(no_pricing.advisor().policy, "economic_floor"), R"("0.000002005426")");

  // The caller's timing passes through unchanged.
  Inputs later;
  later.situation.last_change_at = 1760000000;
  EXPECT_EQ(text(later.advisor().policy, "last_price_change_at"), "1760000000");
}

}  // namespace
