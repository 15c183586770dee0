/*
 * Tests the advisor_link validators: whole-text patterns, integer checks, normalization of the
 * advisor context and of the policy, and rig identity digests. Context and policy tests start from
 * the valid kContext and kPolicy texts. Each case applies one change through expect_member_cases,
 * and the test compares the refusal code with the expected one. A case marked ok expects an empty
 * code, so a refusal that should not happen also fails. The policy tests also pin how
 * normalize_policy places the six default members ahead of the given ones.
 */
#include "pricewright/advisor_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "pricewright/advisor_link/test_shared.hpp"

namespace {

namespace json = core::json;
using advisor_link::Pattern;
using advisor_link::TrustLinkError;
using namespace advisor_link_tests;

// ---- patterns ------------------------------------------------------------------

TEST(AdvisorPatterns, WholeTextMatches) {
  // One pattern, one input text, and whether the whole text must match.
  struct Case {
    Pattern pattern;
    std::string text;
    bool ok;
  };
  // The cases fix each pattern. An amount has up to 18 integer digits with no leading zero, plus
  // an optional fraction of 1 to 12 digits that does not end in 0. A digest has exactly 64
  // characters, and upper case is refused. A label has 1 to 80 characters with no space, newline
  // or non-ASCII byte. A rig id has 1 to 20 digits and no leading zero, so "0" fails. A token has
  // 16 to 128 letters, digits, '_' or '-'.
  const std::vector<Case> cases = {
      {Pattern::amount, "0", true},
      {Pattern::amount, "0.1", true},
      {Pattern::amount, "123456789012345678", true},
      {Pattern::amount, "1.000000000001", true},
      {Pattern::amount, "12.000000000001", true},
      {Pattern::amount, "0.10", false},
      {Pattern::amount, "1.0", false},
      {Pattern::amount, "01", false},
      {Pattern::amount, "00", false},
      {Pattern::amount, "1.", false},
      {Pattern::amount, ".5", false},
      {Pattern::amount, "-1", false},
      {Pattern::amount, "+1", false},
      {Pattern::amount, "1234567890123456789", false},
      {Pattern::amount, "1.0000000000001", false},
      {Pattern::amount, "1e5", false},
      {Pattern::amount, " 1", false},
      {Pattern::amount, "1\n", false},
      {Pattern::amount, "", false},
      {Pattern::amount, "\xd9\xa1", false},  // Arabic-Indic one: digits are ASCII only
      {Pattern::digest, std::string(64, 'a'), true},
      {Pattern::digest, std::string(64, 'A'), false},
      {Pattern::digest, std::string(63, '0'), false},
      {Pattern::digest, std::string(65, '0'), false},
      {Pattern::label, "a", true},
      {Pattern::label, "sha256_asic:eu-west/1.x", true},
      {Pattern::label, std::string(80, 'x'), true},
      {Pattern::label, std::string(81, 'x'), false},
      {Pattern::label, "", false},
      {Pattern::label, "a b", false},
      {Pattern::label, "caf\xc3\xa9", false},
      {Pattern::label, "a\n", false},
      {Pattern::rig, "1", true},
      {Pattern::rig, "12345678901234567890", true},
      {Pattern::rig, "123456789012345678901", false},
      {Pattern::rig, "0", false},
      {Pattern::rig, "07", false},
      {Pattern::rig, "", false},
      {Pattern::rig, "1a", false},
      {Pattern::token, std::string(16, 'A'), true},
      {Pattern::token, "abcDEF012_-abcdef", true},
      {Pattern::token, std::string(128, 'z'), true},
      {Pattern::token, std::string(15, 'A'), false},
      {Pattern::token, std::string(129, 'z'), false},
      {Pattern::token, std::string(16, '='), false},
      {Pattern::token, std::string(15, 'A') + "+", false},
  };
  // Every text is checked through both overloads, as a string_view and wrapped in a json::Value,
  // so the two must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(advisor_link::match(c.pattern, std::string_view(c.text)), c.ok);
    EXPECT_EQ(advisor_link::match(c.pattern, json::Value(c.text)), c.ok);
  }
  // Only a text can match.
  EXPECT_FALSE(advisor_link::match(Pattern::amount, json::Value(1)));
  // The integer 7 is refused by the rig pattern even though the text "7" would pass.
  EXPECT_FALSE(advisor_link::match(Pattern::rig, json::Value(7)));
  EXPECT_FALSE(advisor_link::match(Pattern::label, json::Value(nullptr)));
}

