// The pricing reads (exact listing, bookings, quote), end to end through the
// real gateway against the fake marketplace and the fake price tickers.
#include "fakes/fake_marketplace.hpp"
#include "fakes/price_tickers.hpp"
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Registers the shared environment; gtest owns it, and the constant exists only to run the
// registration.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

using fakes::FakeMarketplace;

// The owner's default list holds ids "20", "3" and the number 100, and /rig/3 answers with a
// single object. `gateway` is the service's own client, passed directly to the reads under test.
class PricingReadsTest : public ServiceTest {
 protected:
  void SetUp() override {
    market.add_account(kKey, kSecret);
    market.set_handler("GET", "/rig/mine", [](const fakes::MarketCall&) {
      return FakeMarketplace::envelope_text(R"([{"id":"20"},{"id":"3"},{"id":100}])");
    });
    market.set_handler("GET", "/rig/3", [](const fakes::MarketCall&) {
      return FakeMarketplace::envelope_text(
          R"({"id":"3","name":"Rig 3","price":{"type":"th","BTC":{"enabled":true,"price":0.00010}},"minhours":3})");
    });
    auto o = options();
    o.client_factory = nullptr;
    o.gateway_origin = market.base_url();
    o.gateway_ca_file = market.ca_file();
    // Quotes come from the fake tickers' endpoints, so a test can change one source's reply and
    // see the result.
    o.btc_quote = [this] { return quotes::fetch_btc_usd_from(tickers.endpoints(), 10.0); };
    make(std::move(o));
    service->save_credentials(kKey, kSecret);
    gateway = service->client();
  }

  // Replaces the /rig/mine handler for the rest of the test.
  void own_rigs(const std::string& data) {
    market.set_handler("GET", "/rig/mine",
                       [data](const fakes::MarketCall&) { return FakeMarketplace::envelope_text(data); });
  }
  // Returns "METHOD endpoint body" for each call, so request bodies are compared as well.
  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& call : market.calls())
      out.push_back(call.request.method + " " + call.endpoint + " " + call.request.body);
    return out;
  }

  FakeMarketplace market;
  fakes::PriceTickers tickers;
  steward_core::ClientPtr gateway;
};

TEST_F(PricingReadsTest, TheExactListingIsReadAfreshWithTheOwnersIds) {
  const auto [listing, ids] = service->exact_listing(*gateway, "3");
  EXPECT_EQ(steward_core::canonical_text(Value(listing)),
            R"({"id":"3","minhours":3,"name":"Rig 3","price":{"BTC":{"enabled":true,"price":0.00010},"type":"th"}})");
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "20", "100"}));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{R"(GET /rig/mine {"hashrate":true})", "GET /rig/3 {}"}));
  for (const auto& call : market.calls()) EXPECT_TRUE(call.signed_ok) << call.refusal;
}

// Every malformed owner list is refused right after the one /rig/mine read. The cases cover a
// missing id, a repeated id, a set without 3, a non-numeric id, id 0, id 2.0, a total larger than
// its rows, and a non-list.
TEST_F(PricingReadsTest, TheOwnersListingSetMustBeExactlyAsExpected) {
  struct Case {
    std::string own;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"20"},{"name":"no id"},{"id":"3"}])", "provider_membership_changed"},
      {R"([{"id":"3"},{"id":"20"},{"id":"3"}])", "provider_membership_changed"},
      {R"([{"id":"20"},{"id":"100"}])", "provider_membership_changed"},
      {R"([{"id":"3"},{"id":"x1"}])", "provider_membership_changed"},
      {R"([{"id":"3"},{"id":0}])", "provider_membership_changed"},
      {R"([{"id":"3"},{"id":2.0}])", "provider_membership_changed"},
      {R"({"list":[{"id":"3"}],"total":2})", "provider_list_incomplete"},
      {R"("none")", "provider_list_invalid"},
  };
  for (const Case& c : cases) {
    own_rigs(c.own);
    market.clear_calls();
    EXPECT_EQ(code_of([&] { service->exact_listing(*gateway, "3"); }), c.code) << c.own;
    // Refused before the single listing is read.
    EXPECT_EQ(market.call_count(), 1u) << c.own;
  }
}

