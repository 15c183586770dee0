// Payload and decimal helpers of the service: rows, amounts, plain and wire
// texts, canonical digests.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/steward_core.hpp"
#include "support/refusal.hpp"

namespace {

using core::Decimal;
using core::json::Value;
using steward_core::StewardCoreError;

// Decoded the way the gateway decodes marketplace answers.
Value market(const std::string& text) {
  // Fractions are read as exact decimals rather than doubles, so "0.00100" keeps its digits as
  // written; the cases below compare this with plain double values.
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

// The code serves as both code() and what(), and the error is also a core::Refusal.
TEST(StewardCoreError, CarriesItsCodeAsCodeAndMessage) {
  const StewardCoreError error("rig_not_discovered");
  EXPECT_EQ(error.code(), "rig_not_discovered");
  EXPECT_STREQ(error.what(), "rig_not_discovered");
  const core::Refusal& refusal = error;  // the dashboard's 400 kind
  EXPECT_EQ(refusal.code(), "rig_not_discovered");
}

// Rows come from a bare array, from one object that has "id", or from "list", "records" or
// "rentals" in that order. A "total" must match the row count as text, and a non-object row or any
// other shape is refused.
TEST(Rows, AcceptsTheListShapesAndChecksTotals) {
  struct Case {
    std::string payload;
    std::string expected;  // compact rows, or the refusal code
  };
  // Trace: "list":"x" is not an array, so "records" is read instead. A total of 1.0 is decoded as
  // a decimal whose text is "1.0", which does not equal the count "1", so it is refused as
  // incomplete.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {R"([{"id":1},{"id":2}])", R"([{"id":1},{"id":2}])"},
      {R"([{"id":1},"x"])", "provider_list_invalid"},
      {R"({"id":7,"name":"x"})", R"([{"id":7,"name":"x"}])"},
      {R"({"id":7,"list":[{},{}]})", R"([{"id":7,"list":[{},{}]}])"},  // a map with "id" is one row
      {R"({"list":[],"total":0})", "[]"},
      {R"({"list":[{}],"total":2})", "provider_list_incomplete"},
      {R"({"list":[{}],"total":"1"})", "[{}]"},
      {R"({"list":[{}],"total":1})", "[{}]"},
      {R"({"list":[{}],"total":1.0})", "provider_list_incomplete"},  // text forms 1.0 and 1 differ
      {R"({"list":"x","records":[{"a":1}]})", R"([{"a":1}])"},
      {R"({"list":"x"})", "provider_list_invalid"},
      {R"({"records":[{"a":1}],"total":null})", R"([{"a":1}])"},
      {R"({"records":[{"a":1},3]})", "provider_list_invalid"},
      // The owner-rentals answer carries its rows under "rentals".
      {R"({"rentals":[{"id":"5"}],"total":"1"})", R"([{"id":"5"}])"},
      {R"({"rentals":[],"total":0})", "[]"},
      {R"({"rentals":[{"id":"5"}],"total":3})", "provider_list_incomplete"},
      {R"({"list":[{"a":1}],"rentals":[{},{}]})", R"([{"a":1}])"},  // "list" first
      {R"({"data":[{}]})", "provider_list_invalid"},
      {R"("text")", "provider_list_invalid"},
      {"5", "provider_list_invalid"},
      {"null", "provider_list_invalid"},
  };
  // Only StewardCoreError is caught, so any other exception fails the test rather than being
  // written as a code.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = core::json::write_compact(Value(steward_core::rows(market(c.payload))));
    } catch (const StewardCoreError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.expected) << c.payload;
  }
}