TEST(AdvisorPatterns, IntegerKinds) {
  EXPECT_TRUE(advisor_link::is_int(json::Value(0)));
  // The second argument is an inclusive lower bound: 5 passes with bound 5 and 4 does not. Without
  // it, -1 fails and 0 passes, so the default bound acts as 0.
  EXPECT_TRUE(advisor_link::is_int(json::Value(5), 5));
  EXPECT_FALSE(advisor_link::is_int(json::Value(4), 5));
  EXPECT_FALSE(advisor_link::is_int(json::Value(-1)));
  EXPECT_TRUE(advisor_link::is_int(json::Value(-1), -1));
  EXPECT_FALSE(advisor_link::is_int(json::Value(true)));
  // Parsed "1.0" is a non-integer JSON number even though its value is whole.
  EXPECT_FALSE(advisor_link::is_int(parse("1.0")));
  EXPECT_FALSE(advisor_link::is_int(json::Value("1")));
  // A 30-digit value still counts as an integer, so the check is not limited to values that fit in
  // 64 bits.
  EXPECT_TRUE(advisor_link::is_int(parse("123456789012345678901234567890")));
  EXPECT_FALSE(advisor_link::is_int(parse("-123456789012345678901234567890"), -5));
  // fail() raises the general response refusal, premium_response_invalid.
  EXPECT_EQ(code_of([] { advisor_link::fail(); }), "premium_response_invalid");
}

// ---- advisor context -----------------------------------------------------------

// One change to a valid record and whether the result must still be accepted.
struct MemberCase {
  // Shown through SCOPED_TRACE so a failing case can be identified.
  const char* name;
  // Edits a fresh copy of the valid record in place.
  std::function<void(json::Object&)> mutate;
  // True when the edited record must still be accepted, false when it must be refused with the
  // test's code.
  bool ok;
};

// The lambda keeps the two raw pointers, not copies of the text, so they must stay alive until the
// case runs. String literals do; so does thousand_ids.c_str(), because the string lives through
// the whole test.
std::function<void(json::Object&)> set_member(const char* key, const char* value_json) {
  return [key, value_json](json::Object& c) { c.set(key, parse(value_json)); };
}

// Applies each case to a fresh copy of `valid` and checks that `normalize` accepts it or refuses with `code`.
template <typename Normalize>
void expect_member_cases(const char* valid, const std::vector<MemberCase>& cases, Normalize normalize,
                         const char* code) {
  // Each case parses `valid` again, so edits never carry over from one case to the next.
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object record = parse_object(valid);
    c.mutate(record);
    // The record is wrapped back into a Value because the normalizers take a Value, which also
    // lets non-object inputs be tested.
    EXPECT_EQ(code_of([&] { normalize(json::Value(record)); }), c.ok ? "" : code);
  }
}

TEST(AdvisorContext, AcceptsAndCopies) {
  // A valid context is returned unchanged as an Object equal to the input.
  const json::Value context = parse(kContext);
  const json::Object normalized = advisor_link::normalize_context(context);
  EXPECT_EQ(json::Value(normalized), context);
  EXPECT_EQ(advisor_link::CONTEXT_FIELDS.size(), 14u);
  for (std::string_view name : advisor_link::CONTEXT_FIELDS) EXPECT_TRUE(normalized.contains(name)) << name;
}

