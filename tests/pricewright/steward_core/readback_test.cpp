// Whether a listing read back settles an open price intent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/advisor_link.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/steward_core/readback.hpp"

namespace {

using core::json::Object;
using core::json::Value;
using customer_state::PriceIntent;

// Reads fractions as exact decimals, so 0.00010 and 0.0001 compare as equal numbers without binary
// rounding.
Value market(const std::string& text) {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

// An intent as apply records it: the digest of the exact price item written.
PriceIntent intent(const std::string& currency, const std::string& candidate, const std::string& price_unit,
                   const std::string& status = "uncertain") {
  // The digest covers rig 12, the candidate, the currency and the unit, so only a listing that
  // yields the same payload can match.
  PriceIntent out;
  out.execution_id = "exec-" + currency;
  out.rig_id = "12";
  out.currency = currency;
  out.candidate_price = candidate;
  out.item_digest =
      steward_core::digest(Value(advisor_link::provider_price_payload("12", candidate, currency, price_unit)));
  out.status = status;
  out.detail_code = "readback_or_send_uncertain";
  return out;
}

// The rig's listing now showing `price` (BTC) per `unit`, LTC at 0.05.
Value listing(const std::string& unit, const std::string& price) {
  // The BTC price is spliced in raw, so callers pass either a bare number or quoted text. LTC's
  // enabled is the text "1", which still counts as enabled.
  return market(R"({"id":"12","name":"Rig A","price":{"type":")" + unit + R"(","BTC":{"enabled":true,"price":)" +
                price + R"(},"LTC":{"enabled":"1","price":"0.05"}}})");
}

// An intent settles only when the listed price equals the candidate as a decimal and the listing's
// unit maps to the unit written. The unit aliases are "t" for TH, "gh" for GH and "hash". A price
// beyond twelve decimals, a non-numeric price, an unknown or null unit, a currency absent from the
// listing, or an entry naming another currency does not settle.
TEST(Readback, SettlesOnlyTheSamePriceInTheSameUnit) {
  const PriceIntent btc = intent("BTC", "0.0001", "BTC/TH/day");
  struct Case {
    std::string what;
    Value listing;
    PriceIntent intent;
    bool settles;
  };
  PriceIntent per_gh = intent("BTC", "0.0001", "BTC/GH/day");
  PriceIntent per_hash = intent("BTC", "0.0001", "BTC/H/day");
  const std::vector<Case> cases = {
      {"same price", listing("TH", "0.0001"), btc, true},
      {"same price with a trailing zero", listing("TH", "0.00010"), btc, true},
      {"same price as a text, unit alias", listing("t", "\"0.0001\""), btc, true},
      {"a pending intent too", listing("TH", "0.0001"), intent("BTC", "0.0001", "BTC/TH/day", "pending"), true},
      {"another price", listing("TH", "0.00011"), btc, false},
      {"same number, now per GH", listing("GH", "0.0001"), btc, false},
      {"written per GH, still per GH", listing("gh", "0.0001"), per_gh, true},
      {"written per GH, now per TH", listing("TH", "0.0001"), per_gh, false},
      {"written per hash", listing("hash", "0.0001"), per_hash, true},
      {"the other currency settles on its own", listing("TH", "0.0001"), intent("LTC", "0.05", "LTC/TH/day"), true},
      {"the other currency at another price", listing("TH", "0.0001"), intent("LTC", "0.06", "LTC/TH/day"), false},
      {"currency no longer enabled", listing("TH", "0.0001"), intent("ETH", "0.0001", "ETH/TH/day"), false},
      {"price past 12 decimals", listing("TH", "0.0001000000000"), btc, false},
      {"price unusable", listing("TH", "\"x\""), btc, false},
      {"unit no hash unit", listing("TB", "0.0001"), btc, false},
      {"unit null", market(R"({"price":{"type":null,"BTC":{"enabled":true,"price":"0.0001"}}})"), btc, false},
      {"entry names another currency",
       market(R"({"price":{"type":"th","BTC":{"enabled":true,"price":"0.0001","currency":"LTC"}}})"), btc, false},
  };
  // Each case checks one intent alone against one listing.
  for (const Case& c : cases) EXPECT_EQ(steward_core::readback_settles(c.listing, c.intent), c.settles) << c.what;

  // An intent whose digest is of another item (another rig) is not settled.
  PriceIntent other = btc;
  // The digest is the rig-12 item's, but rig_id is 13, so the rebuilt rig-13 payload no longer
  // matches it.
  other.item_digest = intent("BTC", "0.0001", "BTC/TH/day").item_digest;
  other.rig_id = "13";
  EXPECT_FALSE(steward_core::readback_settles(listing("TH", "0.0001"), other));
}

// A listing without a price unit throws provider_price_unit_changed instead of returning false: a
// listing with no price, a price that is bare text, or a price object without a type.
TEST(Readback, AListingWithoutAPriceUnitEndsThePass) {
  const PriceIntent btc = intent("BTC", "0.0001", "BTC/TH/day");
  for (const char* text :
       {R"({"id":"12"})", R"({"price":"0.0001"})", R"({"price":{"BTC":{"enabled":true,"price":1}}})"}) {
    try {
      steward_core::readback_settles(market(text), btc);
      ADD_FAILURE() << text;
    } catch (const steward_core::StewardCoreError& e) {
      EXPECT_EQ(e.code(), "provider_price_unit_changed") << text;
    }
  }
  // A candidate that is no decimal text is no refusal either.
  PriceIntent broken = btc;
  // A non-decimal candidate surfaces as the decimal library's DecimalInvalidOperation, not as a
  // StewardCoreError.
  broken.candidate_price = "abc";
  EXPECT_THROW(steward_core::readback_settles(listing("TH", "0.0001"), broken), core::DecimalInvalidOperation);
}

}  // namespace