// Amounts come from numbers or numeric text with surrounding spaces trimmed. Negatives, NaN,
// infinities, words, empty text, underscores, bools, null and arrays are refused, and positive
// additionally refuses 0 and -0. The exponent is kept, so "1e3" gives 1E+3, and doubles come out
// at their shortest form, so 0.1 is 0.1.
TEST(Amount, ReadsFiniteNumbersOfTheRightSignAsWritten) {
  struct Case {
    Value value;
    bool positive;
    std::string expected;  // str() of the decimal, or the refusal code
  };
  const std::vector<Case> cases = {
      {"0.00001234", false, "0.00001234"},
      {Value(0), false, "0"},
      {Value(0), true, "provider_amount_invalid"},
      {"-1", false, "provider_amount_invalid"},
      {"-0", false, "-0"},
      {"-0", true, "provider_amount_invalid"},
      {"NaN", false, "provider_amount_invalid"},
      {"Infinity", false, "provider_amount_invalid"},
      {"-inf", false, "provider_amount_invalid"},
      {"word", false, "provider_amount_invalid"},
      {"", false, "provider_amount_invalid"},
      {"1_000", false, "provider_amount_invalid"},
      {Value(true), false, "provider_amount_invalid"},
      {Value(), false, "provider_amount_invalid"},
      {Value(core::json::Array{}), false, "provider_amount_invalid"},
      {Value(0.1), false, "0.1"},
      {Value(101.7), true, "101.7"},
      {Value(1e-05), true, "0.00001"},
      {" 2.50 ", false, "2.50"},
      {"1E+3", true, "1E+3"},
      {"1e3", true, "1E+3"},
      {market("1.50"), true, "1.50"},
      {market("1.5e-7"), true, "1.5E-7"},
      {market("123"), true, "123"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // to_string shows the decimal with its exponent, so "2.50" stays 2.50.
      got = steward_core::amount(c.value, c.positive).to_string();
    } catch (const StewardCoreError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.expected) << core::json::write_compact(c.value) << (c.positive ? " positive" : "");
  }
  // Exponents are kept: 2.50 keeps its two places.
  EXPECT_EQ(steward_core::amount(" 2.50 ").exponent(), -2);
}

// plain drops trailing zeros and writes no exponent; the 30-digit case comes out with 28
// significant digits. wire keeps at most 12 decimal places, rounding toward positive infinity by
// default and toward negative infinity when passed false. So -0.0000000000001 becomes -0 one way
// and -0.000000000001 the other.
TEST(PlainAndWire, WriteFixedPointTexts) {
  struct Case {
    std::string value;
    std::string plain, up, down;
  };
  const std::vector<Case> cases = {
      {"100", "100", "100", "100"},
      {"2.500", "2.5", "2.5", "2.5"},
      {"1E+2", "100", "100", "100"},
      {"0.0001230", "0.000123", "0.000123", "0.000123"},
      {"0.000000000000", "0", "0", "0"},
      {"-0", "-0", "-0", "-0"},
      {"5", "5", "5", "5"},
      {"9.24", "9.24", "9.24", "9.24"},
      {"1.0000000000005", "1.0000000000005", "1.000000000001", "1"},
      {"0.0000000000001", "0.0000000000001", "0.000000000001", "0"},
      {"-0.0000000000001", "-0.0000000000001", "-0", "-0.000000000001"},
      {"0.000002005425935973955507325013565", "0.000002005425935973955507325013565", "0.000002005426",
       "0.000002005425"},
      {"1.23456789012345678901234567890", "1.234567890123456789012345679", "1.234567890124", "1.234567890123"},
      {"9999999999999999", "9999999999999999", "9999999999999999", "9999999999999999"},
      {"9999999999999999.5", "9999999999999999.5", "9999999999999999.5", "9999999999999999.5"},
  };
  for (const Case& c : cases) {
    // The same parsed value goes through plain and both roundings of wire.
    const Decimal d = Decimal::parse(c.value);
    EXPECT_EQ(steward_core::plain(d), c.plain) << c.value;
    EXPECT_EQ(steward_core::wire(d), c.up) << c.value;
    EXPECT_EQ(steward_core::wire(d, false), c.down) << c.value;
  }
}

TEST(PlainAndWire, TheCostFloorExampleComputesInTheServiceContext) {
  // All arithmetic runs in SERVICE_CONTEXT, the same precision the service uses, so the last
  // digits of E match its output.
  const auto ctx = steward_core::SERVICE_CONTEXT;
  const auto d = [](const char* text) { return Decimal::parse(text); };
  // K = 3250 x 24 / 1000 x 0.08 + 1 + 2
  const Decimal k =
      d("3250").mul(d("24"), ctx).div(d("1000"), ctx).mul(d("0.08"), ctx).add(d("1"), ctx).add(d("2"), ctx);
  EXPECT_EQ(steward_core::plain(k), "9.24");
  // E = K / ((V x 100) x 0.97), V = 50000 x 1 x 0.95
  const Decimal v = d("50000").mul(d("1"), ctx).mul(steward_core::FX_HAIRCUT(), ctx);
  // V = 50000 x 1 x 0.95 = 47500 and 47500 x 100 x 0.97 = 4607500, so E = 9.24 / 4607500 =
  // 0.0000020054259…, which wire rounds up to 0.000002005426 and down to 0.000002005425.
  const Decimal e = k.div(v.mul(d("100"), ctx).mul(d("0.97"), ctx), ctx);
  EXPECT_EQ(steward_core::plain(e), "0.000002005425935973955507325013565");
  EXPECT_EQ(steward_core::wire(e), "0.000002005426");
  EXPECT_EQ(steward_core::wire(e, false), "0.000002005425");
  EXPECT_EQ(steward_core::MINIMUM_RENTAL_BTC().to_string(), "0.000001");
  EXPECT_EQ(steward_core::FX_HAIRCUT().to_string(), "0.95");
}

