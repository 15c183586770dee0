// Rig records from listing objects, a currency's BTC value and a listing's
// current price.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/units.hpp"

namespace {

using core::json::Object;
using core::json::Value;
using steward_core::StewardCoreError;

// Reads fractional numbers as decimals instead of doubles, so a number written 0.00100 keeps its
// written digits. The native-price case that expects "0.00100" depends on this, and so do the
// precision cases that count trailing zeros.
Value market(const std::string& text) {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

// Parsed once, on the first call, and shared by every test. "Oddhash" carries a catalogue unit
// that is not a hash unit, which is what produces the unsupported-unit hold below.
const algorithms::Catalog& catalog() {
  static const algorithms::Catalog parsed = algorithms::parse_algorithm_catalog(market(R"([
    {"name":"SHA256","display":"SHA-256","suggested_price":{"unit":"BTC/TH/day"}},
    {"name":"Scrypt","display":"Scrypt","suggested_price":{"unit":"BTC/MH/day"}},
    {"name":"Oddhash","display":"Odd","suggested_price":{"unit":"BTC/XX/day"}}
  ])"));
  return parsed;
}

// The baseline listing; each case changes one member of a fresh copy. The name has padding to
// strip. BTC is enabled by a boolean with a number price, LTC by the text "1" with a text price,
// and ETH is disabled, so the record lists only BTC and LTC.
const char* const kListing = R"({
  "id":"42","name":"  Rig A ","type":"sha256",
  "price":{"type":"TH","BTC":{"enabled":true,"price":0.00100,"currency":"BTC"},"LTC":{"enabled":"1","price":"0.05"},
           "ETH":{"enabled":false,"price":"1"}},
  "hashrate":{"advertised":{"hash":100,"type":"th"}},
  "status":{"online":true,"rented":false},"online":true,"region":"EU-West","minhours":3
})";

// Parses kListing again on each call, so a change made by one case never leaks into the next.
Object listing_with(const std::function<void(Object&)>& change) {
  Value listing = market(kListing);
  change(listing.as_object());
  return listing.as_object();
}

Object record_of(const std::function<void(Object&)>& change, const algorithms::Catalog* cat = &catalog()) {
  return steward_core::rig(Value(listing_with(change)), cat);
}

std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StewardCoreError& e) {
    return e.code();
  } catch (const units::UnitError& e) {
    return std::string("unit: ") + e.what();
  }
  return "<none>";
}

TEST(RigRecord, BuildsTheFourteenMembersInOrder) {
  const Object record = steward_core::rig(market(kListing), &catalog());
  const std::string revision = catalog().find("sha256")->revision;
  // The compact text fixes the member order. The revision comes from the catalogue rather than a
  // literal. The name is trimmed, the region is lowercased, "TH" becomes "th", and the price
  // written 0.00100 is listed as "0.001".
  EXPECT_EQ(
      core::json::write_compact(Value(record)),
      R"({"rig_id":"42","name":"Rig A","algorithm":"sha256","algorithm_display":"SHA-256","catalog_revision":")" +
          revision +
          R"(","price_unit":"th","capacity_unit":"th","capacity":"100","region":"eu-west","online":true,"rented":false,)"
          R"("currencies":["BTC","LTC"],"listed_prices":{"BTC":"0.001","LTC":"0.05"},"hold_reason":null})");
}

// The id must be digit-only text or an integer, with no sign, space or fraction. An all-zero id
// such as "000" is refused while "007" passes. The name must be non-empty after stripping and at
// most 128 code points.
TEST(RigRecord, RefusesUnusableIdentities) {
  const std::vector<std::function<void(Object&)>> bad = {
      [](Object& l) { l.set("id", "0"); },
      [](Object& l) { l.set("id", "000"); },
      [](Object& l) { l.erase("id"); },
      [](Object& l) { l.set("id", Value()); },
      [](Object& l) { l.set("id", "4a"); },
      [](Object& l) { l.set("id", " 42"); },
      [](Object& l) { l.set("id", "-1"); },
      [](Object& l) { l.set("id", market("42.0")); },
      [](Object& l) { l.set("name", "   "); },
      [](Object& l) { l.erase("name"); },
      [](Object& l) { l.set("name", " " + std::string(129, 'n') + " "); },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // The index is printed because the cases are lambdas with no readable name.
    EXPECT_EQ(code_of([&] { record_of(bad[i]); }), "provider_rig_identity_invalid") << "case " << i;
  }
  struct Good {
    Value id;
    std::string rig_id;
  };
  // Text ids keep their leading zeros and an integer 42 becomes "42". A 20-digit number, past the
  // 64-bit range, is kept digit for digit whether it arrives as text or as a JSON number.
  for (const Good& g : std::vector<Good>{{"007", "007"},
                                         {Value(42), "42"},
                                         {"12345678901234567890", "12345678901234567890"},
                                         {market("98765432109876543210"), "98765432109876543210"}}) {
    EXPECT_EQ(record_of([&](Object& l) { l.set("id", g.id); }).at("rig_id").as_string(), g.rig_id);
  }
  // 128 characters (code points) after stripping pass.
  std::string name;
  // Each appended pair of bytes is one two-byte UTF-8 character. The name is therefore 256 bytes
  // but 128 code points, and its passing shows the limit counts code points, not bytes.
  for (int i = 0; i < 128; ++i) name += "\xc3\xa9";
  // The leading space and the trailing newline are both stripped before the length is counted.
  EXPECT_EQ(record_of([&](Object& l) { l.set("name", " " + name + "\n"); }).at("name").as_string(), name);
}