TEST(AdvisorContext, Rules) {
  // Builds ["1","2",...,"1001"], 1001 ids in ascending numeric order.
  std::string many_ids = "[";
  for (int i = 1; i <= 1001; ++i) many_ids += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\"");
  many_ids += "]";
  // Cuts at the last comma, dropping ,"1001", which leaves exactly 1000 ids as the boundary case.
  std::string thousand_ids = many_ids.substr(0, many_ids.rfind(',')) + "]";
  // The cases fix the context rules. It has exactly 14 members, and each text member is matched
  // exactly. enabled_currencies is a non-empty, strictly ascending list from five known codes and
  // must include currency. own_listing_ids holds 1 to 1000 rig ids in strictly ascending numeric
  // order: "9" before "10" passes, and "9999999999999999999" before "10000000000000000000" passes,
  // though text order would put them the other way.
  const std::vector<MemberCase> cases = {
      {"13 members", [](json::Object& c) { c.erase("region"); }, false},
      {"15th member", set_member("extra", "1"), false},
      {"provider", set_member("provider", R"("MiningRigRentals")"), false},
      {"algorithm source", set_member("algorithm_source", R"("catalog")"), false},
      {"algorithm label", set_member("algorithm", R"("sha 256")"), false},
      {"revision upper case",
       set_member("catalog_revision", R"("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")"), false},
      {"region empty", set_member("region", R"("")"), false},
      {"capacity unit lower", set_member("capacity_unit", R"("th")"), false},
      {"capacity unit other than rate unit", set_member("capacity_unit", R"("PH")"), true},
      {"currency USD", set_member("currency", R"("USD")"), false},
      {"price unit lower", set_member("price_unit", R"("BTC/th/day")"), false},
      {"price unit hour", set_member("price_unit", R"("BTC/TH/hour")"), false},
      {"price unit other currency", set_member("price_unit", R"("LTC/TH/day")"), false},
      {"period as double", set_member("period_seconds", "86400.0"), false},
      {"period as text", set_member("period_seconds", R"("86400")"), false},
      {"period as true", set_member("period_seconds", "true"), false},
      {"period 3600", set_member("period_seconds", "3600"), false},
      {"capacity 0", set_member("advertised_capacity", R"("0")"), false},
      {"capacity 0.000000000001", set_member("advertised_capacity", R"("0.000000000001")"), true},
      {"capacity 18 digits", set_member("advertised_capacity", R"("999999999999999999.999999999999")"), true},
      {"capacity as number", set_member("advertised_capacity", "100"), false},
      {"current price 0", set_member("current_price", R"("0")"), true},
      {"current price 0.10", set_member("current_price", R"("0.10")"), false},
      {"currencies descending", set_member("enabled_currencies", R"(["BTC","BCH"])"), false},
      {"currencies repeated", set_member("enabled_currencies", R"(["BTC","BTC"])"), false},
      {"currencies without currency", [](json::Object& c) { c.set("enabled_currencies", parse(R"(["LTC"])")); }, false},
      {"currency LTC with BTC alone",
       [](json::Object& c) {
         // BTC is the only enabled currency, and the currency and price unit are both switched to
         // LTC. The refusal shows that currency must be one of enabled_currencies, not just agree
         // with price_unit.
         c.set("enabled_currencies", parse(R"(["BTC"])"));
         c.set("currency", json::Value("LTC"));
         c.set("price_unit", json::Value("LTC/TH/day"));
       },
       false},
      {"all five", set_member("enabled_currencies", R"(["BCH","BTC","DOGE","ETH","LTC"])"), true},
      {"six", set_member("enabled_currencies", R"(["BCH","BTC","DOGE","ETH","LTC","XMR"])"), false},
      {"unknown currency", set_member("enabled_currencies", R"(["BTC","XMR"])"), false},
      {"currency not a text", set_member("enabled_currencies", R"(["BTC",1])"), false},
      {"currencies empty", set_member("enabled_currencies", "[]"), false},
      {"currencies not a list", set_member("enabled_currencies", R"("BTC")"), false},
      {"ids 10 then 9", set_member("own_listing_ids", R"(["10","9"])"), false},
      {"ids 9 then 10", set_member("own_listing_ids", R"(["9","10"])"), true},
      {"id 07", set_member("own_listing_ids", R"(["07"])"), false},
      {"ids repeated", set_member("own_listing_ids", R"(["9","9"])"), false},
      {"ids empty", set_member("own_listing_ids", "[]"), false},
      {"1000 ids", set_member("own_listing_ids", thousand_ids.c_str()), true},
      {"1001 ids", set_member("own_listing_ids", many_ids.c_str()), false},
      {"id as integer", set_member("own_listing_ids", R"([9])"), false},
      {"20-digit id", set_member("own_listing_ids", R"(["99999999999999999999"])"), true},
      {"20 digits after 19", set_member("own_listing_ids", R"(["9999999999999999999","10000000000000000000"])"), true},
  };
  // normalize_context is passed as the normalizer, so every refusal must carry
  // premium_context_invalid.
  expect_member_cases(kContext, cases, advisor_link::normalize_context, "premium_context_invalid");
  // Non-objects and an empty object are refused with the same code as a bad member.
  for (const char* other : {"[]", "null", R"("x")", "{}"}) {
    EXPECT_EQ(code_of([&] { advisor_link::normalize_context(parse(other)); }), "premium_context_invalid") << other;
  }
}

