// Expected values are what Python's decimal module gives for the same input
// (default context: Emax 999999, Emin -999999).
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using core::CONTEXT28;
using core::CONTEXT60;
using core::Decimal;
using core::DecimalContext;
using core::DecimalDivisionByZero;
using core::DecimalError;
using core::DecimalInvalidOperation;
using core::DecimalLimits;
using core::Rounding;

// Parses with the default limits and throws on bad text, so a table entry that fails to parse
// fails the whole test.
Decimal D(const char* s) { return Decimal::parse(s); }

// str is the to_string form, fixed the to_fixed_string form or nullptr to skip it, exponent the
// stored exponent.
struct ParseCase {
  const char* text;
  const char* str;
  const char* fixed;
  std::int64_t exponent;
};

// to_string switches to exponential form when the exponent is positive or the adjusted exponent
// (exponent plus digits minus one) is below -6: "0.0000001" has adjusted exponent -7 and prints
// "1E-7", "0.000001" has -6 and stays plain. Parsing keeps the written exponent, so "123.456E+2"
// is coefficient 123456 with exponent -3 + 2 = -1.
TEST(DecimalParse, KeepsExponentAndPrintsLikePython) {
  // Leading zeros are dropped but trailing ones kept, whitespace around the number is trimmed,
  // including the non-ASCII spaces below, and infinities and NaN parse case-insensitively with
  // exponent 0.
  const ParseCase cases[] = {
      {"1.50", "1.50", "1.50", -2},
      {"0.00000001", "1E-8", "0.00000001", -8},
      {"0.0000001", "1E-7", "0.0000001", -7},
      {"0.000001", "0.000001", "0.000001", -6},
      {"1E+1", "1E+1", "10", 1},
      {"1e1", "1E+1", "10", 1},
      {"100", "100", "100", 0},
      {"-0", "-0", "-0", 0},
      {"-0.0", "-0.0", "-0.0", -1},
      {"0E-12", "0E-12", "0.000000000000", -12},
      {"0.000000000000", "0E-12", "0.000000000000", -12},
      {"+.5", "0.5", "0.5", -1},
      {"5.", "5", "5", 0},
      {"123.456E+2", "12345.6", "12345.6", -1},
      {"1.23E-5", "0.0000123", "0.0000123", -7},
      {"  2.50  ", "2.50", "2.50", -2},
      {"-1.2e-7", "-1.2E-7", "-0.00000012", -8},
      {"1E-999999", "1E-999999", nullptr, -999999},
      {"12345678901234567890123456789012345", "12345678901234567890123456789012345",
       "12345678901234567890123456789012345", 0},
      {"0001.0", "1.0", "1.0", -1},
      {"-00.000", "-0.000", "-0.000", -3},
      {"1e+0", "1", "1", 0},
      {"0e5", "0E+5", "0", 5},
      {"0.0e-7", "0E-8", "0.00000000", -8},
      {"1234567e-13", "1.234567E-7", "0.0000001234567", -13},
      {"1e0000000000000000000000000003", "1E+3", "1000", 3},
      {"\t7\n", "7", "7", 0},
      {"\xc2\xa0"
       "9\xe3\x80\x80",
       "9", "9", 0},  // NBSP and ideographic space
      {"Infinity", "Infinity", "Infinity", 0},
      {"-inf", "-Infinity", "-Infinity", 0},
      {"nan", "NaN", "NaN", 0},
      {"-NaN", "-NaN", "-NaN", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decimal d = D(c.text);
    EXPECT_EQ(d.to_string(), c.str);
    // A null fixed skips the check; for "1E-999999" the plain text would run to a million digits.
    if (c.fixed) {
      EXPECT_EQ(d.to_fixed_string(), c.fixed);
    }
    EXPECT_EQ(d.exponent(), c.exponent);
    // Printing and parsing again must give the same sign, coefficient and exponent, not merely an
    // equal value.
    if (d.is_finite()) {
      const Decimal back = D(d.to_string().c_str());
      EXPECT_TRUE(back.same_representation(d));
    }
  }
}

// Each text is refused by both entry points: parse throws DecimalInvalidOperation and try_parse
// returns an empty optional. Signalling NaN, NaN payloads, non-ASCII digits and an embedded NUL
// are refused, though non-ASCII spaces around a number are accepted.
TEST(DecimalParse, RefusesMalformedText) {
  const std::string cases[] = {
      "",
      " ",
      ".",
      "+",
      "-",
      "e5",
      "1e",
      "1e+",
      "1 .5",
      "1. 5",
      "--1",
      "+-1",
      "1e+-3",
      "0x10",
      "1_000",
      "1,5",
      "sNaN",
      "NaN1",
      "infinit",
      "Infinityy",
      "1.2.3",
      "\xd9\xa1",  // Arabic-Indic digit one
      std::string("1\0", 2),
      "\xef\xbc\x91",  // full-width digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(Decimal::parse(c), DecimalInvalidOperation);
    EXPECT_FALSE(Decimal::try_parse(c).has_value());
  }
}

TEST(DecimalParse, RefusesTextBeyondLimits) {
  // 4096 digits is the default digit limit; one more digit is refused.
  const std::string max_digits(4096, '7');
  EXPECT_EQ(Decimal::parse(max_digits).digit_count(), 4096u);
  EXPECT_THROW(Decimal::parse(max_digits + "7"), DecimalInvalidOperation);
  EXPECT_THROW(Decimal::parse("0." + max_digits), DecimalInvalidOperation);  // leading zero counts as written
  EXPECT_EQ(Decimal::parse("1E999999").to_string(), "1E+999999");
  // The default exponent limit is 999999 in magnitude, either sign, however the exponent is
  // written.
  EXPECT_THROW(Decimal::parse("1E1000000"), DecimalInvalidOperation);
  EXPECT_THROW(Decimal::parse("1E-1000000"), DecimalInvalidOperation);
  EXPECT_THROW(Decimal::parse("1E99999999999999999999999999999999"), DecimalInvalidOperation);
  EXPECT_FALSE(Decimal::try_parse("1E1000000").has_value());

  // With five digits and exponent 10, "123.45" (5 digits) and "1E-10" fit, while "123.456" (6
  // digits) and "1E11" do not.
  DecimalLimits tight;
  tight.max_digits = 5;
  tight.max_abs_exponent = 10;
  EXPECT_EQ(Decimal::parse("123.45", tight).to_string(), "123.45");
  EXPECT_FALSE(Decimal::try_parse("123.456", tight).has_value());
  EXPECT_EQ(Decimal::parse("1E-10", tight).to_string(), "1E-10");
  EXPECT_FALSE(Decimal::try_parse("1E11", tight).has_value());
}

enum class Op { add, sub, mul, div };
struct ArithCase {
  Op op;
  const char* a;
  const char* b;
  int precision;
  Rounding rounding;
  const char* expected;
};

// Builds a context from the case's precision and rounding; the final return is not reached for any
// of the four values of Op.
Decimal apply(const ArithCase& c) {
  const DecimalContext ctx{c.precision, c.rounding};
  const Decimal a = D(c.a), b = D(c.b);
  switch (c.op) {
    case Op::add:
      return a.add(b, ctx);
    case Op::sub:
      return a.sub(b, ctx);
    case Op::mul:
      return a.mul(b, ctx);
    case Op::div:
      return a.div(b, ctx);
  }
  return {};
}

// Each result is the exact result rounded to the case's precision with its rounding. For "1E+30" +
// "1" the exact sum has 31 digits; 28 digits leave 1.000...000E+30 under half_even, while ceiling
// raises the last digit to ...001. A zero sum of operands with opposite signs is +0 except under
// floor, so "1.00" + "-1" gives "0.00" or "-0.00".
TEST(DecimalArithmetic, MatchesPythonContextOperations) {
  // An exact quotient takes the exponent nearest the ideal one, dividend exponent minus divisor
  // exponent: "1000" / "0.8" has ideal 0 - (-1) = 1, and 1250 written with exponent 1 is 125E+1,
  // printed "1.25E+3"; "1.00" / "4" gives "0.25".
  const ArithCase cases[] = {
      {Op::add, "1.50", "2.5", 28, Rounding::half_even, "4.00"},
      {Op::add, "1E+2", "1", 28, Rounding::half_even, "101"},
      {Op::add, "0.1", "0.2", 28, Rounding::half_even, "0.3"},
      {Op::add, "1E+30", "1", 28, Rounding::half_even, "1.000000000000000000000000000E+30"},
      {Op::add, "1E+30", "1", 28, Rounding::ceiling, "1.000000000000000000000000001E+30"},
      {Op::add, "1E+30", "-1", 28, Rounding::half_even, "1.000000000000000000000000000E+30"},
      {Op::add, "1E+30", "-1", 28, Rounding::floor, "9.999999999999999999999999999E+29"},
      {Op::add, "1E+999999", "1E-999999", 28, Rounding::half_even, "1.000000000000000000000000000E+999999"},
      {Op::add, "1E+999999", "1E-999999", 28, Rounding::up, "1.000000000000000000000000001E+999999"},
      {Op::add, "1.00", "-1", 28, Rounding::half_even, "0.00"},
      {Op::add, "1.00", "-1", 28, Rounding::floor, "-0.00"},
      {Op::add, "-0", "0", 28, Rounding::half_even, "0"},
      {Op::add, "-0", "-0.00", 28, Rounding::half_even, "-0.00"},
      {Op::add, "0E-5", "1E+40", 28, Rounding::half_even, "1.000000000000000000000000000E+40"},
      {Op::add, "0E+5", "1.5", 28, Rounding::half_even, "1.5"},
      {Op::add, "0", "12345678901234567890123456789.5", 28, Rounding::half_even, "1.234567890123456789012345679E+28"},
      {Op::add, "9999999999999999999999999999", "1", 28, Rounding::half_even, "1.000000000000000000000000000E+28"},
      {Op::add, "-9999999999999999999999999999", "-0.5", 28, Rounding::half_even, "-1.000000000000000000000000000E+28"},
      {Op::add, "1", "-0.00000000000000000000000000000000001", 28, Rounding::half_even,
       "1.000000000000000000000000000"},
      {Op::add, "1", "-0.00000000000000000000000000000000001", 28, Rounding::down, "0.9999999999999999999999999999"},
      {Op::add, "Infinity", "1", 28, Rounding::half_even, "Infinity"},
      {Op::add, "NaN", "1", 28, Rounding::half_even, "NaN"},
      {Op::sub, "1.50", "1.5", 28, Rounding::half_even, "0.00"},
      {Op::sub, "0", "0", 28, Rounding::floor, "-0"},
      {Op::sub, "1", "1", 28, Rounding::floor, "-0"},
      {Op::sub, "-2.5", "-1E-40", 28, Rounding::half_up, "-2.500000000000000000000000000"},
      {Op::sub, "1", "Infinity", 28, Rounding::half_even, "-Infinity"},
      {Op::mul, "1.50", "2", 28, Rounding::half_even, "3.00"},
      {Op::mul, "0.001", "1E+15", 60, Rounding::half_even, "1E+12"},
      {Op::mul, "-0", "5", 28, Rounding::half_even, "-0"},
      {Op::mul, "0E-3", "1E+2", 28, Rounding::half_even, "0.0"},
      {Op::mul, "123456789012345", "123456789012345", 28, Rounding::half_even, "1.524157875323866912056239902E+28"},
      {Op::mul, "123456789012345", "123456789012345", 28, Rounding::floor, "1.524157875323866912056239902E+28"},
      {Op::mul, "-123456789012345", "123456789012345", 28, Rounding::floor, "-1.524157875323866912056239903E+28"},
      {Op::mul, "-123456789012345", "123456789012345", 28, Rounding::ceiling, "-1.524157875323866912056239902E+28"},
      {Op::mul, "2.5", "0.5", 1, Rounding::half_even, "1"},
      {Op::mul, "3.5", "1", 1, Rounding::half_even, "4"},
      {Op::mul, "2.5", "1", 1, Rounding::half_up, "3"},
      {Op::mul, "1E-999999", "1E-10", 28, Rounding::half_even, "1E-1000009"},
      {Op::mul, "1.5E-999999", "1E-27", 28, Rounding::half_even, "2E-1000026"},
      {Op::mul, "1E-999999", "1E-999999", 28, Rounding::half_even, "0E-1000026"},
      {Op::mul, "1E-999999", "1E-999999", 28, Rounding::ceiling, "1E-1000026"},
      {Op::mul, "-Infinity", "2", 28, Rounding::half_even, "-Infinity"},
      {Op::div, "1", "3", 28, Rounding::half_even, "0.3333333333333333333333333333"},
      {Op::div, "2", "3", 28, Rounding::half_even, "0.6666666666666666666666666667"},
      {Op::div, "2", "3", 28, Rounding::down, "0.6666666666666666666666666666"},
      {Op::div, "-2", "3", 28, Rounding::ceiling, "-0.6666666666666666666666666666"},
      {Op::div, "1", "3", 60, Rounding::half_even, "0.333333333333333333333333333333333333333333333333333333333333"},
      {Op::div, "9.24", "4607500", 28, Rounding::half_even, "0.000002005425935973955507325013565"},
      {Op::div, "1.00", "4", 28, Rounding::half_even, "0.25"},
      {Op::div, "100", "4", 28, Rounding::half_even, "25"},
      {Op::div, "1E+3", "1E+1", 28, Rounding::half_even, "1E+2"},
      {Op::div, "1000", "0.8", 28, Rounding::half_even, "1.25E+3"},
      {Op::div, "0.0024", "0.000008", 28, Rounding::half_even, "3E+2"},
      {Op::div, "0.00", "5", 28, Rounding::half_even, "0.00"},
      {Op::div, "-0", "5.0", 28, Rounding::half_even, "-0E+1"},
      {Op::div, "0", "-5E+3", 28, Rounding::half_even, "-0.000"},
      {Op::div, "1", "1E+30", 28, Rounding::half_even, "1E-30"},
      {Op::div, "123456789", "1E-5", 28, Rounding::half_even, "1.23456789E+13"},
      {Op::div, "12345678901234567890123456789012", "1", 28, Rounding::half_even, "1.234567890123456789012345679E+31"},
      {Op::div, "5", "2", 1, Rounding::half_even, "2"},
      {Op::div, "7", "2", 1, Rounding::half_even, "4"},
      {Op::div, "1", "Infinity", 28, Rounding::half_even, "0E-1000026"},
      {Op::div, "-Infinity", "3", 28, Rounding::half_even, "-Infinity"},
      {Op::div, "0.0001", "24", 28, Rounding::half_even, "0.000004166666666666666666666666667"},
      {Op::div, "1", "7", 60, Rounding::ceiling, "0.142857142857142857142857142857142857142857142857142857142858"},
      // Around the 128-bit boundaries of the small-number paths.
      {Op::div, "1", "123456789", 28, Rounding::half_even, "8.100000073710000670761006104E-9"},
      {Op::div, "1", "1234567890", 28, Rounding::half_even, "8.100000073710000670761006104E-10"},
      {Op::div, "98765432109876543210", "123456789", 28, Rounding::half_even, "800000007370.0000670680006103"},
      {Op::div, "340282366920938463463374607431768211455", "7", 28, Rounding::half_even,
       "4.861176670299120906619637249E+37"},
      {Op::div, "1E-5", "999999999", 28, Rounding::half_even, "1.000000001000000001000000001E-14"},
      {Op::mul, "18446744073709551615", "18446744073709551615", 28, Rounding::up, "3.402823669209384634264811193E+38"},
      {Op::mul, "340282366920938463463374607431768211455", "1", 28, Rounding::up, "3.402823669209384634633746075E+38"},
  };
  // Results below the smallest exponent, -999999 - 28 + 1 = -1000026 at 28 digits, are clamped
  // there: 1E-999999 squared becomes 0E-1000026 under half_even and 1E-1000026 under ceiling, and
  // 1 / Infinity gives 0E-1000026.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " op" + std::to_string(static_cast<int>(c.op)) + " " + c.b + " prec " +
                 std::to_string(c.precision));
    // Comparing printed text checks the exponent and the sign of zero as well as the value.
    EXPECT_EQ(apply(c).to_string(), c.expected);
  }
}

