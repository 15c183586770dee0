/*
 * Checks the units module's parsers and converters: rate and unit names, exact decimal factors and
 * amounts, the NativeRate value type, float readers, price and hashrate conversions, minimum hours
 * and hour-total reconciliation. Refusals are compared by their full message text through
 * unit_error, so each sentence is pinned exactly. Exact results are compared as Decimals with ==
 * or through to_string. Comparing through to_string also pins the exponent the value keeps. No
 * test shares state with another.
 */
#include "pricewright/units.hpp"
#include "support/refusal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using core::Decimal;
using core::json::Value;
using units::UnitError;

// Runs `fn` and returns the UnitError message, or "<no error>".
template <typename Fn>
std::string unit_error(Fn&& fn) {
  const std::string code = support::refusal_code<UnitError>(std::forward<Fn>(fn));
  return code.empty() ? "<no error>" : code;
}

// Expected values are parsed from text so they stay exact; writing them as doubles would bring
// binary rounding into the comparison.
Decimal dec(const char* text) { return Decimal::parse(text); }

// Each case gives a raw value, whether a period is required, and the canonical unit expected.
// Currency prefixes, the "* 24h" form, surrounding spaces, any letter case and the spellings
// "Daily", "d" and "days" all give the period "day". A bare unit is accepted only when
// require_period is false.
TEST(ParseRateUnit, ReadsDailyRatesOfKnownUnits) {
  struct Case {
    Value value;
    bool require_period;
    const char* unit;
  };
  const std::vector<Case> cases{
      {"BTC/TH/day", true, "th"}, {"ltc * gh * 24h", true, "gh"},   {"TH/day", true, "th"},
      {"th", false, "th"},        {"  doge/PH/Daily ", true, "ph"}, {"BTC/TH/d", true, "th"},
      {"h/days", true, "hash"},   {"hashes", false, "hash"},
  };
  for (const auto& c : cases) {
    const auto parsed = units::parse_rate_unit(c.value, c.require_period);
    // Streaming the value's text form names the failing case, which the loop alone would not show.
    EXPECT_EQ(parsed.first, c.unit) << core::json::text_form(c.value);
    EXPECT_EQ(parsed.second, "day") << core::json::text_form(c.value);
  }
}

// The long sentence is the catch-all for a shape that cannot be read. For example, "th" with
// require_period true has no period and gets it. The period and unit sentences appear only once
// the pieces were split. So "TH/hour" is refused for its period even when no period is required.
TEST(ParseRateUnit, RefusesWithTheFixedSentences) {
  const std::string rate = "rate must specify a supported hash unit and daily period";
  struct Case {
    Value value;
    bool require_period;
    std::string message;
  };
  const std::vector<Case> cases{
      {"th", true, rate},
      {"", false, rate},
      {Value(), false, rate},
      {"   ", false, rate},
      {"BTC/TH/day/x", true, rate},
      {"usd/th/day", true, rate},  // not a currency code: three pieces stay
      {"TH/week", true, "only daily provider rates are supported"},
      {"TH/hour", false, "only daily provider rates are supported"},
      {"XYZ/day", true, "unsupported hash unit: 'xyz'"},
      {"th/s/day", true, rate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_error([&] { units::parse_rate_unit(c.value, c.require_period); }), c.message)
        << core::json::text_form(c.value);
  }
}

// Canonical names are lowercase with spaces trimmed. "H" and "Hashes" become "hash", and single
// prefixes such as "E" or "k" gain their h. A refusal quotes the value exactly as passed, keeping
// case and spaces, and shows a non-text value unquoted, as None or 5.
TEST(NormalizeUnit, CanonicalisesAliasesAndShowsRefusedValueAsPassed) {
  const std::vector<std::pair<Value, const char*>> good{
      {" TH ", "th"}, {"H", "hash"}, {"Hashes", "hash"}, {"E", "eh"}, {"k", "kh"}, {"GH", "gh"}, {"ph", "ph"},
  };
  for (const auto& [value, unit] : good) EXPECT_EQ(units::normalize_unit(value), unit);

  const std::vector<std::pair<Value, const char*>> bad{
      {"th/s", "unsupported hash unit: 'th/s'"}, {"Zh", "unsupported hash unit: 'Zh'"},
      {" Zh ", "unsupported hash unit: ' Zh '"}, {Value(), "unsupported hash unit: None"},
      {Value(5), "unsupported hash unit: 5"},
  };
  for (const auto& [value, message] : bad) {
    // The init-capture gives the lambda a plain reference to the structured binding.
    EXPECT_EQ(unit_error([&value = value] { units::normalize_unit(value); }), message);
  }
  // Only the ASCII spelling counts: full-width "TH" is not a unit.
  EXPECT_EQ(unit_error([] { units::normalize_unit("\xef\xbc\xb4\xef\xbc\xa8"); }).rfind("unsupported hash unit: ", 0),
            0u);
}

