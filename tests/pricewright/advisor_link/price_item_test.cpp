/*
 * Checks provider_price_payload, which turns a rig id, a price text, a currency and a price unit
 * into the provider's price item, and digest_value over that item. The first test pins the exact
 * compact JSON and the digest of the item. It also checks that string and string_view arguments
 * build equal objects, and that the rig id comes out as a JSON integer even at 20 digits. The
 * second test changes one input at a time and expects each change to be refused with
 * premium_payload_invalid.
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

// ---- exact price item ----------------------------------------------------------

TEST(AdvisorPriceItem, ExactFormAndDigest) {
  // The middle part of the unit, lower-cased, becomes price.type ("TH" gives "th"), and the
  // currency becomes the key that holds the price text, as the compact form below shows.
  const json::Object item = advisor_link::provider_price_payload("123", "0.0001", "BTC", "BTC/TH/day");
  EXPECT_EQ(advisor_link::provider_price_payload(std::string("123"), std::string_view("0.0001"), "BTC", "BTC/TH/day"),
            item);
  EXPECT_EQ(json::write_compact(json::Value(item)), R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}})");
  EXPECT_TRUE(item.at("id").is_integer());
  // Pinning the digest as well as the text makes any change in how digest_value serializes the
  // item fail here too.
  EXPECT_EQ(advisor_link::digest_value(item), "801b240e746ebaa1344c6d664ec8b1959afab1555c3dc34c4639176c38661772");

  // A 20-digit rig id is written whole as a JSON integer.
  const json::Object big = advisor_link::provider_price_payload("98765432109876543210", "12.5", "DOGE", "DOGE/EH/day");
  EXPECT_EQ(json::write_compact(json::Value(big)),
            R"({"id":98765432109876543210,"price":{"type":"eh","DOGE":{"price":"12.5"}}})");
  EXPECT_EQ(advisor_link::digest_value(big), "aa2e0d023df0f1a851f25a1b1f3f172b6e503da1c5e520aaedddf798bbda2dc5");
}

// Each case changes one slot of the valid set ("123", "0.0001", "BTC", "BTC/TH/day"): a USD
// currency, a price ending in zero, rig 0 or 0123, a wrong or lower-case unit, a unit currency
// other than the given one, a lower-case currency, a negative price, an integer rig, or null.
TEST(AdvisorPriceItem, Refusals) {
  struct Case {
    json::Value rig, candidate, currency, unit;
  };
  const std::vector<Case> cases = {
      {"123", "0.0001", "USD", "USD/TH/day"},   {"123", "0.00010", "BTC", "BTC/TH/day"},
      {"0", "0.0001", "BTC", "BTC/TH/day"},     {"0123", "0.0001", "BTC", "BTC/TH/day"},
      {"123", "0.0001", "BTC", "BTC/day"},      {"123", "0.0001", "BTC", "BTC/th/day"},
      {"123", "0.0001", "BTC", "BTC/TH/hour"},  {"123", "0.0001", "BTC", "LTC/TH/day"},
      {"123", "0.0001", "btc", "btc/TH/day"},   {"123", "-1", "BTC", "BTC/TH/day"},
      {123, "0.0001", "BTC", "BTC/TH/day"},     {"123", nullptr, "BTC", "BTC/TH/day"},
      {"123", "0.0001", nullptr, "BTC/TH/day"}, {"123", "0.0001", "BTC", nullptr},
  };
  for (const Case& c : cases) {
    // The trace prints all four inputs as one JSON array, so a failing case can be named from the
    // output.
    SCOPED_TRACE(json::write_compact(json::Value(json::Array{c.rig, c.candidate, c.currency, c.unit})));
    // code_of yields "" when nothing is thrown, so a case that is wrongly accepted fails with an
    // empty code.
    EXPECT_EQ(code_of([&] { advisor_link::provider_price_payload(c.rig, c.candidate, c.currency, c.unit); }),
              "premium_payload_invalid");
  }
}

}  // namespace