TEST(RigRecord, MarksUntrustedUnitsAndCapacitiesWithAHoldReason) {
  struct Case {
    std::string what;
    std::function<void(Object&)> change;
    std::string price_unit, capacity_unit, capacity;
    Value hold;
  };
  const std::string unavailable = steward_core::HOLD_UNIT_UNAVAILABLE;
  // Price units are matched case-insensitively against the catalogue. A mismatch such as gh
  // against th keeps both units and is held. A missing or non-map hashrate, or no price unit,
  // blanks all three members. Capacity 0 blanks only the capacity. "12.500" is normalised to
  // "12.5", and the capacity unit may sit under "unit". An unknown capacity unit blanks that unit
  // and the capacity. An unknown algorithm blanks everything, while an invalid or unsupported one
  // keeps the units.
  const std::vector<Case> cases = {
      {"price unit MH against a catalogue unit mh",
       [](Object& l) {
         l.set("type", "scrypt");
         l.at("price").as_object().set("type", "MH");
       },
       "mh", "th", "100", Value()},
      {"price gh against catalogue th", [](Object& l) { l.at("price").as_object().set("type", "gh"); }, "gh", "th",
       "100", unavailable},
      {"no hashrate", [](Object& l) { l.erase("hashrate"); }, "", "", "", unavailable},
      {"hashrate not a map", [](Object& l) { l.set("hashrate", "100 TH"); }, "", "", "", unavailable},
      {"capacity 0", [](Object& l) { l.at("hashrate").as_object().at("advertised").as_object().set("hash", 0); }, "th",
       "th", "", unavailable},
      {"capacity as a decimal text",
       [](Object& l) { l.at("hashrate").as_object().at("advertised").as_object().set("hash", "12.500"); }, "th", "th",
       "12.5", Value()},
      {"capacity unit under \"unit\"",
       [](Object& l) { l.at("hashrate").as_object().at("advertised") = market(R"({"hash":2,"unit":"PH"})"); }, "th",
       "ph", "2", Value()},
      {"unknown capacity unit",
       [](Object& l) { l.at("hashrate").as_object().at("advertised").as_object().set("type", "TB"); }, "th", "", "",
       unavailable},
      {"no price unit", [](Object& l) { l.at("price").as_object().erase("type"); }, "", "", "", unavailable},
      {"algorithm not in the catalogue",
       [](Object& l) {
         l.set("type", "x11");
         l.erase("hashrate");
       },
       "", "", "", algorithms::HOLD_UNKNOWN_ALGORITHM},
      {"algorithm invalid", [](Object& l) { l.set("type", "sha 256"); }, "th", "th", "100",
       algorithms::HOLD_INVALID_ALGORITHM},
      {"catalogue unit unusable", [](Object& l) { l.set("type", "oddhash"); }, "th", "th", "100",
       algorithms::HOLD_UNSUPPORTED_UNIT},
  };
  for (const Case& c : cases) {
    const Object record = record_of(c.change);
    EXPECT_EQ(record.at("price_unit").as_string(), c.price_unit) << c.what;
    EXPECT_EQ(record.at("capacity_unit").as_string(), c.capacity_unit) << c.what;
    EXPECT_EQ(record.at("capacity").as_string(), c.capacity) << c.what;
    // A Value() in a case is JSON null, so those cases expect no hold reason at all.
    EXPECT_EQ(record.at("hold_reason"), c.hold) << c.what;
  }
  // Without a catalogue the record is held for one.
  const Object held = steward_core::rig(market(kListing), nullptr);
  // With no catalogue the algorithm is still read from the listing's "type", but the record is
  // held.
  EXPECT_EQ(held.at("hold_reason"), Value(algorithms::HOLD_CATALOG_REQUIRED));
  EXPECT_EQ(held.at("algorithm").as_string(), "sha256");
}