// hash_factor accepts the same aliases as normalize_unit ("T" reads as th) and returns exact
// powers of ten in hashes: eh is 1E18 and "hash" is 1.
TEST(HashFactor, ExactPowersOfTen) {
  EXPECT_TRUE(units::hash_factor("T") == dec("1000000000000"));
  EXPECT_TRUE(units::hash_factor("eh") == dec("1E18"));
  EXPECT_TRUE(units::hash_factor("hash") == dec("1"));
  EXPECT_EQ(unit_error([] { units::hash_factor("zh"); }), "unsupported hash unit: 'zh'");
}

// decimal_amount keeps the written exponent, so "1.50" stays "1.50". Decimals and long integer
// text pass through without rounding. Negatives, NaN or Infinity text, booleans, null,
// underscores, non-ASCII digits and arrays all raise the same sentence.
TEST(DecimalAmount, KeepsExponentAndRefusesNonAmounts) {
  EXPECT_EQ(units::decimal_amount("1.50").to_string(), "1.50");
  EXPECT_EQ(units::decimal_amount(0).to_string(), "0");
  EXPECT_EQ(units::decimal_amount(0.1).to_string(), "0.1");  // shortest text, not the binary value
  // A small double prints in plain positional form, not as 1E-5.
  EXPECT_EQ(units::decimal_amount(1e-05).to_string(), "0.00001");
  EXPECT_EQ(units::decimal_amount(Value(dec("2.50"))).to_string(), "2.50");
  EXPECT_EQ(units::decimal_amount(Value::integer_text("123456789012345678901234567890")).to_string(),
            "123456789012345678901234567890");

  const std::vector<Value> bad{-1, "NaN", "abc", Value(), "Infinity", true, -0.5, "1_000",
                               // Arabic-Indic digit one: digits are ASCII only.
                               "\xd9\xa1", Value(core::json::Array{})};
  for (const auto& v : bad) {
    EXPECT_EQ(unit_error([&] { units::decimal_amount(v); }), "amount must be a finite non-negative decimal")
        << core::json::text_form(v);
  }
}

// An entry under exact_rates wins over the plain rate for the same currency, so BTC reads
// 0.50000001 rather than 0.5. Without one, the plain rate is used whether it is a number or text.
// A missing currency reads as zero instead of refusing.
TEST(ConversionDecimal, PrefersExactRates) {
  const core::json::Object rates{
      {"BTC", 0.5},
      {"LTC", "2"},
      {"exact_rates", Value(core::json::Object{{"BTC", "0.50000001"}})},
  };
  EXPECT_EQ(units::conversion_decimal(rates, "BTC").to_string(), "0.50000001");
  EXPECT_EQ(units::conversion_decimal(rates, "LTC").to_string(), "2");
  EXPECT_TRUE(units::conversion_decimal(rates, "ETH").is_zero());
}

TEST(NativeRate, ParsesAndConvertsExactly) {
  // parse lowercases the unit, uppercases the currency and defaults the period to "day".
  // per_ph_day scales from TH by 1000, so 0.001 per TH is exactly 1 per PH per day.
  const auto rate = units::NativeRate::parse(0.001, "TH", "btc");
  EXPECT_EQ(rate.unit, "th");
  EXPECT_EQ(rate.currency, "BTC");
  EXPECT_EQ(rate.period, "day");
  EXPECT_TRUE(rate.per_ph_day() == dec("1"));

  // 1 per TH per day for 500 GH over 12 hours.
  const auto per_th = units::NativeRate::parse(1, "th", "BTC");
  // Traced: 1 per TH per day × 0.5 TH (500 GH) × 12/24 of a day = 0.25.
  EXPECT_TRUE(per_th.total(500, "gh", 12) == dec("0.25"));
  EXPECT_TRUE(per_th.total(1, "th") == dec("1"));  // 24 hours by default

  // A currency prefix in the unit is accepted.
  EXPECT_EQ(units::NativeRate::parse("2", "BTC/GH", "LTC").unit, "gh");

  // The amount is written as Decimal text, here "1E-8" rather than "0.00000001", and the compact
  // output keeps the order amount, unit, currency, period.
  const core::json::Object dict = units::NativeRate::parse("0.00000001", "mh", "ltc").to_dict();
  EXPECT_EQ(core::json::write_compact(Value(dict)), R"({"amount":"1E-8","unit":"mh","currency":"LTC","period":"day"})");

  // Currency, period and amount are each checked, each with its own sentence.
  EXPECT_EQ(unit_error([] { units::NativeRate::parse(1, "th", "usd"); }), "unsupported settlement currency");
  EXPECT_EQ(unit_error([] { units::NativeRate::parse(1, "th", "btc", "week"); }),
            "only daily provider rates are supported");
  EXPECT_EQ(unit_error([] { units::NativeRate::parse(-1, "th", "btc"); }),
            "amount must be a finite non-negative decimal");
}

