// The marketplace gateway: strict decoding, the persistent budget and nonce

#include "vantrel_customer/provider/test_shared.hpp"

namespace {

using namespace provider_tests;

// ======================================================================================
// Strict decoding
// ======================================================================================

TEST(SafeJson, NumbersAreExactAndKeepTheirForm) {
  EXPECT_EQ(provider::safe_json("10"), Value(10));
  const Value neg_zero = provider::safe_json("-0");
  ASSERT_TRUE(neg_zero.is_integer());
  EXPECT_EQ(neg_zero.integer_digits(), "0");
  const Value neg_zero_dec = provider::safe_json("-0.0");
  ASSERT_TRUE(neg_zero_dec.is_decimal());
  EXPECT_EQ(neg_zero_dec.as_decimal().to_string(), "-0.0");
  EXPECT_EQ(provider::safe_json("1.10").as_decimal().to_string(), "1.10");
  EXPECT_EQ(provider::safe_json("1e2").as_decimal().to_string(), "1E+2");
  EXPECT_EQ(provider::safe_json("0.1").as_decimal(), core::Decimal::parse("0.1"));
  EXPECT_EQ(provider::safe_json("123456789012345678901234567890").integer_digits(), "123456789012345678901234567890");
  EXPECT_TRUE(provider::safe_json("null").is_null());
  // A UTF-8 BOM is skipped; UTF-16 is detected; an escaped lone surrogate is kept.
  EXPECT_EQ(provider::safe_json("\xEF\xBB\xBF{\"a\":1}"), provider::safe_json("{\"a\":1}"));
  EXPECT_EQ(provider::safe_json(std::string("[\0001\0]\0", 6)), provider::safe_json("[1]"));
  EXPECT_EQ(provider::safe_json(R"("\ud800")").as_string(), "\xED\xA0\x80");
  // The same key in two sibling objects is fine.
  EXPECT_NO_THROW(provider::safe_json(R"([{"a":1},{"a":1}])"));
}

TEST(SafeJson, RawSurrogateHalvesPassAsThoseCodePoints) {
  // Written as two three-byte sequences, a high and a low half stay two code
  // points; only the escaped pair is one character.
  const std::string halves = "\xED\xA0\xBD\xED\xB8\x80";
  EXPECT_EQ(provider::safe_json("\"" + halves + "\"").as_string(), halves);
  EXPECT_EQ(provider::safe_json("\"\xED\xA0\x80\"").as_string(), "\xED\xA0\x80");
  EXPECT_EQ(provider::safe_json(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
  // So they sort by their own code points: before U+E000, where the
  // character U+1F600 sorts after it.
  const Value raw = provider::safe_json("{\"\xEE\x80\x80\":1,\"" + halves + "\":2}");
  EXPECT_EQ(core::json::write_canonical(raw), R"({"\ud83d\ude00":2,"\ue000":1})");
  const Value escaped = provider::safe_json(R"({"\ue000":1,"\ud83d\ude00":2})");
  EXPECT_EQ(core::json::write_canonical(escaped), R"({"\ue000":1,"\ud83d\ude00":2})");
}

TEST(SafeJson, RefusalsCarryTheirCodes) {
  struct Case {
    std::string body;
    std::string expected;  // "" = the reader's own message (anything but the two codes)
  };
  const std::vector<Case> cases = {
      {"[1, NaN]", "nonfinite_json"},
      {"Infinity", "nonfinite_json"},
      {"-Infinity", "nonfinite_json"},
      {R"({"a": {"b": -Infinity}})", "nonfinite_json"},
      {R"({"a": 1, "a": 1})", "duplicate_json_key"},
      {R"({"a": 1, "\u0061": 2})", "duplicate_json_key"},
      {R"([{"x": {"k": 1, "k": 2}}])", "duplicate_json_key"},
      {"", ""},
      {"{} x", ""},
      {"[1,]", ""},
      {"\"a\x01b\"", ""},
      {"\xFF\xFE\xFD", ""},
      {std::string(100000, '[') + std::string(100000, ']'), ""},
      {"1" + std::string(5000, '0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const std::string text = value_error_text([&] { provider::safe_json(c.body); });
    if (c.expected.empty()) {
      EXPECT_NE(text, "<no error>");
      EXPECT_NE(text, "nonfinite_json");
      EXPECT_NE(text, "duplicate_json_key");
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(NoRedirect, RefusesEveryRedirect) {
  EXPECT_EQ(value_error_text([] { provider::NoRedirect::redirect_request(); }), "redirect_forbidden");
  core::http::Policy policy;
  policy.redirects = core::http::RedirectMode::follow_https;
  provider::NoRedirect::configure(policy);
  EXPECT_EQ(policy.redirects, core::http::RedirectMode::refuse);
}

}  // namespace