TEST(RigRecord, CurrenciesPricesAndFlags) {
  struct Case {
    Value enabled;
    bool counts;
  };
  // Only true, 1, 1.0, "1" and "true" enable a currency. The text match is case-sensitive, so
  // "True" fails, and any other number, such as 2, fails as well.
  const std::vector<Case> spellings = {{Value(true), true}, {Value(1), true},      {market("1.0"), true},
                                       {"1", true},         {"true", true},        {"True", false},
                                       {"yes", false},      {Value(false), false}, {Value(0), false},
                                       {Value(), false},    {Value(2), false}};
  for (const Case& c : spellings) {
    const Object record =
        record_of([&](Object& l) { l.at("price").as_object().at("ETH").as_object().set("enabled", c.enabled); });
    // Searches the compact text for "ETH" instead of comparing the whole list, since only ETH's
    // presence varies here.
    const bool listed = core::json::write_compact(record.at("currencies")).find("ETH") != std::string::npos;
    EXPECT_EQ(listed, c.counts) << core::json::write_compact(c.enabled);
  }
  // An enabled currency without a usable price is listed but unpriced.
  for (const Value& price : std::vector<Value>{"0", Value(), "x", "-1", market("0.0")}) {
    // A zero, null, non-numeric or negative price leaves LTC in "currencies" but drops it from
    // "listed_prices".
    const Object record =
        record_of([&](Object& l) { l.at("price").as_object().at("LTC").as_object().set("price", price); });
    EXPECT_EQ(core::json::write_compact(record.at("currencies")), R"(["BTC","LTC"])");
    EXPECT_EQ(core::json::write_compact(record.at("listed_prices")), R"({"BTC":"0.001"})");
  }
  // Codes come out in their sorted order, whatever the listing's order.
  const Object all = record_of([](Object& l) {
    l.set("price", market(R"({"type":"th","LTC":{"enabled":1,"price":1},"DOGE":{"enabled":1,"price":2},
                               "BCH":{"enabled":1,"price":3},"XMR":{"enabled":1,"price":4},"btc":{"enabled":1,"price":5}})"));
  });
  // Only BCH, DOGE and LTC come out. XMR and the lowercase "btc" key are both left out, and BTC is
  // absent because the replaced price object has no "BTC" entry. LTC came first in the input yet
  // sorts after BCH and DOGE.
  EXPECT_EQ(core::json::write_compact(all.at("currencies")), R"(["BCH","DOGE","LTC"])");

  struct Flags {
    std::string listing_online, status;
    bool online, rented;
  };
  // "online" needs both the top-level member and status.online to be exactly boolean true.
  // "rented" needs boolean true. A status that is not an object makes both false.
  const std::vector<Flags> flags = {
      {"true", R"({"online":true,"rented":false})", true, false},
      {"false", R"({"online":true,"rented":false})", false, false},
      {"true", R"({"online":false})", false, false},
      {"\"true\"", R"({"online":true})", false, false},
      {"true", R"({"online":"true","rented":true})", false, true},
      {"true", R"("online")", false, false},
      {"true", R"({"online":true,"rented":1})", true, false},
  };
  for (const Flags& f : flags) {
    const Object record = record_of([&](Object& l) {
      l.set("online", market(f.listing_online));
      l.set("status", market(f.status));
    });
    EXPECT_EQ(record.at("online").as_bool(), f.online) << f.listing_online << f.status;
    EXPECT_EQ(record.at("rented").as_bool(), f.rented) << f.listing_online << f.status;
  }
  struct Rental {
    std::string id;
    bool rented;
  };
  // rental_id counts as rented when it is a non-empty string, even "0", or a nonzero number. It
  // overrides the baseline's status.rented of false.
  for (const Rental& r :
       std::vector<Rental>{{"\"0\"", true}, {"0", false}, {"null", false}, {"\"\"", false}, {"77", true}}) {
    EXPECT_EQ(record_of([&](Object& l) { l.set("rental_id", market(r.id)); }).at("rented").as_bool(), r.rented) << r.id;
  }
  // A missing region gives an empty text, not null.
  EXPECT_EQ(record_of([](Object& l) { l.erase("region"); }).at("region").as_string(), "");
}