// A nonzero number over zero of either sign signals division by zero; 0 / 0 and the infinite forms
// with no defined value signal invalid operation.
TEST(DecimalArithmetic, SignalsDivisionByZeroInvalidOperationAndOverflow) {
  EXPECT_THROW(D("1").div(D("0"), CONTEXT28), DecimalDivisionByZero);
  EXPECT_THROW(D("-1.5").div(D("-0.00"), CONTEXT28), DecimalDivisionByZero);
  EXPECT_THROW(D("0").div(D("0"), CONTEXT28), DecimalInvalidOperation);
  EXPECT_THROW(D("Infinity").sub(D("Infinity"), CONTEXT28), DecimalInvalidOperation);
  EXPECT_THROW(D("-Infinity").add(D("Infinity"), CONTEXT28), DecimalInvalidOperation);
  EXPECT_THROW(D("Infinity").mul(D("0"), CONTEXT28), DecimalInvalidOperation);
  EXPECT_THROW(D("Infinity").div(D("-Infinity"), CONTEXT28), DecimalInvalidOperation);
  // Overflow is its own decimal error, neither of the two kinds above.
  try {
    // 9E+999999 * 10 is 9E+1000000, past the largest exponent. The specific handlers come before
    // DecimalError because a base-class handler listed first would catch both kinds and hide which
    // one was thrown.
    D("9E+999999").mul(D("10"), CONTEXT28);
    FAIL() << "no overflow";
  } catch (const DecimalInvalidOperation&) {
    FAIL() << "overflow reported as invalid operation";
  } catch (const DecimalDivisionByZero&) {
    FAIL() << "overflow reported as division by zero";
  } catch (const DecimalError&) {
  }
  // Thirty nines rounded to 28 digits carry into 1.000...0E+1000000, past the largest exponent, so
  // even adding zero overflows.
  EXPECT_THROW(D("9.99999999999999999999999999999E+999999").add(D("0"), CONTEXT28), DecimalError);
  // The decimal kinds are not value errors.
  EXPECT_FALSE((std::is_base_of_v<core::ValueError, DecimalError>));
}

