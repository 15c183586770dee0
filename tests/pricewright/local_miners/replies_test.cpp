/*
 * Tests the reply helpers of local_miners. json() reads a raw reply strictly. rows() returns a
 * named section's array, text() and number() turn a parsed value into a short trimmed string or a
 * bounded non-negative decimal string, and success() classifies the STATUS section. Every table
 * goes through code_of, so a normal return compares as "ok" and a thrown LocalMinerError compares
 * as its code. Values built with parsed() keep fractions as decimals, so text() and number() see
 * exact digits, such as the trailing zero of "12.50".
 */
#include "pricewright/local_miners/replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_miners.hpp"
#include "support/refusal.hpp"

namespace {

using core::json::Value;
using local_miners::LocalMinerError;

std::string code_of(const std::function<void()>& f) { return support::refusal_code<LocalMinerError>(f, "ok"); }

Value parsed(const std::string& text) {
  core::json::ReadOptions o;
  // Decimal mode keeps "3.7" and "250.0" as written digits rather than binary doubles, which the
  // exact-string expectations below depend on.
  o.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, o);
}

TEST(LocalMinerReplies, StrictJsonReader) {
  // This text is well-formed JSON, 100 arrays deep inside an object. Its case expects
  // miner_json_invalid, so the reader refuses nesting at or below this depth.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  // The reply of MAX_BYTES + 1 spaces is refused for its size even though it is only blanks.
  // Duplicate keys are caught at any depth, not just at the top level. Well-formed JSON whose top
  // level is not an object gets miner_response_invalid rather than miner_json_invalid.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"STATUS":[]})", "ok"},
      {" {\"a\":1}\r\n", "ok"},
      {"", "miner_response_size_invalid"},
      {std::string(local_miners::MAX_BYTES + 1, ' '), "miner_response_size_invalid"},
      {R"({"a":1,"a":2})", "miner_duplicate_response_key"},
      {R"({"x":{"a":1,"b":{"a":1,"a":1}}})", "miner_duplicate_response_key"},
      {"\xEF\xBB\xBF{}", "miner_json_invalid"},
      {R"({"a":NaN})", "miner_json_invalid"},
      {R"({"a":Infinity})", "miner_json_invalid"},
      {R"({"a":-Infinity})", "miner_json_invalid"},
      {"{\"a\":\"\xFF\"}", "miner_json_invalid"},
      {"{\"a\":\"\xED\xA0\x80\"}", "miner_json_invalid"},  // raw surrogate bytes
      {R"({"a":1})"
       "x",
       "miner_json_invalid"},
      {"{", "miner_json_invalid"},
      {"{\"a\":" + nested + "}", "miner_json_invalid"},
      {"[1]", "miner_response_invalid"},
      {"\"text\"", "miner_response_invalid"},
      {"null", "miner_response_invalid"},
  };
  for (const auto& [raw, expected] : cases) {
    // The init-capture is needed because a C++17 lambda cannot capture a structured binding
    // directly. The message is cut to 60 characters so the oversized case does not flood the
    // output.
    EXPECT_EQ(code_of([&raw = raw] { local_miners::json(raw); }), expected) << raw.substr(0, 60);
  }
  // Numbers stay exact: decimals keep their digits, integers any size.
  const auto o = local_miners::json(R"({"a":1.50,"b":123456789012345678901234567890,"c":1E+3})");
  ASSERT_TRUE(o.at("a").is_decimal());
  EXPECT_EQ(o.at("a").as_decimal().to_string(), "1.50");
  EXPECT_EQ(o.at("b").integer_digits(), "123456789012345678901234567890");
  // json() keeps the exponent form "1E+3" as written; it is number() that later expands it to
  // "1000".
  EXPECT_EQ(o.at("c").as_decimal().to_string(), "1E+3");
}