// Traced: 3 PH × 0.333…3 per PH per day for 24 hours is 36 nines after the point; a 28-digit
// context would round this away. native_price_from_per_ph divides by the PH factor, so 1 per PH is
// 0.001 per TH and 2.5 per PH is 2500 per EH.
TEST(NativeRate, SixtyDigitArithmeticStaysExact) {
  // 1/3 of a rate per hash: 60 significant digits survive, 28 would not.
  const auto rate = units::NativeRate::parse("0.333333333333333333333333333333333333", "ph", "BTC");
  const Decimal total = rate.total(3, "ph", 24);
  EXPECT_TRUE(total == dec("0.999999999999999999999999999999999999")) << total.to_string();
  EXPECT_TRUE(units::native_price_from_per_ph("1", "th") == dec("0.001"));
  EXPECT_TRUE(units::native_price_from_per_ph("2.5", "eh") == dec("2500"));
}

// Both sides are read as numbers before comparing, so 1.0 equals 1 and "1.500" equals 1.5. A
// difference at the eighth decimal place is not absorbed.
TEST(CapacityEqual, ComparesNumerically) {
  EXPECT_TRUE(units::capacity_equal(1.0, 1));
  EXPECT_TRUE(units::capacity_equal("1.500", 1.5));
  EXPECT_FALSE(units::capacity_equal("1.5", "1.50000001"));
}

// finite_float reads numbers, Decimals and numeric text with spaces, sign and exponent. It returns
// nullopt for non-finite results, hex, underscores, empty text, a lone dot, booleans, null and
// integers beyond double range. A second argument is returned in place of nullopt.
TEST(FiniteFloat, ReadsNumbersAndNumericTextOnly) {
  struct Case {
    Value value;
    std::optional<double> expected;
  };
  const std::vector<Case> cases{
      {1.5, 1.5},
      {Value(7), 7.0},
      {"100.00", 100.0},
      {" 2e3 ", 2000.0},
      {"+.5", 0.5},
      {"-1E-2", -0.01},
      {Value(dec("0.25")), 0.25},
      {"1e-400", 0.0},  // underflow reads as zero, as float() does
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {true, std::nullopt},
      {Value(), std::nullopt},
      {Value::integer_text("1" + std::string(400, '0')), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units::finite_float(c.value), c.expected) << core::json::text_form(c.value);
  }
  EXPECT_EQ(units::finite_float("abc", -1.0), -1.0);
}

// Results are doubles compared exactly. Traced: 0.0000001 per MH × 1E9 MH per PH = 100 per PH per
// day. The total for (1, 24, 1) equals reconcile_hour_total's expected_hour_btc for the same first
// two arguments.
TEST(Conversions, PriceAndHashrate) {
  EXPECT_EQ(units::price_to_btc_per_ph_day(0.001, "TH"), 1.0);
  EXPECT_EQ(units::price_from_btc_per_ph_day(1.0, "th"), 0.001);
  EXPECT_EQ(units::price_to_btc_per_ph_day("0.0000001", "mh"), 100.0);
  EXPECT_EQ(units::hashrate_to_th(500, "gh"), 0.5);
  EXPECT_EQ(units::th_to_hashrate(2, "ph"), 0.002);
  EXPECT_EQ(units::total_btc_for_hours(1.0, 24.0, 1.0), 0.001);

  // The unit is checked before the amount.
  EXPECT_EQ(unit_error([] { units::price_to_btc_per_ph_day("abc", "zh"); }), "unsupported hash unit: 'zh'");
  // Each bad value gets a sentence naming the quantity, price or hashrate, unlike decimal_amount's
  // shared sentence.
  for (const Value& bad : {Value(-1), Value("abc"), Value("NaN"), Value()}) {
    EXPECT_EQ(unit_error([&] { units::price_to_btc_per_ph_day(bad, "th"); }),
              "price must be a finite non-negative number");
    EXPECT_EQ(unit_error([&] { units::price_from_btc_per_ph_day(bad, "th"); }),
              "price must be a finite non-negative number");
    EXPECT_EQ(unit_error([&] { units::hashrate_to_th(bad, "th"); }), "hashrate must be a finite non-negative number");
    EXPECT_EQ(unit_error([&] { units::th_to_hashrate(bad, "th"); }), "hashrate must be a finite non-negative number");
  }
}