struct QuantizeCase {
  const char* value;
  const char* exp;
  Rounding rounding;
  int precision;
  const char* expected;  // nullptr: invalid operation
};

// quantize gives the value the exponent of e, rounding with the case's rounding rather than the
// context's, and signals invalid operation when the coefficient would need more than precision
// digits. "9999999999999999" at 1E-12 needs 16 + 12 = 28 digits and fits; "1E16" needs 29; the
// ceiling of the 29-digit value below it carries to 17 integer digits and also fails.
TEST(DecimalQuantize, MatchesPythonIncludingInvalidOperation) {
  // At precision 60, 1 to 1E-59 needs 60 digits and fits while 1E-60 needs 61. Target exponents
  // below -1000026 or above 999999 are refused, "1E+999999" at exponent 0 would need a million
  // digits, and infinities and NaN are refused as value or exponent.
  const QuantizeCase cases[] = {
      {"0.000002005425935973955507325013565", "1E-12", Rounding::ceiling, 28, "0.000002005426"},
      {"0.000002005425935973955507325013565", "1E-12", Rounding::floor, 28, "0.000002005425"},
      {"1.0000000000005", "1E-12", Rounding::ceiling, 28, "1.000000000001"},
      {"1.0000000000005", "1E-12", Rounding::floor, 28, "1.000000000000"},
      {"1.0000000000005", "1E-12", Rounding::half_even, 28, "1.000000000000"},
      {"1.0000000000015", "1E-12", Rounding::half_even, 28, "1.000000000002"},
      {"0.0000000000001", "1E-12", Rounding::ceiling, 28, "1E-12"},
      {"0.0000000000001", "1E-12", Rounding::floor, 28, "0E-12"},
      {"-0.0000000000001", "1E-12", Rounding::ceiling, 28, "-0E-12"},
      {"-0.0000000000001", "1E-12", Rounding::floor, 28, "-1E-12"},
      {"5", "1E-12", Rounding::ceiling, 28, "5.000000000000"},
      {"9999999999999999", "1E-12", Rounding::ceiling, 28, "9999999999999999.000000000000"},
      {"1E16", "1E-12", Rounding::ceiling, 28, nullptr},
      {"9999999999999999.9999999999999", "1E-12", Rounding::ceiling, 28, nullptr},
      {"1.5", "1", Rounding::half_even, 28, "2"},
      {"2.5", "1", Rounding::half_even, 28, "2"},
      {"2.5", "1", Rounding::half_up, 28, "3"},
      {"-2.5", "1", Rounding::half_up, 28, "-3"},
      {"-2.5", "1", Rounding::down, 28, "-2"},
      {"-2.1", "1", Rounding::up, 28, "-3"},
      {"123.456", "1E+1", Rounding::half_even, 28, "1.2E+2"},
      {"0", "1E-3", Rounding::half_even, 28, "0.000"},
      {"-0", "1E+2", Rounding::half_even, 28, "-0E+2"},
      {"1E-999999", "1E-2", Rounding::ceiling, 28, "0.01"},
      {"1E-999999", "1E-2", Rounding::half_even, 28, "0.00"},
      {"1E+999999", "1", Rounding::half_even, 28, nullptr},
      {"1.23", "1E-1000030", Rounding::half_even, 28, nullptr},
      {"1.23", "1E+1000000", Rounding::half_even, 28, nullptr},
      {"1", "1E-59", Rounding::half_even, 60, "1.00000000000000000000000000000000000000000000000000000000000"},
      {"1", "1E-60", Rounding::half_even, 60, nullptr},
      {"Infinity", "1", Rounding::half_even, 28, nullptr},
      {"1", "Infinity", Rounding::half_even, 28, nullptr},
      {"NaN", "1", Rounding::half_even, 28, nullptr},
  };
  // The limits are widened because exponents such as -1000030 and 1000000 would be refused by the
  // default parse limits.
  const DecimalLimits wide{4096, 2000000};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " to " + c.exp);
    const Decimal v = Decimal::parse(c.value, wide);
    const Decimal e = Decimal::parse(c.exp, wide);
    const DecimalContext ctx{c.precision, Rounding::half_even};
    if (c.expected) {
      EXPECT_EQ(v.quantize(e, c.rounding, ctx).to_string(), c.expected);
    } else {
      EXPECT_THROW(v.quantize(e, c.rounding, ctx), DecimalInvalidOperation);
    }
  }
  // quantize_places(n, r) quantizes to exponent -n, so these mirror table rows for 1E-12 and 1.
  EXPECT_EQ(D("0.0000000000001").quantize_places(12, Rounding::ceiling).to_string(), "1E-12");
  EXPECT_EQ(D("2.5").quantize_places(0, Rounding::half_even).to_string(), "2");
  EXPECT_THROW(D("1E16").quantize_places(12, Rounding::ceiling), DecimalInvalidOperation);
}