TEST(LocalMinerReplies, SectionRows) {
  std::string rows64 = "[";
  // This builds "[{},{},...]" with 64 empty objects, putting a comma before each one except the
  // first.
  for (int i = 0; i < 64; ++i) rows64 += std::string(i ? "," : "") + "{}";
  // rows65 must be taken from rows64 before rows64 gets its closing bracket, or the extra row
  // would land after the "]".
  const std::string rows65 = rows64 + ",{}]";
  rows64 += "]";
  // These cases show that a section must be an array of 1 to 64 objects under its exact key. An
  // empty array, an object, null, a non-object row, 65 rows or a lower-case key all give
  // miner_section_unavailable.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"DEVS":[{"a":1}]})", "ok"},
      {R"({"DEVS":)" + rows64 + "}", "ok"},
      {R"({"DEVS":)" + rows65 + "}", "miner_section_unavailable"},
      {R"({"DEVS":[]})", "miner_section_unavailable"},
      {R"({"DEVS":{}})", "miner_section_unavailable"},
      {R"({"DEVS":[{},1]})", "miner_section_unavailable"},
      {R"({"DEVS":null})", "miner_section_unavailable"},
      {R"({"devs":[{}]})", "miner_section_unavailable"},
  };
  for (const auto& [raw, expected] : cases) {
    const auto payload = local_miners::json(raw);
    EXPECT_EQ(code_of([&] { local_miners::rows(payload, "DEVS"); }), expected) << raw.substr(0, 40);
  }
  const auto payload = local_miners::json(R"({"DEVS":[{"a":1}]})");
  // The addresses are compared to show that rows() returns a reference into the payload rather
  // than a copy, so the payload must outlive the returned rows.
  EXPECT_EQ(&local_miners::rows(payload, "DEVS"), &payload.at("DEVS").as_array()) << "the array itself";
}

TEST(LocalMinerReplies, ShortPrintableTexts) {
  const std::string long160 = std::string(159, 'x') + "\xC3\xA9";  // 160 characters, 161 bytes
  // Integers come back as their digits, and strings come back trimmed of Unicode white space as
  // well as ASCII. Up to 160 characters are kept, counted as code points rather than bytes. Any
  // other case gives "": non-integers, exponents, booleans, null, containers, blank text, control
  // characters or a lone surrogate. Markup is returned unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"12345", "12345"},
      {"-7", "-7"},
      {R"("  S19 XP  ")", "S19 XP"},
      {"\"\\u3000Nano\\u00a0\"", "Nano"},  // Unicode white space stripped
      {"\"" + long160 + "\"", long160},
      {"\"" + std::string(161, 'x') + "\"", ""},
      {"3.7", ""},
      {"1E+2", ""},
      {"true", ""},
      {"null", ""},
      {"[\"a\"]", ""},
      {"{}", ""},
      {R"("")", ""},
      {R"("   ")", ""},
      {R"("a\tb")", ""},
      {R"("a\u007fb")", ""},
      {R"("a\u0000")", ""},
      {R"("\ud800x")", ""},                                     // a lone surrogate is not a text
      {R"("<b>Miner</b> & \"co\"")", "<b>Miner</b> & \"co\""},  // data, taken as it is
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(local_miners::text(parsed(json)), expected) << json;
  }
  const auto obj = local_miners::json(R"({"Msg":" hi "})");
  // The two-argument form reads one member of an object, and a missing member gives "" just as an
  // unusable value does.
  EXPECT_EQ(local_miners::text(obj, "Msg"), "hi");
  EXPECT_EQ(local_miners::text(obj, "Missing"), "");
}