// wire refuses any magnitude of 10^16 or more with core::DecimalInvalidOperation, while 16 integer
// digits still pass as the table above shows. The Refusal handler comes first, so an error of both
// kinds would be reported as a failure.
TEST(PlainAndWire, TenToTheSixteenCannotBeWrittenAndCarriesNoCode) {
  for (const char* big : {"1E16", "10000000000000000", "-1E+16", "12345678901234567.5"}) {
    EXPECT_THROW(steward_core::wire(Decimal::parse(big)), core::DecimalInvalidOperation) << big;
    try {
      steward_core::wire(Decimal::parse(big));
    } catch (const core::Refusal&) {
      ADD_FAILURE() << "a coded refusal for " << big;
    } catch (const core::DecimalError&) {
    }
  }
}

// The canonical text sorts keys and drops whitespace, and the digest is the SHA-256 hex of exactly
// that text.
TEST(Digest, HashesTheCanonicalText) {
  const Value value = core::json::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(steward_core::canonical_text(value), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(steward_core::digest(value), core::crypto::sha256_hex(R"({"a":[true,null],"b":1})"));
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"a/b\"\\\n\r\t\b\f\x01", R"("a/b\"\\\n\r\t\b\f\u0001")"},
      {Value(100.0), "100.0"},
      {Value(1e-05), "1e-05"},
      // Not refused: the bare words of JSON's common extension.
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "Infinity"},
      {core::json::Array{Value(-std::numeric_limits<double>::infinity())}, "[-Infinity]"},
      {core::json::parse(R"({"\u00e9":1,"z":2,"B":3,"a":{"d":4,"c":5}})"),
       R"({"B":3,"a":{"c":5,"d":4},"z":2,"\u00e9":1})"},
      // Exact decimals as received.
      {market("0.00100"), "0.00100"},
      {market("0.00000001"), "0.00000001"},
      {market("-0.0"), "-0.0"},
      {market("100.5"), "100.5"},
      {market("1.5e3"), "1.5E+3"},
      {market("12345678901234567890.123"), "12345678901234567890.123"},
  };
  for (const Case& c : cases) EXPECT_EQ(steward_core::canonical_text(c.value), c.text) << c.text;
}

// Because decimals keep their text, the digest tells apart 0.00100 from 0.0010, a number from a
// string and 100 from 100.0, while member order does not matter.
TEST(Digest, OneListingOneDigestAnyChangeAnother) {
  const std::string listing =
      R"({"id":"42","price":{"type":"th","BTC":{"enabled":true,"price":0.00100}},"hashrate":{"advertised":{"hash":100.0}}})";
  const std::string digest = steward_core::digest(market(listing));
  EXPECT_EQ(steward_core::digest(market(listing)), digest);
  // Members in another order are the same listing.
  EXPECT_EQ(
      steward_core::digest(market(
          R"({"hashrate":{"advertised":{"hash":100.0}},"price":{"BTC":{"price":0.00100,"enabled":true},"type":"th"},"id":"42"})")),
      digest);
  // Each variant differs from the listing in exactly one value.
  for (
      const char* changed : {
          R"({"id":"42","price":{"type":"th","BTC":{"enabled":true,"price":0.0010}},"hashrate":{"advertised":{"hash":100.0}}})",
          R"({"id":"42","price":{"type":"th","BTC":{"enabled":true,"price":0.00101}},"hashrate":{"advertised":{"hash":100.0}}})",
          R"({"id":"42","price":{"type":"th","BTC":{"enabled":true,"price":"0.00100"}},"hashrate":{"advertised":{"hash":100.0}}})",
          R"({"id":"42","price":{"type":"th","BTC":{"enabled":true,"price":0.00100}},"hashrate":{"advertised":{"hash":100}}})",
          R"({"id":42,"price":{"type":"th","BTC":{"enabled":true,"price":0.00100}},"hashrate":{"advertised":{"hash":100.0}}})",
      }) {
    EXPECT_NE(steward_core::digest(market(changed)), digest) << changed;
  }
}

}  // namespace