// The second case is the first divided by 100 × 3: 2.4 / 300 = 0.008. A zero or negative value in
// any position gives the positivity sentence. Text that cannot be read gives decimal_amount's
// sentence, so reading comes before the positivity check.
TEST(VisibilityFloor, ExactDecimalResult) {
  // A floating-point evaluation of this gives 2.4000000000000004.
  EXPECT_EQ(units::visibility_floor_btc_per_ph_day(0.0001, 1, 1), 2.4);
  EXPECT_EQ(units::visibility_floor_btc_per_ph_day(0.0001, 100, 3), 0.008);
  for (const auto& args : std::vector<std::vector<Value>>{{0, 1, 1}, {0.0001, 0, 1}, {0.0001, 1, 0}, {-1, 1, 1}}) {
    EXPECT_EQ(unit_error([&] { units::visibility_floor_btc_per_ph_day(args[0], args[1], args[2]); }),
              "visibility-floor inputs must be positive");
  }
  EXPECT_EQ(unit_error([] { units::visibility_floor_btc_per_ph_day("abc", 1, 1); }),
            "amount must be a finite non-negative decimal");
}

// The cases invert visibility_floor_btc_per_ph_day: a floor of 0.008 for (0.0001, 100, 3) gives
// back 3 hours. At 0.007 the exact need is about 3.43 hours, rounded up to 4 in whole-hour steps
// or 3.5 in half-hour steps. A zero charge needs 0 hours.
TEST(MinimumHours, RoundsUpToWholeIncrements) {
  struct Case {
    Value charge, rate, price, increment;
    double hours;
  };
  const std::vector<Case> cases{
      // A floating-point evaluation gives 301.0 here.
      {0.0001, 1, 0.008, 1.0, 300.0}, {0.0001, 100, 0.008, 1.0, 3.0}, {0.0001, 100, 0.007, 1.0, 4.0},
      {0.0001, 100, 0.007, 0.5, 3.5}, {0, 100, 0.007, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units::minimum_hours_for_price(c.charge, c.rate, c.price, c.increment), c.hours)
        << core::json::text_form(c.price) << " / " << core::json::text_form(c.increment);
  }
  // Without an increment the result matches the whole-hour case, so the default step is one hour.
  EXPECT_EQ(units::minimum_hours_for_price(0.0001, 1, 0.008), 300.0);

  EXPECT_EQ(unit_error([] { units::minimum_hours_for_price(0.0001, 1, 0); }), "price must be positive");
  EXPECT_EQ(unit_error([] { units::minimum_hours_for_price(0.0001, 1, -0.5); }), "price must be positive");
  // A zero hash rate or increment is an arithmetic failure, not a unit refusal.
  EXPECT_THROW(units::minimum_hours_for_price(0.0001, 0, 0.008), core::DecimalError);
  EXPECT_THROW(units::minimum_hours_for_price(0.0001, 1, 0.008, 0), core::DecimalError);
}

// Traced: 0.00102 against an expected 0.001 is a 2% relative error, accepted at the default
// tolerance. 4% is refused unless the tolerance is raised to 0.05, so the default lies between
// these. A returned value that cannot be read leaves both optionals empty. A zero expectation has
// no relative error and matches only a zero return.
TEST(ReconcileHourTotal, ToleranceAndUnreadableAnswers) {
  const auto ok = units::reconcile_hour_total(1.0, 24.0, 0.00102);
  EXPECT_EQ(ok.expected_hour_btc, 0.001);
  EXPECT_EQ(ok.returned_hour_btc, 0.00102);
  ASSERT_TRUE(ok.relative_error.has_value());
  EXPECT_NEAR(*ok.relative_error, 0.02, 1e-9);
  EXPECT_TRUE(ok.consistent);

  EXPECT_FALSE(units::reconcile_hour_total(1.0, 24.0, 0.00104).consistent);
  EXPECT_TRUE(units::reconcile_hour_total(1.0, 24.0, "0.00104", 0.05).consistent);

  for (const Value& bad : {Value("abc"), Value(-0.001), Value()}) {
    const auto r = units::reconcile_hour_total(1.0, 24.0, bad);
    EXPECT_EQ(r.expected_hour_btc, 0.001);
    EXPECT_FALSE(r.returned_hour_btc.has_value());
    EXPECT_FALSE(r.relative_error.has_value());
    EXPECT_FALSE(r.consistent);
  }

  const auto zero_ok = units::reconcile_hour_total(0, 24.0, 0);
  EXPECT_TRUE(zero_ok.consistent);
  EXPECT_FALSE(zero_ok.relative_error.has_value());
  const auto zero_bad = units::reconcile_hour_total(0, 24.0, 0.0001);
  EXPECT_FALSE(zero_bad.consistent);
  EXPECT_EQ(zero_bad.returned_hour_btc, 0.0001);
}

}  // namespace