TEST(LocalMinerReplies, BoundedNonNegativeNumbers) {
  struct Case {
    std::string json;
    std::string maximum;
    std::optional<std::string> expected;
  };
  const std::string digits64(64, '9');
  // A number is accepted bare or quoted, with blanks around it, and any exponent is expanded to
  // plain digits, so "1.5E-3" gives "0.0015". The maximum is inclusive, and the value keeps its
  // written fraction: "250.0" passes a maximum of 250, but "250.1" does not. Negatives are
  // refused, and so are text and non-numbers. Digits finer than the 30th decimal place are refused
  // too. The 64-digit case (34 + 30) passes, while the 65-digit case is refused.
  const std::vector<Case> cases = {
      {R"("12.50")", "1e30", "12.50"},
      {"12.50", "1e30", "12.50"},
      {R"("1E+3")", "1e30", "1000"},
      {"1E+3", "1e30", "1000"},
      {R"("1.5E-3")", "1e30", "0.0015"},
      {R"(" 61.5 ")", "1e30", "61.5"},
      {"0", "1e30", "0"},
      {"42", "1e30", "42"},
      {"-1", "1e30", std::nullopt},
      {R"("-0.5")", "1e30", std::nullopt},
      {R"("NaN")", "1e30", std::nullopt},
      {R"("Infinity")", "1e30", std::nullopt},
      {R"("abc")", "1e30", std::nullopt},
      {R"("")", "1e30", std::nullopt},
      {"true", "1e30", std::nullopt},
      {"null", "1e30", std::nullopt},
      {"[1]", "1e30", std::nullopt},
      {"250", "250", "250"},
      {"250.0", "250", "250.0"},
      {"250.1", "250", std::nullopt},
      {"1e30", "1e30", "1000000000000000000000000000000"},
      {"1.000000000000000000000000000001e30", "1e30", std::nullopt},
      {"0.000000000000000000000000000001", "1e30", "0.000000000000000000000000000001"},  // exponent -30
      {"0.0000000000000000000000000000001", "1e30", std::nullopt},                       // exponent -31
      {"0." + digits64.substr(0, 30), "1e40", "0." + digits64.substr(0, 30)},
      {digits64.substr(0, 34) + "." + digits64.substr(0, 30), "1e40",
       digits64.substr(0, 34) + "." + digits64.substr(0, 30)},
      {digits64.substr(0, 35) + "." + digits64.substr(0, 30), "1e40", std::nullopt},  // 65 digits
  };
  for (const auto& c : cases) {
    // std::nullopt stands for a refused value, and any other result is the normalised decimal
    // text.
    EXPECT_EQ(local_miners::number(parsed(c.json), c.maximum), c.expected) << c.json << " max " << c.maximum;
  }
}

TEST(LocalMinerReplies, StatusSection) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"STATUS":[{"STATUS":"S","Code":11,"Msg":"Summary"}]})", "ok"},
      {R"({"STATUS":[{"STATUS":"I"}]})", "ok"},
      {R"({"STATUS":[{"STATUS":"W","Msg":"No pools"}]})", "ok"},
      {R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"Access denied to '127.0.0.1' for 'summary' command"}]})",
       "miner_host_or_command_not_permitted"},
      {R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"anything"}]})", "miner_host_or_command_not_permitted"},
      {R"({"STATUS":[{"STATUS":"E","Code":45.0}]})", "miner_host_or_command_not_permitted"},
      {R"({"STATUS":[{"STATUS":"E","Code":7,"Msg":"ACCESS DENIED"}]})", "miner_host_or_command_not_permitted"},
      {R"({"STATUS":[{"STATUS":"E","Code":"45","Msg":"x"}]})", "miner_command_unavailable_or_denied"},
      {R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"Invalid command"}]})", "miner_command_not_supported"},
      {R"({"STATUS":[{"STATUS":"E","Code":14,"Msg":"INVALID COMMAND"}]})", "miner_command_not_supported"},
      {R"({"STATUS":[{"STATUS":"E","Msg":"Unknown Command 'ascset'"}]})", "miner_command_not_supported"},
      {R"({"STATUS":[{"STATUS":"E","Code":23,"Msg":"No device"}]})", "miner_command_unavailable_or_denied"},
      {R"({"STATUS":[{"STATUS":"s"}]})", "miner_command_unavailable_or_denied"},
      {R"({"STATUS":[{"Msg":"no status member"}]})", "miner_command_unavailable_or_denied"},
      {R"({"STATUS":[{"STATUS":"S"},{"STATUS":"E","Code":45}]})", "miner_host_or_command_not_permitted"},
      {R"({"STATUS":[]})", "miner_section_unavailable"},
      {R"({"SUMMARY":[{}]})", "miner_section_unavailable"},
  };
  for (const auto& [raw, expected] : cases) {
    const auto payload = local_miners::json(raw);
    EXPECT_EQ(code_of([&] { local_miners::success(payload); }), expected) << raw;
  }
}

}  // namespace