// ---- advisor policy ------------------------------------------------------------

TEST(AdvisorPolicy, DefaultsAndTheirDigest) {
  const json::Object& defaults = advisor_link::policy_defaults();
  // Six defaults: three floors and a hysteresis fraction as the amount "0", and both daily bounds
  // null.
  EXPECT_EQ(json::write_compact(json::Value(defaults)),
            R"({"economic_floor":"0","opportunity_floor":"0","visibility_floor":"0","daily_lower":null,)"
            R"("daily_upper":null,"hysteresis_fraction":"0"})");
  EXPECT_EQ(advisor_link::digest_value(defaults), "01c02f17b4918cbd76e1b4654bfb8fddef66437cf3213bf2cda246c5b44bd056");
  // A top-level signature does not enter the digest; a nested one does.
  json::Object signed_copy = defaults;
  signed_copy.set("signature", json::Value("x"));
  EXPECT_EQ(advisor_link::digest_value(signed_copy), advisor_link::digest_value(defaults));
}

TEST(AdvisorPolicy, MergesDefaultsFirstThenGivenMembers) {
  const json::Object merged = advisor_link::normalize_policy(parse(kPolicy));
  // kPolicy gives 12 members, none of which is a default name, so 6 defaults plus 12 given members
  // make 18.
  ASSERT_EQ(merged.size(), 18u);
  std::vector<std::string> names;
  for (const auto& [name, value] : merged) names.push_back(name);
  const std::vector<std::string> expected_names = {
      "economic_floor",      "opportunity_floor", "visibility_floor", "daily_lower",      "daily_upper",
      "hysteresis_fraction", "revision",          "protected_floor",  "permitted_min",    "permitted_max",
      "premium_fraction",    "step_up",           "step_down",        "cooldown_seconds", "last_price_change_at",
      "delivery_ok",         "booking_safe",      "uncertain_write"};
  // Defaults come first in their own order, then the given members in kPolicy's order.
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(merged.at("economic_floor"), json::Value("0"));
  EXPECT_EQ(merged.at("daily_lower"), json::Value(nullptr));

  // A given member wins and keeps the default's position.
  json::Object given = parse_object(kPolicy);
  given.set("daily_upper", json::Value("0.0003"));
  const json::Object merged2 = advisor_link::normalize_policy(json::Value(given));
  // std::next(begin, 4) is the fifth member, the position daily_upper holds among the defaults.
  EXPECT_EQ(std::next(merged2.begin(), 4)->first, "daily_upper");
  EXPECT_EQ(merged2.at("daily_upper"), json::Value("0.0003"));
  // Every name in POLICY_FIELDS must be present after the merge.
  for (std::string_view name : advisor_link::POLICY_FIELDS) EXPECT_TRUE(merged2.contains(name)) << name;
}