// Each answer is refused: two rows, another id, the text "03" (which is not "3"), and an empty
// list. A one-row list with the number 3 is accepted, and the id keeps its numeric form.
TEST_F(PricingReadsTest, TheSingleListingMustBeTheOneAskedFor) {
  const std::vector<std::string> answers = {
      R"([{"id":"3"},{"id":"3"}])",
      R"([{"id":"4"}])",
      R"({"id":"03"})",
      "[]",
  };
  for (const std::string& answer : answers) {
    market.set_handler("GET", "/rig/3",
                       [answer](const fakes::MarketCall&) { return FakeMarketplace::envelope_text(answer); });
    EXPECT_EQ(code_of([&] { service->exact_listing(*gateway, "3"); }), "provider_listing_changed") << answer;
  }
  market.set_handler("GET", "/rig/3",
                     [](const fakes::MarketCall&) { return FakeMarketplace::envelope_text(R"([{"id":3}])"); });
  EXPECT_EQ(service->exact_listing(*gateway, "3").first.at("id"), Value(3));
}

// Only a reply with no rental rows is clear, and a bare empty array counts as one. Any row, even
// an empty object, is a booking. A total above the row count, or an unknown shape, is refused. The
// request is the same every time: owner rentals of rig 3 as a number, without history, from 0, at
// most 100.
TEST_F(PricingReadsTest, BookingsAreClearOnlyWithoutAnyRentalRow) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"rentals":[],"total":"0"})", "clear"},
      {"[]", "clear"},
      {R"({"rentals":[{"id":"77","rig":{"id":"3"}}],"total":"1"})", "booked"},
      {R"({"rentals":[{}]})", "booked"},
      {R"({"rentals":[{"id":"77"}],"total":"5"})", "provider_list_incomplete"},
      {R"({"items":[]})", "provider_list_invalid"},
  };
  for (const Case& c : cases) {
    market.set_handler("GET", "/rental",
                       [c](const fakes::MarketCall&) { return FakeMarketplace::envelope_text(c.data); });
    market.clear_calls();
    std::string got;
    try {
      got = service->bookings_clear(*gateway, "3") ? "clear" : "booked";
    } catch (const StewardCoreError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.expected) << c.data;
    EXPECT_EQ(endpoints(), std::vector<std::string>{
                               R"(GET /rental {"type":"owner","history":false,"start":0,"limit":100,"rig":3})"});
  }
}

// After a clean two-source quote, losing one source or having one report 150 against the other's
// 100 both end in usd_quote_unavailable.
TEST_F(PricingReadsTest, OnlyATwoSourceQuoteIsUsed) {
  // Coinbase 100.00 and Kraken 101.0 agree: their median.
  EXPECT_EQ(service->quote().to_string(), "100.5");
  tickers.set_kraken_reply(fakes::Reply::json(500, "{}"));
  EXPECT_EQ(code_of([&] { service->quote(); }), "usd_quote_unavailable");  // single-source
  tickers.set_kraken_price("\"150.0\"");
  EXPECT_EQ(code_of([&] { service->quote(); }), "usd_quote_unavailable");  // divergent
}

class QuoteTest : public ServiceTest {};

// The quote's double becomes a decimal through its shortest text, so 101.7 stays "101.7". Zero and
// negative amounts are invalid amounts. A missing price, or any confidence other than two-source,
// is unavailable.
TEST_F(QuoteTest, TheQuoteBecomesAnExactDecimalThroughItsShortestText) {
  make();
  struct Case {
    quotes::ConsolidatedQuote quote;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{101.7, "two-source", {}, std::nullopt}, "101.7"},
      {{0.0, "two-source", {}, std::nullopt}, "provider_amount_invalid"},
      {{-5.0, "two-source", {}, std::nullopt}, "provider_amount_invalid"},
      {{std::nullopt, "two-source", {}, std::nullopt}, "usd_quote_unavailable"},
      {{101.7, "single-source", {}, "kraken:status"}, "usd_quote_unavailable"},
      {{std::nullopt, "none", {}, "coinbase:network"}, "usd_quote_unavailable"},
  };
  for (const Case& c : cases) {
    // Changing quote_answer changes what the next service->quote() call sees.
    quote_answer = c.quote;
    std::string got;
    try {
      got = service->quote().to_string();
    } catch (const StewardCoreError& e) {
      got = e.code();
    }
    // Streaming the confidence names the failing case in the message.
    EXPECT_EQ(got, c.expected) << c.quote.confidence;
  }
}

}  // namespace
}  // namespace service_test