// normalize rounds to the context's precision and strips trailing zeros into the exponent: "100"
// becomes 1E+2, still "100" as fixed text, and "120" at one digit rounds to 1E+2. "10E+999998"
// becomes 1E+999999, inside the exponent limit.
TEST(DecimalNormalize, StripsZerosAndRoundsToPrecision) {
  struct Case {
    const char* value;
    int precision;
    const char* str;
    const char* fixed;
  };
  const Case cases[] = {
      {"1.50", 28, "1.5", "1.5"},
      {"100", 28, "1E+2", "100"},
      {"10", 28, "1E+1", "10"},
      {"1E+3", 28, "1E+3", "1000"},
      {"0.0001230", 28, "0.000123", "0.000123"},
      {"0E-12", 28, "0", "0"},
      {"-0.000", 28, "-0", "-0"},
      {"12345678901234567890123456789012", 28, "1.234567890123456789012345679E+31", "12345678901234567890123456790000"},
      {"1.00000000000000000000000000000001", 28, "1", "1"},
      {"1000000000000000000000000000000000000000", 28, "1E+39", "1000000000000000000000000000000000000000"},
      {"1E+999999", 28, "1E+999999", nullptr},
      {"10E+999998", 28, "1E+999999", nullptr},
      {"120", 1, "1E+2", "100"},
      {"-5.000", 28, "-5", "-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Decimal n = D(c.value).normalize(DecimalContext{c.precision, Rounding::half_even});
    EXPECT_EQ(n.to_string(), c.str);
    if (c.fixed) {
      EXPECT_EQ(n.to_fixed_string(), c.fixed);
    }
  }
  EXPECT_TRUE(D("Infinity").normalize().is_infinite());
}

// compare orders by value only, so trailing zeros, exponent spelling and the sign of zero do not
// matter; each case is checked both ways and against ==.
TEST(DecimalCompare, IsExactAndCheapOnHugeExponents) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1", "1.000", 0},
      {"1E999999", "1", 1},
      {"1", "1E999999", -1},
      {"-1E999999", "1", -1},
      {"1E-999999", "0", 1},
      {"1E-999999", "1E999999", -1},
      {"-0", "0", 0},
      {"0E5", "-0E-5", 0},
      {"1.01", "1.1", -1},
      {"-1.01", "-1.1", 1},
      {"2.5", "25E-1", 0},
      {"123456789012345678901234567890", "123456789012345678901234567891E-0", -1},
      {"Infinity", "1E999999", 1},
      {"-Infinity", "-1E999999", -1},
      {"Infinity", "Infinity", 0},
      {"0.30", "3E-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(D(c.a).compare(D(c.b)), c.expected);
    EXPECT_EQ(D(c.b).compare(D(c.a)), -c.expected);
    EXPECT_EQ(D(c.a) == D(c.b), c.expected == 0);
  }
  // NaN makes compare and < throw, while == and != return false and true without throwing.
  EXPECT_THROW(D("NaN").compare(D("1")), DecimalInvalidOperation);
  EXPECT_THROW((void)(D("1") < D("NaN")), DecimalInvalidOperation);
  EXPECT_FALSE(D("NaN") == D("NaN"));
  EXPECT_TRUE(D("NaN") != D("NaN"));

  // same_representation compares sign, coefficient and exponent, so equal values written
  // differently differ; NaN parsed in either case matches.
  EXPECT_TRUE(D("1.50").same_representation(D("1.50")));
  EXPECT_FALSE(D("1.50").same_representation(D("1.5")));
  EXPECT_FALSE(D("-0").same_representation(D("0")));
  EXPECT_TRUE(D("NaN").same_representation(D("nan")));
  EXPECT_FALSE(D("Infinity").same_representation(D("-Infinity")));

  const Decimal a = D("1.0"), b = D("1.00"), c = D("2");
  // min and max return references, so the address shows which argument came back; on a tie it is
  // the first.
  EXPECT_EQ(&Decimal::min(a, b), &a);  // ties keep the first, as Python's min
  EXPECT_EQ(&Decimal::max(a, b), &a);
  EXPECT_EQ(&Decimal::min(c, a), &a);
  EXPECT_EQ(&Decimal::max(a, c), &c);
}