TEST(AdvisorPolicy, Rules) {
  // Returns a mutator that removes one member, to prove that member is required.
  const auto drop = [](const char* key) { return [key](json::Object& c) { c.erase(key); }; };
  const auto band = [](const char* min, const char* max) {
    return [min, max](json::Object& c) {
      // Both ends of the band are set together, so a case controls each side of the min-to-max
      // comparison.
      c.set("permitted_min", json::Value(min));
      c.set("permitted_max", json::Value(max));
    };
  };
  // The cases fix the policy rules. All 12 given members are required and no extra member is
  // allowed. revision is a label. Floors, steps and fractions are amount texts, while daily_lower
  // and daily_upper may also be null. permitted_min must not exceed permitted_max by value.
  // premium_fraction runs from 0 to 0.5 inclusive. cooldown_seconds is an integer from 0 to 86400.
  // last_price_change_at is a non-negative integer of any size. The three flags are booleans.
  const std::vector<MemberCase> cases = {
      {"step_up missing", drop("step_up"), false},
      {"revision missing", drop("revision"), false},
      {"uncertain_write missing", drop("uncertain_write"), false},
      {"extra member", set_member("extra", R"("1")"), false},
      {"revision label", set_member("revision", R"("rev 7")"), false},
      {"floor 0.10", set_member("protected_floor", R"("0.10")"), false},
      {"economic floor as number", set_member("economic_floor", "0"), false},
      {"visibility floor null", set_member("visibility_floor", "null"), false},
      {"daily lower amount", set_member("daily_lower", R"("0.00007")"), true},
      {"daily lower bad", set_member("daily_lower", R"("x")"), false},
      {"hysteresis number", set_member("hysteresis_fraction", "0.1"), false},
      {"min equals max", set_member("permitted_min", R"("0.0002")"), true},
      {"min above max", set_member("permitted_min", R"("0.00020001")"), false},
      // Amounts compare by value, not by text: more digits can be the smaller.
      {"min 10 above max 9", band("10", "9"), false},
      {"min 9.999999999999 below max 10", band("9.999999999999", "10"), true},
      {"min 2 above max 10.5", band("2", "10.5"), true},
      {"min 0 and max 0", band("0", "0"), true},
      {"min 0.1 above max 0.09", band("0.1", "0.09"), false},
      {"18-digit min one above max", band("100000000000000000", "99999999999999999.999999999999"), false},
      {"18-digit min equals max", band("999999999999999999.999999999999", "999999999999999999.999999999999"), true},
      {"premium 0.5", set_member("premium_fraction", R"("0.5")"), true},
      {"premium 0.500000000001", set_member("premium_fraction", R"("0.500000000001")"), false},
      {"premium 0.499999999999", set_member("premium_fraction", R"("0.499999999999")"), true},
      {"premium 0", set_member("premium_fraction", R"("0")"), true},
      {"premium 1", set_member("premium_fraction", R"("1")"), false},
      {"premium 0.51", set_member("premium_fraction", R"("0.51")"), false},
      {"cooldown 86400", set_member("cooldown_seconds", "86400"), true},
      {"cooldown 86401", set_member("cooldown_seconds", "86401"), false},
      {"cooldown 0", set_member("cooldown_seconds", "0"), true},
      {"cooldown -1", set_member("cooldown_seconds", "-1"), false},
      {"cooldown true", set_member("cooldown_seconds", "true"), false},
      {"cooldown 600.0", set_member("cooldown_seconds", "600.0"), false},
      {"last change -1", set_member("last_price_change_at", "-1"), false},
      {"last change huge", set_member("last_price_change_at", "123456789012345678901234567890"), true},
      {"delivery_ok 1", set_member("delivery_ok", "1"), false},
      {"booking_safe null", set_member("booking_safe", "null"), false},
      // Floors, steps and bands are not compared with one another.
      {"floor above max", set_member("protected_floor", R"("1")"), true},
      {"lower above upper",
       [](json::Object& c) {
         c.set("daily_lower", json::Value("2"));
         c.set("daily_upper", json::Value("1"));
       },
       true},
  };
  // normalize_policy is passed as the normalizer, so every refusal must carry
  // premium_policy_invalid.
  expect_member_cases(kPolicy, cases, advisor_link::normalize_policy, "premium_policy_invalid");
  // "{}" is refused even though the defaults could fill part of it, because the 12 given members
  // are required.
  for (const char* other : {"[]", "null", "{}"}) {
    EXPECT_EQ(code_of([&] { advisor_link::normalize_policy(parse(other)); }), "premium_policy_invalid") << other;
  }
}

// ---- rig identity ------------------------------------------------------------------

TEST(AdvisorRigIdentity, DigestAndRefusals) {
  // A valid rig id is turned into a 64-character digest text.
  EXPECT_EQ(advisor_link::rig_identity("123"), "e6b0b125e35b8dfa0f36aedf72301479a71a523ab0b23ea6771283aa3354a12e");
  // Each bad id fails the rig pattern: a leading zero, empty text, zero, a non-digit, and 21
  // digits.
  for (const char* bad : {"0123", "", "0", "12a", "123456789012345678901"}) {
    EXPECT_EQ(code_of([&] { advisor_link::rig_identity(bad); }), "rig_id_invalid") << bad;
  }
}

}  // namespace