TEST(Fx, GivesTheBtcValueOfOneUnit) {
  // BTC is worth 1 even when pricing is null. A missing code, an empty object or a non-object
  // gives currency_conversion_unavailable. A zero or non-numeric rate gives
  // provider_amount_invalid.
  EXPECT_EQ(steward_core::fx(Value(), "BTC").to_string(), "1");
  const Value pricing = market(R"({"conversion_rates":{"LTC":0.00123,"ETH":"0","DOGE":"x"}})");
  EXPECT_EQ(steward_core::fx(pricing, "LTC").to_string(), "0.00123");
  EXPECT_EQ(code_of([&] { steward_core::fx(pricing, "BCH"); }), "currency_conversion_unavailable");
  EXPECT_EQ(code_of([&] { steward_core::fx(market("{}"), "LTC"); }), "currency_conversion_unavailable");
  EXPECT_EQ(code_of([&] { steward_core::fx(market("[]"), "LTC"); }), "currency_conversion_unavailable");
  EXPECT_EQ(code_of([&] { steward_core::fx(pricing, "ETH"); }), "provider_amount_invalid");
  EXPECT_EQ(code_of([&] { steward_core::fx(pricing, "DOGE"); }), "provider_amount_invalid");
}

TEST(NativePrice, ChecksUnitCurrencyAndPrecision) {
  struct Case {
    std::function<void(Object&)> change;
    std::string currency, unit;
    std::string expected;  // str() of the price, or the refusal
  };
  auto set_btc = [](const std::string& entry) {
    return [entry](Object& l) { l.at("price").as_object().set("BTC", market(entry)); };
  };
  // native_price returns the entry's price with its written digits, unlike the record's normalised
  // text. The unit and the entry's "currency" are matched case-insensitively, and a null currency
  // is a mismatch. At most 12 decimals are allowed, counted on the written digits. So
  // "0.000000000001" passes as 1E-12, while the same value written with a thirteenth, zero digit
  // is refused.
  const std::vector<Case> cases = {
      {[](Object&) {}, "BTC", "th", "0.00100"},
      {[](Object&) {}, "LTC", "th", "0.05"},
      {[](Object&) {}, "BTC", "gh", "provider_price_unit_changed"},
      {[](Object& l) { l.set("price", "0.001"); }, "BTC", "th", "provider_price_unit_changed"},
      {[](Object& l) { l.at("price").as_object().erase("type"); }, "BTC", "th", "unit: unsupported hash unit: "},
      {[](Object&) {}, "ETH", "th", "provider_currency_unavailable"},
      {[](Object&) {}, "DOGE", "th", "provider_currency_unavailable"},
      {set_btc(R"({"enabled":true,"price":"0.001","currency":"btc"})"), "BTC", "th", "0.001"},
      {set_btc(R"({"enabled":true,"price":"0.001","currency":"LTC"})"), "BTC", "th", "provider_currency_mismatch"},
      {set_btc(R"({"enabled":true,"price":"0.001","currency":null})"), "BTC", "th", "provider_currency_mismatch"},
      {set_btc(R"({"enabled":true,"price":"0"})"), "BTC", "th", "provider_amount_invalid"},
      {set_btc(R"({"enabled":true})"), "BTC", "th", "provider_amount_invalid"},
      {set_btc(R"({"enabled":true,"price":"0.000000000001"})"), "BTC", "th", "1E-12"},
      {set_btc(R"({"enabled":true,"price":"0.0000000000010"})"), "BTC", "th", "provider_precision_unsupported"},
      {set_btc(R"({"enabled":true,"price":0.0000000000010})"), "BTC", "th", "provider_precision_unsupported"},
      {set_btc(R"({"enabled":true,"price":"1.50"})"), "BTC", "th", "1.50"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string got;
    try {
      got = steward_core::native_price(Value(listing_with(c.change)), c.currency, c.unit).to_string();
    } catch (const StewardCoreError& e) {
      got = e.code();
    } catch (const units::UnitError& e) {
      got = std::string("unit: ") + e.what();
    }
    // The unit error's sentence is the unit helpers' own; its start is enough here.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << "case " << i << ": " << got;
    // Only the cases that are not unit errors are compared in full.
    if (c.expected.rfind("unit: ", 0) != 0) {
      EXPECT_EQ(got, c.expected) << "case " << i;
    }
  }
}

}  // namespace
