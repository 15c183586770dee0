/*
 * Exercises the core JSON reader, its writers and its value tree through GoogleTest cases. Texts
 * go into parse with ReadOptions and come back out through write_compact, write_sorted,
 * write_indent2 or write_canonical, and each test compares either the written strings or the
 * JsonError::Reason of a refusal. Small helpers build option sets, capture the reason a parse is
 * refused, and generate inputs such as repeated text, many-record documents, colliding keys and
 * UTF-16/32 byte forms. The storage tests move, swap and copy parts of read trees across documents
 * and threads so that sanitizers can catch reads of freed blocks or leaks. A seeded random
 * generator drives identical edits on a read tree and on its copy.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using core::Decimal;
using core::JsonError;
using namespace core::json;
using Reason = JsonError::Reason;

// Options that read fractional and exponent numbers as Decimal values instead of doubles; every
// other option keeps its default.
ReadOptions decimals() {
  ReadOptions o;
  o.fractions = FractionMode::as_decimal;
  return o;
}

// Returns the reason parse gives when it throws JsonError. If the text is accepted, the test is
// marked failed with the first 60 characters of the input, and not_object is returned so that the
// caller's comparison also fails unless that reason was expected.
Reason reason_of(std::string_view text, const ReadOptions& o = {}) {
  try {
    parse(text, o);
  } catch (const JsonError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "accepted: " << std::string(text.substr(0, 60));
  return Reason::not_object;
}

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonCanonical, Table) {
  struct Case {
    const char* in;
    bool omit;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"é"})", false, R"({"a":"\u00e9","b":1})"},
      {R"({"b":[1,true,null],"signature":"c2ln","a":"é"})", true, R"({"a":"\u00e9","b":[1,true,null]})"},
      {R"({"b":1,"signature":"x"})", false, R"({"b":1,"signature":"x"})"},
      {R"({"x":{"signature":1,"a":2}})", true, R"({"x":{"a":2,"signature":1}})"},
      {R"({})", true, R"({})"},
      {R"({"signature":"only"})", true, R"({})"},
      {R"({"a":1,"Z":2})", false, R"({"Z":2,"a":1})"},
      {R"({"é":1,"z":2})", false, R"({"z":2,"\u00e9":1})"},
      // Code-point order, not UTF-16 order: U+FFFD sorts before U+1F600.
      {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBD\":2}", false, R"({"\ufffd":2,"\ud83d\ude00":1})"},
      {R"(["\u007f/\b\f\n\r\t\u0001\"\\"])", false, R"(["\u007f/\b\f\n\r\t\u0001\"\\"])"},
      {R"(["\/", "\u00B7"])", false, R"(["/","\u00b7"])"},
      {R"([1.0,0.0,-0.0,0.1,1e-5,1.5e16,1e16,100])", false, R"([1.0,0.0,-0.0,0.1,1e-05,1.5e+16,1e+16,100])"},
      {R"({"a":[true,null,"·"],"b":1})", false, R"({"a":[true,null,"\u00b7"],"b":1})"},
      {R"(12345678901234567890)", false, R"(12345678901234567890)"},
      {R"(-123456789012345678901234567890)", false, R"(-123456789012345678901234567890)"},
  };
  // The input is streamed after a mismatch so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(write_canonical(parse(c.in), c.omit), c.out) << c.in;
}

TEST(JsonCanonical, KeysSortByTheirBytesWhateverTheirLength) {
  // Names equal in their first bytes, names that are prefixes of others,
  // NUL and non-ASCII bytes, at every length around the eight compared first.
  std::vector<std::string> keys = {"",
                                   std::string("\0", 1),
                                   std::string("a\0", 2),
                                   std::string("a\0b", 3),
                                   "a",
                                   "ab",
                                   "abcdefg",
                                   "abcdefgh",
                                   "abcdefghi",
                                   "abcdefgh\xc3\xa9",
                                   "abcdefgi",
                                   "abcdefh",
                                   "\xc3\xa9",
                                   "\xe2\x82\xac",
                                   "\xf0\x9f\x98\x80",
                                   "Z",
                                   "zzzzzzzzzzzzzzzzz",
                                   "zzzz",
                                   "zzzzz"};
  // Members are set in reverse order, so the test fails if the writer keeps insertion order
  // instead of sorting.
  Object o;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) o.set(*it, Value(1));
  // std::string comparison goes through char_traits<char>, which compares as unsigned char, so
  // this is plain byte order, with NUL first and bytes above 0x7F last.
  std::sort(keys.begin(), keys.end());
  std::string want = "{";
  for (const std::string& k : keys) {
    if (want.size() > 1) want += ",";
    // quote produces each expected key already escaped, so the expectation checks only the order
    // of members.
    want += quote(k) + ":1";
  }
  EXPECT_EQ(write_canonical(Value(o)), want + "}");
}

// By default the canonical writer emits non-finite doubles as the bare tokens NaN, Infinity and
// -Infinity. has_nonfinite finds them inside the tree and reports false for a finite nested
// document.
TEST(JsonCanonical, NonFiniteDoublesAreWrittenAsTokens) {
  Object o{{"n", std::numeric_limits<double>::quiet_NaN()},
           {"i", std::numeric_limits<double>::infinity()},
           {"m", -std::numeric_limits<double>::infinity()}};
  Value v(o);
  EXPECT_EQ(write_canonical(v), R"({"i":Infinity,"m":-Infinity,"n":NaN})");
  EXPECT_TRUE(has_nonfinite(v));
  EXPECT_FALSE(has_nonfinite(parse(R"({"a":[1.5,{"b":2}]})")));
}

TEST(JsonCanonical, OptionsRefuseNonFiniteAnywhereAndKeepEveryMemberUnlessAsked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // strict keeps every member but turns on refuse_nonfinite, which must reject a non-finite double
  // at the top level, one inside an object in an array, and a NaN Decimal.
  const CanonicalOptions strict{.omit_top_signature = false, .refuse_nonfinite = true};
  for (const Value& v :
       {Value(nan), Value(Array{1, Object{{"x", -inf}}}), Value(Object{{"a", Decimal::parse("NaN")}})}) {
    // The JsonError handler comes before the ValueError one, so a refusal thrown as JsonError is
    // counted as a failure; only core::ValueError with this exact message passes.
    try {
      write_canonical(v, strict);
      ADD_FAILURE() << "non-finite value written";
    } catch (const JsonError&) {
      ADD_FAILURE() << "refused as a JSON error, not a plain value error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  // On finite input the strict options change nothing: the output equals the default canonical
  // writing, and signature is kept unless omit_top_signature is set.
  const Value v = parse(R"({"signature":"s","b":[0.1,1e16],"a":"\u007f"})");
  EXPECT_EQ(write_canonical(v, strict), R"({"a":"\u007f","b":[0.1,1e+16],"signature":"s"})");
  EXPECT_EQ(write_canonical(v, CanonicalOptions{.omit_top_signature = true, .refuse_nonfinite = true}),
            R"({"a":"\u007f","b":[0.1,1e+16]})");
  EXPECT_EQ(write_canonical(v, strict), write_canonical(v));
}

// Decimal NaN, -NaN, Infinity and the short -Inf are written compactly as NaN, NaN, Infinity and
// -Infinity, so the sign of NaN is dropped. Each written text must parse again once
// allow_nonfinite is on.
TEST(JsonWriters, NonFiniteDecimalsAreWrittenAsReadableTokensAndDetected) {
  struct Case {
    const char* decimal;
    const char* written;
  };
  const Case cases[] = {{"NaN", "NaN"}, {"-NaN", "NaN"}, {"Infinity", "Infinity"}, {"-Inf", "-Infinity"}};
  ReadOptions nonfinite;
  nonfinite.allow_nonfinite = true;
  for (const auto& c : cases) {
    const Value v(Array{1, Value(Decimal::parse(c.decimal))});
    const std::string text = write_compact(v);
    EXPECT_EQ(text, std::string("[1,") + c.written + "]");
    EXPECT_NO_THROW(parse(text, nonfinite)) << text;
    EXPECT_TRUE(has_nonfinite(v)) << c.decimal;
  }
  // Negative zero carries a sign but is finite, so it is not reported.
  EXPECT_FALSE(has_nonfinite(Value(Decimal::parse("-0.0"))));
}

// write_compact and write_indent2 without the flag keep member order as read. write_sorted sorts
// keys and writes ", " and ": " separators. write_indent2(v, true) sorts keys and indents by two
// spaces per level, keeping empty containers as [] and {}.
TEST(JsonWriters, SortedIndentAndCompact) {
  const Value v = parse(R"({"b":[1,{}],"a":{"y":[],"x":"s"}})");
  EXPECT_EQ(write_compact(v), R"({"b":[1,{}],"a":{"y":[],"x":"s"}})");
  EXPECT_EQ(write_sorted(v), R"({"a": {"x": "s", "y": []}, "b": [1, {}]})");
  EXPECT_EQ(write_indent2(v, true),
            "{\n  \"a\": {\n    \"x\": \"s\",\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(write_indent2(v),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"y\": [],\n    \"x\": \"s\"\n  }\n}");
  EXPECT_EQ(quote("a\"\xC3\xA9\xF0\x9F\x98\x80"), R"("a\"\u00e9\ud83d\ude00")");
}

TEST(JsonWriters, InvalidUtf8InAStringIsRefusedNotWritten) {
  // A lead byte followed by '(' is not a complete UTF-8 sequence, so writing this string must
  // throw with reason encoding rather than produce text.
  Value v(std::string("\xC3("));
  try {
    write_compact(v);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.reason(), Reason::encoding);
  }
  // A write refused deep inside sorted members leaves this thread's output
  // buffer and member order clean for the next write, a shorter one too.
  Value bad = parse(R"({"b":{"y":1,"x":2},"a":[1]})");
  // The bad string is 3000 bytes long and sits in a nested object whose members need sorting, so
  // the refusal happens partway through a large, sorted write.
  bad.as_object().at("b").as_object().set("w", Value(std::string(3000, 'q') + "\xC3("));
  EXPECT_THROW(write_canonical(bad), JsonError);
  EXPECT_THROW(write_indent2(bad, true), JsonError);
  // These writes come straight after the refused ones and must produce exact, shorter output, with
  // no leftover text or member order.
  EXPECT_EQ(write_canonical(parse(R"({"b":1,"a":{"d":1,"c":2}})")), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(write_indent2(parse(R"({"b":1,"a":2})"), true), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

// format_double matches Python's repr. It uses the shortest round-trip digits, adds ".0" to
// integral values, signs exponents and pads them to two digits, and switches to exponent form from
// 1e16 upward and below 1e-4. nan and -inf are spelled in lowercase.
TEST(JsonFormatDouble, LikePythonRepr) {
  struct Case {
    double d;
    const char* s;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e22, "1e+22"},
      {123.456, "123.456"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {101.7, "101.7"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.d), c.s);
}

TEST(JsonRead, NumbersInEachMode) {
  // With decimals(), integers stay integers held as digit text, and -0 becomes 0. Fractions and
  // exponent forms become Decimals that keep their written exponent: -0.0 keeps its sign and
  // exponent -1, 1.10 keeps its trailing zero, and 1e2 becomes 1E+2.
  const Value v = parse("[10,-0,-0.0,1.10,1e2,0.1,123456789012345678901234567890]", decimals());
  const Array& a = v.as_array();
  EXPECT_EQ(a[0].integer_digits(), "10");
  EXPECT_EQ(a[1].integer_digits(), "0");
  ASSERT_TRUE(a[2].is_decimal());
  EXPECT_TRUE(a[2].as_decimal().is_signed());
  EXPECT_EQ(a[2].as_decimal().exponent(), -1);
  EXPECT_EQ(a[3].as_decimal().to_string(), "1.10");
  EXPECT_EQ(a[4].as_decimal().to_string(), "1E+2");
  EXPECT_TRUE(a[5].as_decimal().same_representation(Decimal::parse("0.1")));
  EXPECT_EQ(a[6].integer_digits(), "123456789012345678901234567890");
  // as_int64 gives nullopt for an integer that does not fit in 64 bits.
  EXPECT_EQ(a[6].as_int64(), std::nullopt);
  // Decimals are written in their own string form, so 1e2 comes back as 1E+2 and -0 as 0.
  EXPECT_EQ(write_compact(v), "[10,0,-0.0,1.10,1E+2,0.1,123456789012345678901234567890]");

  // In the default mode fractions are doubles: 1e400 and -1e400 become infinities and 1e-400
  // becomes 0.0 rather than being refused, and INT64 max still reads as an integer.
  const Value d = parse("[0.1,1e400,-1e400,1e-400,9223372036854775807]");
  EXPECT_EQ(d.as_array()[0].as_double(), 0.1);
  EXPECT_EQ(d.as_array()[1].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.as_array()[2].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(d.as_array()[3].as_double(), 0.0);
  EXPECT_EQ(d.as_array()[4].as_int64(), std::int64_t{9223372036854775807});

  ReadOptions text;
  // as_text keeps each fractional or exponent number as its source text inside a string, while
  // plain integers still read as integers.
  text.fractions = FractionMode::as_text;
  const Value t = parse("[1.10,2E-3,7]", text);
  EXPECT_EQ(t.as_array()[0].as_string(), "1.10");
  EXPECT_EQ(t.as_array()[1].as_string(), "2E-3");
  EXPECT_TRUE(t.as_array()[2].is_integer());
}

TEST(JsonRead, DecimalsReadAsDecimalParseReadsThem) {
  // Short plain decimals take a quicker path than long or exponent forms;
  // both must give exactly what Decimal::parse gives.
  for (const char* t :
       {"0.0", "-0.0", "0.000", "1.50", "-1.50", "123.456", "0.0087", "9999999999.999999999", "-999999999999999999.9",
        "0.000000000000000001", "0.0000000000000000001", "12345678901234567890.1", "1.5e0", "-0.0E-3", "1E+2",
        "18446744073709551615.5", "1844674407370955161.5"}) {
    const Value v = parse(t, decimals());
    ASSERT_TRUE(v.is_decimal()) << t;
    // Both the representation and the sign must match what Decimal::parse gives for the same text,
    // whichever path the reader takes.
    EXPECT_TRUE(v.as_decimal().same_representation(Decimal::parse(t))) << t;
    EXPECT_EQ(v.as_decimal().is_signed(), Decimal::parse(t).is_signed()) << t;
  }
  // With max_abs_exponent 5, 0.0000001 (1E-7) is refused, and so is 0.00000001e1, whose net
  // exponent is -8 + 1 = -7. 0.00001 sits at exactly -5 and is accepted.
  ReadOptions tight = decimals();
  tight.max_abs_exponent = 5;
  EXPECT_EQ(reason_of("0.0000001", tight), Reason::number_too_large);
  EXPECT_EQ(reason_of("0.00000001e1", tight), Reason::number_too_large);
  EXPECT_TRUE(parse("0.00001", tight).is_decimal());
}

TEST(JsonRead, TwentyDigitIntegerSurvivesReadAndWrite) {
  // These integers are longer than int64 allows, and the third, 2^64 inside an array, exceeds
  // uint64. Each must come out exactly as written from the compact and canonical writers in both
  // reading modes.
  for (const char* s : {"12345678901234567890", "-98765432109876543210", "[18446744073709551616]"}) {
    EXPECT_EQ(write_compact(parse(s)), s);
    EXPECT_EQ(write_canonical(parse(s, decimals())), s);
  }
}

TEST(JsonRead, LongestNumbersWriteAndReadAgain) {
  // A run of 4300 digits is accepted while 4301 is refused (see Refusals), so these inputs sit at
  // the digit limit. The last input has net exponent -6 - 999993 = -999999, just inside the
  // exponent limit that refuses 1e-1000000. Each must survive a compact write and a re-read as an
  // equal value.
  const std::string digits(4300, '7');
  for (const std::string& s : {digits, "-" + digits, "0." + digits, digits + "e-6", std::string("0.000001e-999993")}) {
    const Value v = parse(s, decimals());
    EXPECT_EQ(parse(write_compact(v), decimals()), v) << s.substr(0, 20);
  }
}

TEST(JsonRead, DecimalWithExponentZeroStaysADecimal) {
  // from_int gives a Decimal, not an integer, so the compact writer appends E+0 to keep its kind
  // on re-read, while text_form shows a plain 5.
  const Value v(Decimal::from_int(5));
  EXPECT_EQ(write_compact(v), "5E+0");
  EXPECT_EQ(parse(write_compact(v), decimals()), v);
  EXPECT_EQ(text_form(v), "5");
}

TEST(JsonRead, Refusals) {
  // shallow caps nesting at 3 levels and small caps the input at 4 bytes.
  ReadOptions shallow;
  shallow.max_depth = 3;
  ReadOptions small;
  small.max_bytes = 4;
  // big_object holds 40 distinct keys and then repeats k7 at the end, so the duplicate must be
  // found among many members, not only next to its twin.
  std::string big_object = "{";
  for (int i = 0; i < 40; ++i) big_object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big_object += "\"k7\":0}";
  struct Case {
    std::string in;
    ReadOptions o;
    Reason r;
  };
  // The depth cases count containers: four nested arrays or four nested objects exceed max_depth
  // 3, while [[[]]] passes in Accepted, and 10000 brackets hit the default limit whether or not
  // they are balanced. Malformed UTF-8 inside a string is an encoding error, but a well-formed
  // non-ASCII character outside a string is syntax. Numbers are refused by digit count or exponent
  // size in both modes.
  const Case cases[] = {
      {"[1, NaN]", {}, Reason::nonfinite},
      {"Infinity", {}, Reason::nonfinite},
      {"-Infinity", {}, Reason::nonfinite},
      {R"({"a":-Infinity})", decimals(), Reason::nonfinite},
      {R"({"a":1,"a":1})", {}, Reason::duplicate_key},
      {R"({"a":1,"\u0061":2})", {}, Reason::duplicate_key},
      {R"([{"x":{"b":1,"b":2}}])", decimals(), Reason::duplicate_key},
      {big_object, {}, Reason::duplicate_key},
      // An object's members are all read before its keys are checked.
      {R"({"a":1,"a":2,"b":NaN})", {}, Reason::nonfinite},
      {std::string(10000, '['), {}, Reason::too_deep},
      {std::string(10000, '[') + std::string(10000, ']'), {}, Reason::too_deep},
      {repeat("{\"a\":", 5000), {}, Reason::too_deep},
      {"[[[[]]]]", shallow, Reason::too_deep},
      {R"({"a":{"b":{"c":{}}}})", shallow, Reason::too_deep},
      {"", {}, Reason::syntax},
      {"   ", {}, Reason::syntax},
      {"null x", {}, Reason::syntax},
      {"{} {}", {}, Reason::syntax},
      {"01", {}, Reason::syntax},
      {"1.", {}, Reason::syntax},
      {"1e", {}, Reason::syntax},
      {"-", {}, Reason::syntax},
      {"+1", {}, Reason::syntax},
      {".5", {}, Reason::syntax},
      {"[1,]", {}, Reason::syntax},
      {R"({"a"})", {}, Reason::syntax},
      {R"({"a":1,})", {}, Reason::syntax},
      {"{1:2}", {}, Reason::syntax},
      {"tru", {}, Reason::syntax},
      {"nan", {}, Reason::syntax},
      {"'a'", {}, Reason::syntax},
      {"\"a\x01\"", {}, Reason::syntax},
      {"\"a\tb\"", {}, Reason::syntax},
      {R"("\x41")", {}, Reason::syntax},
      {R"("\u12G4")", {}, Reason::syntax},
      {R"("\u12")", {}, Reason::syntax},
      {"\"abc", {}, Reason::syntax},
      {"\xEF\xBB\xBF[]", {}, Reason::syntax},
      {"\"\xC0\x80\"", {}, Reason::encoding},
      {"\"\xC3\"", {}, Reason::encoding},
      {"\"\xF4\x90\x80\x80\"", {}, Reason::encoding},
      {"\"\xFF\"", {}, Reason::encoding},
      {"[\xC3\xA9]", {}, Reason::syntax},
      {"[\xC3]", {}, Reason::encoding},
      {std::string(4301, '1'), {}, Reason::number_too_large},
      {"0." + std::string(4400, '0') + "1", decimals(), Reason::number_too_large},
      {"12e999999", decimals(), Reason::number_too_large},
      {"1e1000000", {}, Reason::number_too_large},
      {"1e-1000000", decimals(), Reason::number_too_large},
      {"[1, 2]", small, Reason::too_large},
  };
  // The input in the message is cut to 60 characters because some cases are thousands of bytes
  // long.
  for (const auto& c : cases) EXPECT_EQ(reason_of(c.in, c.o), c.r) << c.in.substr(0, 60);
  // what() gives a fixed code string for each reason. These blocks check nothing if parse returns
  // normally; the table above already requires both inputs to throw.
  try {
    parse("[1, NaN]");
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "nonfinite_json");
  }
  try {
    parse(R"({"a":1,"a":1})");
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "duplicate_json_key");
  }
}

// deep allows exactly the three levels of [[[]]], bom accepts a leading UTF-8 mark, and raw
// accepts surrogate code points written as UTF-8 bytes.
TEST(JsonRead, Accepted) {
  ReadOptions deep;
  deep.max_depth = 3;
  ReadOptions bom;
  bom.allow_bom = true;
  ReadOptions raw;
  raw.allow_raw_surrogates = true;
  struct Case {
    std::string in;
    ReadOptions o;
    const char* compact;
  };
  // The exponent written with many leading zeros still reads as 1, giving the double written as
  // 10.0. Escaped lone or reversed surrogates are accepted by default and written back as escapes.
  const Case cases[] = {
      {" \t\r\n null \n", {}, "null"},
      {"[[[]]]", deep, "[[[]]]"},
      {R"([{"a":1},{"a":1}])", {}, R"([{"a":1},{"a":1}])"},
      {"\xEF\xBB\xBF{\"a\":1}", bom, R"({"a":1})"},
      {"1e00000000000000000000000000001", {}, "10.0"},
      {R"("\ud800")", {}, R"("\ud800")"},
      {R"("\udc00\ud800x")", {}, R"("\udc00\ud800x")"},
      {R"("\ud83d\ude00")", {}, R"("\ud83d\ude00")"},
      {"\"\xED\xA0\x80\"", raw, R"("\ud800")"},
      {"\"\xED\xA0\xBD\xED\xB8\x80\"", raw, R"("\ud83d\ude00")"},
      {R"(["\u00e9", "é"])", {}, R"(["\u00e9","\u00e9"])"},
      {R"({"":""})", {}, R"({"":""})"},
  };
  // Since the compact writer escapes non-ASCII, the escaped and literal é read to the same value
  // and write the same.
  for (const auto& c : cases) EXPECT_EQ(write_compact(parse(c.in, c.o)), c.compact) << c.in;
  // An escaped pair reads to the character's own bytes.
  EXPECT_EQ(parse(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonRead, RawSurrogatesRefusedUnlessAllowed) {
  // By default surrogate code points written in the text itself are invalid
  // UTF-8, in values and keys, alone or as a pair, and in UTF-16 text too.
  ReadOptions det;
  det.detect_encoding = true;
  // Each input is refused with and without encoding detection.
  for (const std::string s :
       {"\"\xED\xA0\x80\"", "\"\xED\xA0\xBD\xED\xB8\x80\"", "{\"\xED\xBF\xBF\":1}", "[\"a\\n\xED\xA0\x80\"]"}) {
    EXPECT_EQ(reason_of(s), Reason::encoding) << s;
    EXPECT_EQ(reason_of(s, det), Reason::encoding) << s;
  }
  // This is the UTF-16LE form of a quoted lone raw surrogate, built as in
  // EncodingDetectionLikePython, and it is refused because allow_raw_surrogates is off.
  EXPECT_EQ(reason_of(std::string("\"\x00\x00\xD8\"\x00", 6), det), Reason::encoding);
}

TEST(JsonRead, RawSurrogatesStayCodePointsOfTheirOwn) {
  ReadOptions raw;
  raw.allow_raw_surrogates = true;
  raw.detect_encoding = true;
  struct Case {
    std::string in;
    std::string bytes;
  };
  const Case cases[] = {
      // Two raw halves stay two code points; only an escaped pair is one.
      {"\"\xED\xA0\xBD\xED\xB8\x80\"", "\xED\xA0\xBD\xED\xB8\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xED\xA0\xBD\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\"\\ud83d\xED\xB8\x80\"", "\xED\xA0\xBD\xED\xB8\x80"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83dx\ude00")", "\xED\xA0\xBDx\xED\xB8\x80"},
      // A UTF-16 pair is one character; UTF-32 halves stay two.
      {std::string("\"\x00\x3D\xD8\x00\xDE\"\x00", 8), "\xF0\x9F\x98\x80"},
      {std::string("\"\x00\x00\x00\x3D\xD8\x00\x00\x00\xDE\x00\x00\"\x00\x00\x00", 16), "\xED\xA0\xBD\xED\xB8\x80"},
  };
  // Each case checks the exact stored bytes. An escaped high/low pair becomes one four-byte
  // character. A pair with a raw half, or a pair broken by another character or a second high
  // half, stays as separate three-byte surrogate encodings.
  for (const auto& c : cases) EXPECT_EQ(parse(c.in, raw).as_string(), c.bytes) << c.in;
  // Kept apart, the halves sort by their own code points (before U+E000).
  const Value v = parse("{\"\xEE\x80\x80\":1,\"\xED\xA0\xBD\xED\xB8\x80\":2}", raw);
  // Canonical order compares code points. The raw high half is below U+E000, so the key made of
  // two halves sorts first and is written as two escapes.
  EXPECT_EQ(write_canonical(v), R"({"\ud83d\ude00":2,"\ue000":1})");
  EXPECT_EQ(write_canonical(parse(R"({"\ue000":1,"\ud83d\ude00":2})")), R"({"\ue000":1,"\ud83d\ude00":2})");
}

TEST(JsonRead, StrictSurrogates) {
  ReadOptions strict;
  // With allow_lone_surrogates off, every unpaired surrogate is refused, escaped or raw, trailed
  // by text or an escape, or repeated. A proper escaped pair is still accepted.
  strict.allow_lone_surrogates = false;
  for (const char* s :
       {R"("\ud800")", R"("\ude00")", R"("\ud800x")", R"("\ud800\n")", "\"\xED\xA0\x80\"", R"("\ud800\ud800")"})
    EXPECT_EQ(reason_of(s, strict), Reason::encoding) << s;
  EXPECT_EQ(parse(R"("\ud83d\ude00")", strict).as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonRead, DuplicateKeysLastWinsAtFirstPosition) {
  ReadOptions o;
  // With duplicate rejection off, the last value wins while the key keeps the position of its
  // first appearance, in small objects and in one of 20 members.
  o.reject_duplicate_keys = false;
  EXPECT_EQ(write_compact(parse(R"({"a":1,"b":2,"a":3})", o)), R"({"a":3,"b":2})");
  std::string big = "{";
  for (int i = 0; i < 20; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\"}";
  const Value v = parse(big, o);
  EXPECT_EQ(v.as_object().size(), 20u);
  // begin()[3] is the fourth member, k3, which must hold the value of its last occurrence, "last".
  EXPECT_EQ(v.as_object().begin()[3].second, Value("last"));
}

// Keys that crowd into one corner of the reader's duplicate table (its hash
// is FNV-1a folded, fixed), the way a hostile peer could choose them.
std::vector<std::string> colliding_keys(std::size_t n) {
  // cap is the first power of two from 16 upward that reaches 2n; for n = 20000 it is 65536.
  std::size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  std::vector<std::string> keys;
  char k[9] = "k0000000";
  while (keys.size() < n) {
    // Advances the seven digits after 'k' like an odometer, so the first key is k0000001 and k[0]
    // never changes.
    for (int i = 7; i > 0 && ++k[i] > '9'; --i) k[i] = '0';
    // 64-bit FNV-1a over all eight bytes of the key.
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < 8; ++i) h = (h ^ static_cast<unsigned char>(k[i])) * 1099511628211ull;
    // Keeps a key only if its folded hash lands in the lowest 1/64 of the slots, which is 1024 of
    // 65536 for 20000 keys.
    if (((h ^ (h >> 29)) & (cap - 1)) < cap / 64) keys.emplace_back(k, 8);
  }
  return keys;
}

TEST(JsonRead, CollidingKeysStayCheapAndExact) {
  // Before the sorted fallback this object took minutes to check.
  const std::vector<std::string> keys = colliding_keys(20000);
  std::string doc = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) doc += "\"" + keys[i] + "\":" + std::to_string(i) + ",";
  // doc ends with a comma: unique drops it and closes the object, while repeated appends keys[7]
  // again with a string value.
  const std::string unique = doc.substr(0, doc.size() - 1) + "}";
  const std::string repeated = doc + "\"" + keys[7] + "\":\"last\"}";

  EXPECT_EQ(parse(unique).as_object().size(), keys.size());
  EXPECT_EQ(reason_of(repeated), Reason::duplicate_key);
  ReadOptions last_wins;
  last_wins.reject_duplicate_keys = false;
  const Value v = parse(repeated, last_wins);
  ASSERT_EQ(v.as_object().size(), keys.size());
  EXPECT_EQ(v.as_object().begin()[7].first, keys[7]);
  EXPECT_EQ(v.as_object().begin()[7].second, Value("last"));
  EXPECT_EQ(v.as_object().begin()[8].second, Value(8));
  EXPECT_EQ(v.as_object().begin()[keys.size() - 1].first, keys.back());
}

TEST(JsonRead, LastWinsKeepsFirstPositionsWithManyRepeats) {
  ReadOptions o;
  o.reject_duplicate_keys = false;
  // b appears three times and a twice; each keeps its first slot with its last value, and the keys
  // that follow keep their order.
  EXPECT_EQ(write_compact(parse(R"({"b":1,"a":2,"b":3,"c":4,"a":5,"b":6,"d":7,"e":8,"f":9,"g":10})", o)),
            R"({"b":6,"a":5,"c":4,"d":7,"e":8,"f":9,"g":10})");
}

// Encodes s as UTF-32 (unit 4) or UTF-16 (unit 2) bytes in the chosen byte order, optionally after
// a U+FEFF mark.
std::string bytes_of(std::u32string_view s, int unit, bool big_endian, bool bom) {
  std::string out;
  auto put = [&](std::uint32_t u) {
    for (int i = 0; i < unit; ++i) {
      const int shift = big_endian ? 8 * (unit - 1 - i) : 8 * i;
      out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
  };
  auto put_cp = [&](char32_t c) {
    if (unit == 2 && c >= 0x10000) {
      // Splits a code point from U+10000 into a surrogate pair; for U+1F600, 0xF600 >> 10 = 0x3D
      // gives 0xD83D and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  };
  if (bom) put_cp(0xFEFF);
  for (char32_t c : s) put_cp(c);
  return out;
}

TEST(JsonRead, EncodingDetectionLikePython) {
  ReadOptions det;
  // detect_encoding must read UTF-16 and UTF-32 in both byte orders, with and without a byte order
  // mark, and also UTF-8 with a mark.
  det.detect_encoding = true;
  const std::u32string doc = U"{\"a\":\"\u00e9\U0001F600\"}";
  const char* want = R"({"a":"\u00e9\ud83d\ude00"})";
  for (int unit : {2, 4})
    for (bool be : {false, true})
      for (bool bom : {false, true})
        EXPECT_EQ(write_compact(parse(bytes_of(doc, unit, be, bom), det)), want) << unit << be << bom;
  EXPECT_EQ(write_compact(parse("\xEF\xBB\xBF{\"a\":1}", det)), R"({"a":1})");
  // A single digit in UTF-16 is only two bytes long, so detection must work on the shortest text.
  EXPECT_EQ(write_compact(parse(bytes_of(U"1", 2, false, false), det)), "1");
  // A lone surrogate in UTF-16 passes through where allowed; a second mark is refused.
  ReadOptions det_raw = det;
  det_raw.allow_raw_surrogates = true;
  EXPECT_EQ(
      write_compact(parse(
          bytes_of(U"\"", 2, false, false) + std::string("\x00\xD8", 2) + bytes_of(U"\"", 2, false, false), det_raw)),
      R"("\ud800")");
  // Only the first UTF-8 mark is skipped; the second is left as text and is a syntax error.
  EXPECT_EQ(reason_of("\xEF\xBB\xBF\xEF\xBB\xBF{}", det), Reason::syntax);
  // "[1]" in UTF-16 is six bytes, and the trailing "x" makes an odd count that cannot form a unit,
  // giving encoding.
  EXPECT_EQ(reason_of(bytes_of(U"[1]", 2, false, false) + "x", det), Reason::encoding);
  EXPECT_EQ(reason_of(std::string("\x00\x00\x00\x7B\x00\x11\x00\x00", 8), det), Reason::encoding);
}

// text_form gives Python-style text: None, True, False, repr floats, Decimal strings, and compact
// JSON for containers. is_falsy holds for null, false, every zero including -0.0 and zero
// Decimals, and empty strings and containers, but not for NaN or " ".
TEST(JsonValue, TextFormAndFalsy) {
  struct Case {
    Value v;
    const char* text;
    bool falsy;
  };
  const Case cases[] = {
      {Value(), "None", true},
      {Value(true), "True", false},
      {Value(false), "False", true},
      {Value(0), "0", true},
      {Value::integer_text("-0012"), "-12", false},
      {Value(0.0), "0.0", true},
      {Value(-0.0), "-0.0", true},
      {Value(1e-05), "1e-05", false},
      {Value(101.7), "101.7", false},
      {Value(std::numeric_limits<double>::quiet_NaN()), "nan", false},
      {Value(Decimal::parse("0.00000001")), "1E-8", false},
      {Value(Decimal::parse("0.000")), "0.000", true},
      {Value(Decimal::parse("-0")), "-0", true},
      {Value(Decimal::parse("1.0")), "1.0", false},
      {Value(""), "", true},
      {Value(" "), " ", false},
      {Value(Array{}), "[]", true},
      {Value(Object{}), "{}", true},
      {Value(Array{1, "x"}), R"([1,"x"])", false},
      {Value(Object{{"k", Value()}}), R"({"k":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.v), c.text);
    EXPECT_EQ(is_falsy(c.v), c.falsy) << c.text;
  }
}

TEST(JsonValue, KindsAccessAndObjects) {
  // integer_text accepts only an optional minus followed by digits and normalizes -0 to 0; every
  // other form listed throws ValueError.
  EXPECT_EQ(Value::integer_text("-0").integer_digits(), "0");
  for (const char* bad : {"", "-", "1.0", "1e3", " 1", "+1", "0x1"})
    EXPECT_THROW(Value::integer_text(bad), core::ValueError) << bad;
  // INT64 min fits as_int64, while UINT64 max keeps all its digits but lies outside int64.
  EXPECT_EQ(Value(-9223372036854775807LL - 1).as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value(18446744073709551615ULL).integer_digits(), "18446744073709551615");
  EXPECT_EQ(Value(18446744073709551615ULL).as_int64(), std::nullopt);
  // Accessors throw ValueError on the wrong kind. An integer and a double of the same value
  // compare unequal, and so do Decimals whose exponents differ.
  EXPECT_THROW(Value(1).as_double(), core::ValueError);
  EXPECT_THROW(Value(1.0).integer_digits(), core::ValueError);
  EXPECT_THROW((void)Value(true).as_int64(), core::ValueError);
  EXPECT_THROW(Value("x")["k"], core::ValueError);
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(Decimal::parse("1.0")), Value(Decimal::parse("1.00")));

  // A list with a repeated key keeps one entry at the first position, holding the later value; set
  // replaces a member in place or appends a new one.
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a"), Value(3));
  o.set("c", "x");
  o.set("a", 4);
  EXPECT_EQ(write_compact(Value(o)), R"({"a":4,"b":2,"c":"x"})");
  // erase reports whether a member was removed, at throws ValueError for a missing key, and find
  // returns nullptr.
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_THROW(o.at("b"), core::ValueError);
  EXPECT_EQ(o.find("zz"), nullptr);

  // Assigning a value's own child to it.
  Value v = parse(R"([[1,[2]],3])");
  // The right side is a child of v, so the assignment must finish taking it before v's old
  // contents are released.
  v = v.as_array()[0];
  EXPECT_EQ(write_compact(v), "[1,[2]]");
  // The moved-from child lives inside v, which is being replaced.
  v = std::move(v.as_array()[1]);
  EXPECT_EQ(write_compact(v), "[2]");
  // The copy is independent: pushing onto v leaves it unchanged.
  Value copy = v;
  v.as_array().push_back(Value("more"));
  EXPECT_EQ(write_compact(copy), "[2]");
}

// Read objects share storage blocks; these cases run under AddressSanitizer,
// which reports any member read after its block is gone and any leak.

// Many records of nested objects (flat and not), so the tree spans many
// storage blocks, plus one object too large to share a block.
std::string many_records(int n) {
  // Each record mixes an integer id, a long string, flat and nested objects and an array. After
  // the n records, a 600-member "wide" object is added.
  std::string s = R"({"records":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const std::string id = std::to_string(i);
    s += R"({"id":)" + id + R"(,"name":"a name long enough to need storage )" + id +
         R"(","status":{"s":"ok","n":1},"price":{"BTC":{"p":"0.1","on":true},"LTC":{"p":"0.2"}},"tags":["x",{"t":)" +
         id + "}]}";
  }
  s += R"(],"wide":{)";
  for (int i = 0; i < 600; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}}";
}

TEST(JsonValueStorage, ValuesMovedOutLiveOnAfterTheirDocument) {
  // In both number modes, members are moved out of a 400-record tree at several depths, a record
  // is copied, and the document is then destroyed.
  for (const ReadOptions& o : {ReadOptions{}, decimals()}) {
    std::optional<Value> doc = parse(many_records(400), o);
    const std::string whole = write_compact(*doc);
    Array& records = doc->as_object().at("records").as_array();
    const std::string first = write_compact(records.front());
    Value record = std::move(records.front());
    Value price = std::move(records[200].as_object().at("price"));
    Value btc = std::move(records[300].as_object().at("price").as_object().at("BTC"));
    Value status = std::move(records.back().as_object().at("status"));
    Value wide = std::move(doc->as_object().at("wide"));
    const Value copied = records[1];
    // Destroying the document before the checks below makes them show that the moved values and
    // the copy no longer depend on its storage.
    doc.reset();
    EXPECT_EQ(write_compact(record), first);
    EXPECT_EQ(write_compact(price), R"({"BTC":{"p":"0.1","on":true},"LTC":{"p":"0.2"}})");
    EXPECT_EQ(write_compact(btc), R"({"p":"0.1","on":true})");
    EXPECT_EQ(write_compact(status), R"({"s":"ok","n":1})");
    EXPECT_EQ(wide.as_object().size(), 600u);
    EXPECT_EQ(wide["k599"], Value(599));
    EXPECT_EQ(copied["id"], Value(1));
    // Two fresh reads of the saved text must still compare equal after the destruction above.
    EXPECT_EQ(parse(whole, o), parse(whole, o));
  }
}

// Values are moved and swapped from a 50-record source into target, and the source is destroyed at
// the end of the block; target must then accept further changes.
TEST(JsonValueStorage, ValuesMovedBetweenTreesAndChangedThere) {
  Value target = parse(R"({"keep":{"a":1},"list":[]})");
  {
    Value source = parse(many_records(50));
    Array& records = source.as_object().at("records").as_array();
    target.as_object().set("moved", std::move(records[7]));
    target.as_object().at("list").as_array().push_back(std::move(records[8].as_object().at("price")));
    target.as_object().at("keep").as_object().set("status", std::move(records[9].as_object().at("status")));
    // A member swapped across trees, then the source goes away.
    std::swap(records[10].as_object().at("status"), target.as_object().at("keep").as_object().at("a"));
    EXPECT_EQ(records[10]["status"], Value(1));
  }
  Object& moved = target.as_object().at("moved").as_object();
  // Growing past the read block, erasing and replacing members of read objects.
  for (int i = 0; i < 20; ++i) moved.set("extra" + std::to_string(i), std::string(40, 'x'));
  EXPECT_TRUE(moved.erase("name"));
  Object& status = moved.at("status").as_object();
  status.set("s", std::string(100, 'y'));  // a flat object now owns a string
  status.at("n") = Value(Array{Value("z")});
  EXPECT_EQ(write_compact(moved.at("status")), R"({"s":")" + std::string(100, 'y') + R"(","n":["z"]})");
  EXPECT_EQ(write_compact(target["list"]), R"([{"BTC":{"p":"0.1","on":true},"LTC":{"p":"0.2"}}])");
  EXPECT_EQ(write_compact(target["keep"]), R"({"a":{"s":"ok","n":1},"status":{"s":"ok","n":1}})");

  // A value replaced by its own child, object and array alike.
  Value v = parse(R"({"a":{"b":{"c":[1,{"d":2}]}}})");
  // Each of these three assignments takes a child of v itself, by move or by copy.
  v = std::move(v.as_object().at("a"));
  v = v["b"];
  v = std::move(v.as_object().at("c").as_array()[1]);
  EXPECT_EQ(write_compact(v), R"({"d":2})");
  // o copies an object out of a temporary and is then replaced by a moved child of itself.
  Object o = parse(R"({"x":{"y":{"z":1}}})").as_object();
  o = std::move(o.at("x").as_object());
  EXPECT_EQ(write_compact(Value(o)), R"({"y":{"z":1}})");
}

// Parts of one document are split between two threads that destroy them while the main thread
// resets the document, so storage blocks are released from three threads at once.
TEST(JsonValueStorage, TreesSharingBlocksAreFreedFromSeveralThreads) {
  Value doc = parse(many_records(300));
  Array& records = doc.as_object().at("records").as_array();
  std::vector<Value> parts;
  // Every third record's price is moved out for thread a, and then all records, including the rest
  // of those, go to thread b.
  for (std::size_t i = 0; i < records.size(); i += 3) parts.push_back(std::move(records[i].as_object().at("price")));
  std::vector<Value> rest;
  for (auto& r : records) rest.push_back(std::move(r));
  std::thread a([p = std::move(parts)]() mutable {
    // Thread a reads its parts before destroying them, while the other threads free the rest.
    for (const Value& v : p) EXPECT_EQ(v["LTC"]["p"], Value("0.2"));
    p.clear();
  });
  std::thread b([r = std::move(rest)]() mutable { r.clear(); });
  // The reset of the mostly moved-out document runs at the same time as both threads.
  doc = Value();
  a.join();
  b.join();
}

// Reading a shared document through its non-const accessors (a document not
// declared const) changes nothing, so several threads may do it at once, as
// with the standard containers; ThreadSanitizer checks it.
TEST(JsonValueStorage, NonConstReadsOfOneDocumentFromSeveralThreads) {
  Value doc = parse(many_records(60), decimals());
  // Walks every record through non-const references twenty times, summing key bytes and BTC member
  // counts; both threads must reach the same total.
  auto read_all = [&doc] {
    std::size_t seen = 0;
    for (int round = 0; round < 20; ++round) {
      Object& top = doc.as_object();
      for (auto& record : top.at("records").as_array()) {
        Object& r = record.as_object();
        for (auto& m : r) seen += m.first.size();
        if (Value* p = r.find("price")) seen += p->as_object().at("BTC").as_object().size();
      }
    }
    return seen;
  };
  std::size_t a = 0, b = 0;
  std::thread t([&] { a = read_all(); });
  b = read_all();
  t.join();
  EXPECT_EQ(a, b);
}

TEST(JsonValueStorage, RefusedTextsLeaveNothingBehind) {
  const std::string good = many_records(30);
  // The refused texts are cut short, end in a trailing comma, have trailing garbage, hold a nested
  // or top-level duplicate key after stored strings, or hold NaN after a stored string. Each must
  // throw JsonError without leaving storage behind.
  for (const std::string& bad :
       std::vector<std::string>{good.substr(0, good.size() / 2), good.substr(0, good.size() - 1) + ",", good + "x",
                                R"([{"a":{"b":1}},{"c":"a string long enough to need storage","d":{"e":1,"e":2}}])",
                                R"({"a":{"b":{"c":"a string long enough to need storage"}},"a":1})",
                                R"([{"a":[{"b":"a string long enough to need storage"}, NaN]}])"}) {
    EXPECT_THROW(parse(bad), JsonError) << bad.substr(0, 40);
  }
}

// Random documents (objects around the 48-member mark, names and strings
// around the inline length, duplicate names, large decimals) changed by the
// same random steps twice: once as read, once as a copy that owns all its
// storage. Both must write alike after every step, values moved out must
// outlive both, and AddressSanitizer must see no fault or leak.
class RandomDoc {
 public:
  // Seeded Mersenne Twister; next(n) returns a uniform value from 0 to n - 1.
  explicit RandomDoc(std::uint32_t seed) : rng_(seed) {}
  std::uint32_t next(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::string text(int depth = 0) {
    // k picks the kind: below 2 an object, 2 an array, anything else a scalar. From depth 4 only 3
    // to 9 can come up, so nesting stops there.
    const std::uint32_t k = depth >= 4 ? 3 + next(7) : next(12);
    if (k < 2) return object_text(depth);
    if (k == 2) return array_text(depth);
    switch (k) {
      case 3: {
        // When next(3) is 0 the string is 15 or 16 characters long, otherwise 0 to 39, all one
        // repeated letter.
        const std::uint32_t length = next(3) == 0 ? 15 + next(2) : next(40);
        return std::string(1, '"').append(length, 'a' + static_cast<char>(next(26))).append(1, '"');
      }
      case 4:
        return std::to_string(next(100000)) + "." + std::to_string(next(1000));
      case 5:
        return next(2) ? "-0.0" : "0.000000000000000001";
      case 6:
        return "123456789012345678901234567890.5";
      case 7:
        return "1.5E+" + std::to_string(next(20));
      case 8:
        return next(2) ? "true" : "null";
      case 9:
        return "9999999999999999999.5";
      default:
        return std::to_string(next(1000));
    }
  }

 private:
  std::string name() {
    // Names are 14 to 17 or 1 to 3 'k's followed by a number below 60, so repeated names within
    // one object are common.
    const std::uint32_t n = next(4) == 0 ? 14 + next(4) : 1 + next(3);
    return std::string(1, '"').append(n, 'k').append(std::to_string(next(60))).append(1, '"');
  }
  std::string object_text(int depth) {
    // When next(4) is 0 the object has 44 to 53 members, otherwise 0 to 5.
    const std::uint32_t n = next(4) == 0 ? 44 + next(10) : next(6);
    std::string s = "{";
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += name();
      s += ":";
      s += text(depth + 1);
    }
    return s + "}";
  }
  std::string array_text(int depth) {
    const std::uint32_t n = next(5);
    std::string s = "[";
    for (std::uint32_t i = 0; i < n; ++i) s += (i ? "," : "") + text(depth + 1);
    return s + "]";
  }
  std::mt19937 rng_;
};

// The value reached by following `path` (member or element indices).
Value* walk(Value& root, const std::vector<std::uint32_t>& path) {
  Value* v = &root;
  for (std::uint32_t i : path) {
    if (v->is_object()) {
      // Object members are addressed by position from begin() without a bounds check, so path must
      // fit this tree's current shape.
      v = &(v->as_object().begin() + i)->second;
    } else {
      v = &v->as_array()[i];
    }
  }
  return v;
}

// A random path to some value below the root (empty when there is none).
std::vector<std::uint32_t> random_path(const Value& root, RandomDoc& r) {
  std::vector<std::uint32_t> path;
  const Value* v = &root;
  for (;;) {
    std::size_t n = v->is_object() ? v->as_object().size() : v->is_array() ? v->as_array().size() : 0;
    // Stops at a leaf or an empty container, and after the first step with a one-in-three chance
    // at each level; the path is empty only when the root has no children.
    if (n == 0 || (!path.empty() && r.next(3) == 0)) return path;
    const auto i = r.next(static_cast<std::uint32_t>(n));
    path.push_back(i);
    v = v->is_object() ? &(v->as_object().begin() + i)->second : &v->as_array()[i];
  }
}

// True when a is a prefix of b, including equal paths and an empty a.
bool is_prefix(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

TEST(JsonValueStorage, RandomChangesToReadTreesMatchTheSameChangesToCopies) {
  ReadOptions o = decimals();
  o.reject_duplicate_keys = false;
  // For 200 seeds, a two-member document is read with decimals and last-wins duplicates and then
  // deep-copied. Up to 12 rounds of random edits are applied identically to both, and their
  // compact outputs are compared after each round.
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    RandomDoc r(seed);
    const std::string text = "{\"root\":" + r.text() + ",\"other\":" + r.text() + "}";
    std::optional<Value> read = parse(text, o);
    std::optional<Value> copy = Value(*read);  // every object in storage of its own
    std::vector<Value> kept_read, kept_copy;
    // Runs the same step on the read tree and on the copy, each with its own list of moved-out
    // values.
    auto both = [&](auto&& step) {
      step(*read, kept_read);
      step(*copy, kept_copy);
    };
    for (int round = 0; round < 12; ++round) {
      // Paths are drawn from the read tree, which keeps the same shape as the copy because both
      // receive identical steps.
      const auto path = random_path(*read, r);
      const auto other = random_path(*read, r);
      // An empty path would leave no value below the root to edit, so the rounds end.
      if (path.empty()) break;
      const auto parent_path = std::vector<std::uint32_t>(path.begin(), path.end() - 1);
      // op chooses the step: 0 moves v out, 1 erases it from an object parent, 2 sets a new member
      // in the parent, 3 swaps with another value, 4 copy-assigns from it, 5 move-assigns from a
      // descendant, and 6 replaces v with a fresh read.
      const std::uint32_t op = r.next(7);
      // extra is 15 or 16 'n's plus the round number, used as both the name and the value.
      const std::string extra = std::string(r.next(2) ? 15 : 16, 'n') + std::to_string(round);
      const std::string fresh = r.text();
      both([&](Value& doc, std::vector<Value>& kept) {
        Value& v = *walk(doc, path);
        Value& parent = *walk(doc, parent_path);
        switch (op) {
          case 0:
            kept.push_back(std::move(v));
            break;
          case 1:
            // Erases by the key found at the path's position; for an array parent nothing happens.
            if (parent.is_object()) parent.as_object().erase((parent.as_object().begin() + path.back())->first);
            break;
          case 2:
            if (parent.is_object()) parent.as_object().set(extra, Value(extra));
            break;
          case 3:
            // The swap is skipped when one path contains the other, since a value cannot be
            // swapped with its own ancestor or descendant.
            if (!is_prefix(path, other) && !is_prefix(other, path)) std::swap(v, *walk(doc, other));
            break;
          case 4:
            // The copy is built before the assignment, so other may point inside v or at v itself.
            v = Value(*walk(doc, other));
            break;
          case 5:
            // Only v itself or one of its descendants is moved into v, which is the case of a
            // value replaced by its own child.
            if (is_prefix(path, other)) v = std::move(*walk(doc, other));
            break;
          case 6:
            v = parse(fresh, o);
            break;
        }
      });
      ASSERT_EQ(write_compact(*read), write_compact(*copy)) << "seed " << seed << " round " << round;
    }
    // The destruction order alternates with the seed, so the kept values must outlive whichever
    // tree goes first.
    if (seed % 2)
      read.reset(), copy.reset();
    else
      copy.reset(), read.reset();
    ASSERT_EQ(kept_read.size(), kept_copy.size());
    // Values moved out of either tree must still write alike after both trees are gone.
    for (std::size_t i = 0; i < kept_read.size(); ++i)
      EXPECT_EQ(write_compact(kept_read[i]), write_compact(kept_copy[i]));
  }
}

TEST(JsonRead, ReReadOfEveryWriterGivesTheSameValue) {
  // The document holds a string id, nested objects, -0.0, a long integer, a small exponent float,
  // and a string with a NUL, a lone surrogate and a pair.
  const std::string doc =
      R"({"id":"123","price":{"BTC":{"price":"0.00001234","enabled":true}},"n":-0.0,"big":123456789012345678901234,)"
      R"("list":[1,2.5,1e-7,null,false,"\u0000\ud800\ud83d\ude00"],"e":{}})";
  for (const ReadOptions& o : {ReadOptions{}, decimals()}) {
    const Value v = parse(doc, o);
    // In both modes, each writer's output must read back to the same canonical form, and the
    // compact write must read back to an equal value.
    for (const std::string& w : {write_compact(v), write_sorted(v), write_indent2(v), write_canonical(v)}) {
      const Value back = parse(w, o);
      EXPECT_EQ(write_canonical(back), write_canonical(v)) << w;
    }
    EXPECT_EQ(parse(write_compact(v), o), v);
  }
}

}  // namespace