// Conversion takes the shortest decimal text that reads back as the same double, printed like
// Python: whole doubles below 1e16 keep one fractional zero, so 100.0 prints "100.0", while 1e16
// prints "1E+16".
TEST(DecimalConvert, FromDoubleUsesShortestRepr) {
  struct Case {
    double value;
    const char* str;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e16, "1E+16"},
      {1e-05, "0.00001"},
      {0.0001, "0.0001"},
      {0.0001234, "0.0001234"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {5e-324, "5E-324"},
      {123456789.123, "123456789.123"},
      {1e15, "1000000000000000.0"},
      {1.2345678901234568e+17, "1.2345678901234568E+17"},
      {-1.5e-07, "-1.5E-7"},
      {101.7, "101.7"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e22, "1E+22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.str);
    const Decimal d = Decimal::from_double(c.value);
    EXPECT_EQ(d.to_string(), c.str);
    // signbit checks that -0.0 keeps its sign through the round trip.
    EXPECT_EQ(std::signbit(d.to_double()), std::signbit(c.value));
    EXPECT_EQ(d.to_double(), c.value);
  }
  EXPECT_TRUE(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()).is_nan());
  EXPECT_EQ(Decimal::from_double(-HUGE_VAL).to_string(), "-Infinity");
}

// to_double rounds to the nearest double: past the largest finite value it becomes infinity, below
// half the smallest subnormal it becomes zero of the same sign, and "1.7976931348623158E+308"
// still rounds down to the largest finite double.
TEST(DecimalConvert, ToDoubleIsCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"1E+400", HUGE_VAL},
      {"-1E+400", -HUGE_VAL},
      {"1E-400", 0.0},
      {"2.5E-324", 5e-324},
      {"2.4703282292062328E-324", 5e-324},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"1.7976931348623157E+308", 1.7976931348623157e308},
      {"1.7976931348623158E+308", 1.7976931348623157e308},
      {"1.7976931348623159E+308", HUGE_VAL},
      {"123456789012345678901234567890E-30", 0.12345678901234568},
      {"3.0000000000000000000000000001", 3.0},
      {"300.000", 300.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(D(c.text).to_double(), c.expected);
  }
  // A negative value too small for a double keeps its sign as -0.0.
  EXPECT_TRUE(std::signbit(D("-1E-400").to_double()));
  EXPECT_TRUE(std::signbit(D("-0").to_double()));
  EXPECT_TRUE(std::isnan(D("NaN").to_double()));
}

// to_integral rounds away the fraction with the given rounding, leaves a positive exponent as it
// is ("1E+2"), and keeps the sign of a zero result ("-0.5" under half_even gives "-0").
TEST(DecimalConvert, IntegralValuesAndParts) {
  struct Case {
    const char* value;
    Rounding rounding;
    const char* integral;
  };
  const Case cases[] = {
      {"2.5", Rounding::half_even, "2"},  {"3.5", Rounding::half_even, "4"},   {"2.1", Rounding::ceiling, "3"},
      {"-2.1", Rounding::ceiling, "-2"},  {"-2.1", Rounding::floor, "-3"},     {"1E+2", Rounding::half_even, "1E+2"},
      {"0.0001", Rounding::ceiling, "1"}, {"-0.5", Rounding::half_even, "-0"}, {"300.000", Rounding::ceiling, "300"},
      {"1E-999999", Rounding::up, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(D(c.value).to_integral(c.rounding).to_string(), c.integral);
  }

  // is_integral holds for a finite value with no nonzero fractional digits, whatever its exponent.
  EXPECT_TRUE(D("1.000").is_integral());
  EXPECT_TRUE(D("1E+5").is_integral());
  EXPECT_TRUE(D("0E-9").is_integral());
  EXPECT_FALSE(D("1.001").is_integral());
  EXPECT_FALSE(D("1E-999999").is_integral());
  EXPECT_FALSE(D("Infinity").is_integral());

  // to_int64 returns an empty result when the value is out of range or has a fraction, and accepts
  // both range ends, trailing zeros included.
  EXPECT_EQ(D("1.2E+3").to_int64(), 1200);
  EXPECT_EQ(D("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(D("9223372036854775807.000").to_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(D("9223372036854775808").to_int64());
  EXPECT_FALSE(D("1E+999999").to_int64());
  EXPECT_FALSE(D("1.5").to_int64());
  EXPECT_EQ(D("12345678901234567890.00").to_integer_text(), "12345678901234567890");
  EXPECT_EQ(D("-1E+3").to_integer_text(), "-1000");
  // Integer text has no negative zero.
  EXPECT_EQ(D("-0.0").to_integer_text(), "0");
  EXPECT_THROW(D("1.5").to_integer_text(), DecimalInvalidOperation);

  // For -123.4500 the coefficient is 1234500 with exponent -4; adjusted is exponent + digits - 1 =
  // -4 + 7 - 1 = 2.
  const Decimal p = D("-123.4500");
  EXPECT_EQ(p.coefficient_digits(), "1234500");
  EXPECT_EQ(p.digit_count(), 7u);
  EXPECT_EQ(p.exponent(), -4);
  EXPECT_EQ(p.adjusted(), 2);
  EXPECT_TRUE(p.is_signed());
  EXPECT_EQ(p.abs().to_string(), "123.4500");
  EXPECT_EQ(p.negate().to_string(), "123.4500");
  EXPECT_EQ(D("0").negate().to_string(), "-0");
  // A zero counts as one digit, so 0E+5 has adjusted exponent 5 + 1 - 1 = 5.
  EXPECT_EQ(D("0E+5").adjusted(), 5);
  EXPECT_EQ(D("0.00").coefficient_digits(), "0");
  // Digit counts across the machine-word boundaries.
  for (std::size_t n : {1u, 9u, 10u, 19u, 20u, 38u, 39u, 40u, 77u, 128u, 129u, 300u}) {
    // Each length is tried as all nines and as one followed by zeros, the largest and smallest
    // numbers of that length.
    SCOPED_TRACE(n);
    EXPECT_EQ(Decimal::parse(std::string(n, '9')).digit_count(), n);
    EXPECT_EQ(Decimal::parse("1" + std::string(n - 1, '0')).digit_count(), n);
  }

  // from_parts takes the sign, the coefficient digits and the exponent; from_integer_text drops
  // leading zeros.
  EXPECT_EQ(Decimal::from_parts(true, "150", -2).to_string(), "-1.50");
  EXPECT_EQ(Decimal::from_int(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_integer_text("00012345678901234567890").to_string(), "12345678901234567890");
  EXPECT_EQ(Decimal::from_integer_text("-7").to_string(), "-7");
  // An integer has no negative zero: "-0" stands for 0.
  for (const char* zero : {"-0", "-000", "0"}) {
    EXPECT_EQ(Decimal::from_integer_text(zero).to_string(), "0") << zero;
    EXPECT_EQ(Decimal::from_integer_text(zero).to_fixed_string(), "0") << zero;
  }
  EXPECT_THROW(Decimal::from_integer_text("1.5"), DecimalInvalidOperation);
  EXPECT_THROW(Decimal::from_integer_text("-"), DecimalInvalidOperation);
  EXPECT_THROW(Decimal::from_parts(false, "12a", 0), DecimalInvalidOperation);
  // A default-constructed Decimal is zero.
  EXPECT_EQ(Decimal().to_string(), "0");
}

// Copies hold their own value, so changing b leaves a as it was.
TEST(DecimalValue, CopiesAreIndependentAndMovedFromIsUsable) {
  Decimal a = D("1.50");
  Decimal b = a;
  b = b.add(D("1"), CONTEXT28);
  EXPECT_EQ(a.to_string(), "1.50");
  EXPECT_EQ(b.to_string(), "2.50");
  Decimal c = std::move(a);
  EXPECT_EQ(c.to_string(), "1.50");
  a = c;  // assigning to a moved-from value works
  EXPECT_EQ(a.to_string(), "1.50");
  Decimal d = std::move(c);
  // c was moved from; to_string must still not throw, whatever text it gives.
  EXPECT_NO_THROW((void)c.to_string());
}

// The unit and payload rules lean on these exact results.
TEST(DecimalWorkedExamples, PricingArithmetic) {
  // 9.24 / 4607500 rounded up to 12 decimals.
  EXPECT_EQ(D("9.24").div(D("4607500"), CONTEXT28).quantize_places(12, Rounding::ceiling).to_fixed_string(),
            "0.000002005426");
  // charge 0.0001 BTC for 1 TH at 0.008 BTC/PH/day: exactly 300 hours.
  const Decimal raw =
      D("0.0001").mul(D("24"), CONTEXT28).div(D("0.008").mul(D("1").div(D("1000"), CONTEXT28), CONTEXT28), CONTEXT28);
  // raw is 0.0024 / 0.000008, which is 300 exactly (printed 3E+2); dividing by 1, taking the
  // ceiling and multiplying by 1 leave it at 300, so rounding up adds no hour.
  const Decimal hours = raw.div(D("1"), CONTEXT28).to_integral(Rounding::ceiling).mul(D("1"), CONTEXT28);
  EXPECT_EQ(hours.to_double(), 300.0);
  // A native rate of 0.001 per TH is 1 per PH per day, in 60 digits.
  EXPECT_EQ(D("0.001").mul(D("1E+15"), CONTEXT60).div(D("1E+12"), CONTEXT60), D("1"));
  // Plain text of a normalised value.
  EXPECT_EQ(D("1E+3").normalize().to_fixed_string(), "1000");
  EXPECT_EQ(D("0.000000000000").normalize().to_fixed_string(), "0");
  // Floor at 12 places gives 1.000000000000, which normalizes to 1.
  EXPECT_EQ(D("1.0000000000005").quantize_places(12, Rounding::floor).normalize().to_fixed_string(), "1");
}

}  // namespace
