/*
 * Drives quotes::fetch_btc_usd_from against a PriceTickers fake that serves two loopback HTTPS
 * price sources, then checks the quote it returns: the confidence label, the price, the kept
 * observations and the comma-joined per-source error tags. Each test first sets the fake's
 * replies, such as statuses, bodies, trickled bodies, redirects, a foreign CA or proxy variables.
 * After the fetch it reads the requests the fake recorded. quotes::consolidate and the two
 * response parsers are also called directly on in-memory inputs, so the spread and parsing rules
 * are checked without any network.
 */
#include "pricewright/quotes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "fakes/https_server.hpp"
#include "fakes/price_tickers.hpp"
#include "support/assets.hpp"
#include "support/refusal.hpp"
#include "support/scoped_env.hpp"

namespace {

using core::json::Value;
using fakes::PriceTickers;
using fakes::Reply;

// Per-source deadline in seconds for most fetches; the trickle tests pass their own shorter or
// longer values.
constexpr double kTimeout = 5.0;

// The sources' stored answers, which the fake serves by default (Coinbase
// 100.00, Kraken 101.0).
std::string coinbase_spot() { return support::asset("price_tickers/coinbase_spot.json"); }
// Each observation's raw text and response hash are compared with these files byte for byte, so
// the fake must serve them unchanged.
std::string kraken_ticker() { return support::asset("price_tickers/kraken_ticker.json"); }

// The quote requests honour proxy variables; a proxy set in the environment
// that runs the tests must not carry them off the loopback fakes.
class LoopbackOnly : public ::testing::Environment {
 public:
  // Both spellings are set because HTTP clients may read either one; EnvironmentProxyIsHonoured
  // clears them for its own scope only.
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
};
// Registration at static initialisation makes gtest run SetUp once before any test; the returned
// pointer is kept only so the call happens.
[[maybe_unused]] ::testing::Environment* const loopback_only = ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

// Non-finite literals are allowed so inputs such as Infinity get past the JSON reader and reach
// the parser under test, which must refuse them itself.
Value json(const std::string& text) {
  core::json::ReadOptions options;
  options.allow_nonfinite = true;
  return core::json::parse(text, options);
}

// Turns the refusal code into something EXPECT_EQ can print, with a placeholder when the call
// threw no ValueError, so a missing refusal fails with a readable mismatch.
template <typename Fn>
std::string value_error(Fn&& fn) {
  const std::string code = support::refusal_code<core::ValueError>(std::forward<Fn>(fn));
  return code.empty() ? "<no error>" : code;
}

// rfind with position 0 can only match at the start, so this is a prefix test; an absent error
// counts as no match.
bool starts_with(const std::optional<std::string>& text, const std::string& prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

TEST(Quotes, TwoAgreeingSourcesGiveTheMidpoint) {
  PriceTickers tickers;
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);

  EXPECT_EQ(quote.confidence, "two-source");
  // Midpoint of 100.0 and 101.0; exact equality holds because both halves and their mean are
  // representable.
  EXPECT_EQ(quote.price, 100.5);
  EXPECT_FALSE(quote.error.has_value());
  ASSERT_EQ(quote.observations.size(), 2u);
  EXPECT_EQ(quote.observations[0].provider, "coinbase");
  EXPECT_EQ(quote.observations[0].price, 100.0);
  EXPECT_EQ(quote.observations[0].raw, coinbase_spot());
  EXPECT_EQ(quote.observations[1].provider, "kraken");
  EXPECT_EQ(quote.observations[1].price, 101.0);
  // The hash is of the body exactly as served, which ties response_hash to the raw bytes kept in
  // the observation.
  EXPECT_EQ(quotes::response_hash(quote.observations[1]), core::crypto::sha256_hex(kraken_ticker()));

  // Exactly the two requests, with the fixed headers and Kraken's pair.
  const auto coinbase = tickers.coinbase().requests();
  const auto kraken = tickers.kraken().requests();
  ASSERT_EQ(coinbase.size(), 1u);
  ASSERT_EQ(kraken.size(), 1u);
  EXPECT_EQ(coinbase[0].target, "/v2/prices/BTC-USD/spot");
  EXPECT_EQ(kraken[0].target, "/0/public/Ticker?pair=XBTUSD");
  // Both requests must carry the same fixed headers and no body.
  for (const auto& request : {coinbase[0], kraken[0]}) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Orbisk-Tariff-Pilot/0.1");
    EXPECT_TRUE(request.body.empty());
  }
}

TEST(Quotes, DisagreeingSourcesAreDivergent) {
  PriceTickers tickers;
  tickers.set_coinbase_price("100");
  // The Kraken price is passed as a quoted JSON string, as the real ticker sends it, while
  // Coinbase's is wrapped by the fake itself.
  tickers.set_kraken_price("\"103\"");
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "divergent");
  EXPECT_FALSE(quote.price.has_value());
  EXPECT_EQ(quote.observations.size(), 2u);
  // Spread 3 against midpoint 101.5 gives 2.955%, shown rounded to two places; against the lower
  // price it would be 3%, so the figure fixes the midpoint as the base.
  EXPECT_EQ(quote.error, "quote spread 2.96% exceeds 2%");
}

TEST(Quotes, ConsolidationTable) {
  struct Case {
    double coinbase, kraken;
    const char* confidence;
    std::optional<double> price;
    std::optional<std::string> error;
  };
  // Each row runs consolidate alone: 99 and 101 have midpoint 100 and spread 2/100 = 2%, which
  // passes; 96 and 99.12 have midpoint 97.56 and spread 3.12/97.56 = 3.198%, printed as 3.20%.
  const std::vector<Case> cases{
      {100.0, 100.0, "two-source", 100.0, std::nullopt},
      {99.0, 101.0, "two-source", 100.0, std::nullopt},  // a spread of exactly 2% is still usable
      {101.0, 99.0, "two-source", 100.0, std::nullopt},
      {100.0, 103.0, "divergent", std::nullopt, "quote spread 2.96% exceeds 2%"},
      {96.0, 99.12, "divergent", std::nullopt, "quote spread 3.20% exceeds 2%"},
  };
  for (const auto& c : cases) {
    const auto quote = quotes::consolidate({{"coinbase", c.coinbase, "a"}, {"kraken", c.kraken, "b"}}, {});
    EXPECT_EQ(quote.confidence, c.confidence) << c.coinbase << " " << c.kraken;
    EXPECT_EQ(quote.price, c.price) << c.coinbase << " " << c.kraken;
    EXPECT_EQ(quote.error, c.error) << c.coinbase << " " << c.kraken;
  }
  // With no observations the failures are joined by commas in the order given, and no price is
  // formed.
  const auto none = quotes::consolidate({}, {"coinbase:timeout", "kraken:http_503"});
  EXPECT_EQ(none.confidence, "none");
  EXPECT_EQ(none.error, "coinbase:timeout,kraken:http_503");
}

TEST(Quotes, OneSourceDownGivesSingleSource) {
  PriceTickers tickers;
  // Both rate-limit and server-error statuses must drop only Kraken, keeping the Coinbase price of
  // 100.0 as a single-source quote.
  for (int status : {429, 503}) {
    tickers.set_kraken_reply(Reply::json(status, "{}"));
    const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
    EXPECT_EQ(quote.confidence, "single-source");
    EXPECT_EQ(quote.price, 100.0);
    ASSERT_EQ(quote.observations.size(), 1u);
    EXPECT_EQ(quote.observations[0].provider, "coinbase");
    EXPECT_TRUE(starts_with(quote.error, "kraken:")) << quote.error.value_or("");
  }

  // A source that is not listening at all.
  tickers.set_kraken_price("\"101.0\"");
  // A stopped listener gives a connection failure rather than an HTTP status; it must still be
  // reported under the coinbase tag.
  tickers.coinbase().stop();
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "single-source");
  EXPECT_EQ(quote.price, 101.0);
  EXPECT_EQ(quote.observations.at(0).provider, "kraken");
  EXPECT_TRUE(starts_with(quote.error, "coinbase:")) << quote.error.value_or("");
}

TEST(Quotes, BothSourcesFailing) {
  PriceTickers tickers;
  tickers.set_coinbase_reply(Reply::json(500, "{}"));
  tickers.set_kraken_reply(Reply::text(200, "not json"));
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "none");
  EXPECT_FALSE(quote.price.has_value());
  EXPECT_TRUE(quote.observations.empty());
  ASSERT_TRUE(quote.error.has_value());
  // Only the tag prefixes are fixed, because the reasons after them depend on the failure kind;
  // exactly one comma means exactly two entries, Coinbase first.
  const auto comma = quote.error->find(',');
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(quote.error->substr(0, 9), "coinbase:");
  EXPECT_EQ(quote.error->substr(comma + 1, 7), "kraken:");
  EXPECT_EQ(quote.error->find(',', comma + 1), std::string::npos);
}

TEST(Quotes, MalformedAnswersFailOnlyThatSource) {
  PriceTickers tickers;
  // Each reply must fail Coinbase alone: zero and -1 parse but are refused as non-positive by the
  // fetch, while the others fail in JSON reading, shape or UTF-8 checking.
  const std::vector<Reply> bad_coinbase{
      Reply::json(200, PriceTickers::coinbase_body("0")),
      Reply::json(200, PriceTickers::coinbase_body("-1")),
      Reply::json(200, PriceTickers::coinbase_body("\"NaN\"")),
      Reply::json(200, PriceTickers::coinbase_body("\"abc\"")),
      Reply::json(200, PriceTickers::coinbase_body("NaN")),
      Reply::json(200, R"({"data":[]})"),
      Reply::json(200, R"({"data":{"amount":"100.00")"),
      Reply::json(200, "{\"data\":{\"amount\":\"100\xff\"}}"),  // not UTF-8
      Reply::json(200, ""),
  };
  for (const auto& reply : bad_coinbase) {
    tickers.set_coinbase_reply(reply);
    const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
    EXPECT_EQ(quote.confidence, "single-source") << reply.body;
    EXPECT_EQ(quote.price, 101.0) << reply.body;
    EXPECT_TRUE(starts_with(quote.error, "coinbase:")) << reply.body;
  }
}

TEST(Quotes, BodySizeCap) {
  PriceTickers tickers;
  const std::string base = coinbase_spot();
  // Space padding keeps the JSON valid, so only the size decides the outcome; MAX_BODY_BYTES is
  // asserted to be 1048576.
  const std::string exact = base + std::string(quotes::MAX_BODY_BYTES - base.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);

  tickers.set_coinbase_reply(Reply::json(200, exact));
  auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "two-source");
  EXPECT_EQ(quote.observations.at(0).raw.size(), 1048576u);

  // One byte over the cap must fail the source even though the body is still valid JSON.
  tickers.set_coinbase_reply(Reply::json(200, exact + " "));
  quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "single-source");
  EXPECT_TRUE(starts_with(quote.error, "coinbase:")) << quote.error.value_or("");
}

TEST(Quotes, TricklingSourcesAreCutAtTheDeadline) {
  PriceTickers tickers;
  // Always another byte before the idle time-out, never the end of the body.
  const auto trickle = [](std::string body) {
    // 4000 padding bytes at one byte per 20 ms take 80 s, so the reply never finishes within any
    // idle time-out and only the total deadline can end it.
    return Reply::trickle(200, body + std::string(4000, ' '), 1, std::chrono::milliseconds(20));
  };
  tickers.set_coinbase_reply(trickle(coinbase_spot()));
  tickers.set_kraken_reply(trickle(kraken_ticker()));
  const auto started = std::chrono::steady_clock::now();
  // A 0.5 s deadline cuts both trickles; the 30 s bound is loose on purpose and only proves the
  // wait did not run to the end of the trickle.
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), 0.5);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(quote.confidence, "none");
  EXPECT_EQ(quote.error, "coinbase:timeout,kraken:timeout");
  // Each trickle would last 80 s; the per-source deadline ends both far sooner.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(Quotes, OneTricklingSourceLeavesTheOtherUsable) {
  PriceTickers tickers;
  tickers.set_kraken_reply(
      Reply::trickle(200, kraken_ticker() + std::string(4000, ' '), 1, std::chrono::milliseconds(20)));
  // Long enough for the prompt source even under a sanitizer on a busy machine.
  const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), 2.0);
  EXPECT_EQ(quote.confidence, "single-source");
  EXPECT_EQ(quote.price, 100.0);
  ASSERT_EQ(quote.observations.size(), 1u);
  EXPECT_EQ(quote.observations[0].provider, "coinbase");
  EXPECT_EQ(quote.error, "kraken:timeout");
}

TEST(Quotes, RedirectsAreFollowedOnlyToHttps) {
  PriceTickers tickers;
  fakes::HttpsFake moved;
  moved.on("GET", "/spot",
           [](const fakes::RecordedRequest&) { return Reply::json(200, PriceTickers::coinbase_body("\"100.50\"")); });
  // A 302 to another HTTPS fake is followed, and its 100.50 becomes the Coinbase observation.
  tickers.set_coinbase_reply(Reply::redirect(302, moved.base_url() + "/spot"));
  auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "two-source");
  EXPECT_EQ(quote.observations.at(0).price, 100.5);
  EXPECT_EQ(moved.request_count(), 1u);

  fakes::HttpsFake plain(fakes::Scheme::http);
  plain.on("GET", "/spot",
           [](const fakes::RecordedRequest&) { return Reply::json(200, PriceTickers::coinbase_body("\"100.50\"")); });
  // A redirect to plain HTTP must be refused before any request is sent, which the fake's zero
  // count confirms.
  tickers.set_coinbase_reply(Reply::redirect(302, plain.base_url() + "/spot"));
  quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
  EXPECT_EQ(quote.confidence, "single-source");
  EXPECT_TRUE(starts_with(quote.error, "coinbase:"));
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(Quotes, UntrustedCertificateFailsTheSource) {
  PriceTickers tickers;
  fakes::TestCa other_ca;
  auto endpoints = tickers.endpoints();
  // Only the trusted CA file is swapped, so both sources fail the certificate check and report
  // tls.
  endpoints.ca_file = other_ca.ca_file();
  const auto quote = quotes::fetch_btc_usd_from(endpoints, kTimeout);
  EXPECT_EQ(quote.confidence, "none");
  EXPECT_EQ(quote.error, "coinbase:tls,kraken:tls");
}

TEST(Quotes, EnvironmentProxyIsHonoured) {
  PriceTickers tickers;
  {
    // Clearing no_proxy and pointing both proxy spellings at port 1 routes every request into a
    // dead proxy; ScopedEnv restores the old values when the block ends.
    const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
    const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1");  // nothing listens there
    const support::ScopedEnv d("HTTPS_PROXY", "http://127.0.0.1:1");
    const auto quote = quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout);
    EXPECT_EQ(quote.confidence, "none");
    EXPECT_EQ(tickers.coinbase().request_count() + tickers.kraken().request_count(), 0u);
  }
  // Once the variables are restored, the same fake answers normally again, which shows the earlier
  // failure came from the proxy.
  EXPECT_EQ(quotes::fetch_btc_usd_from(tickers.endpoints(), kTimeout).confidence, "two-source");
}

TEST(QuoteParsers, Coinbase) {
  EXPECT_EQ(quotes::parse_coinbase(json(R"({"data":{"amount":"100.00"}})")), 100.0);
  EXPECT_EQ(quotes::parse_coinbase(json(R"({"data":{"amount":65000.5}})")), 65000.5);
  // Non-positive prices are the caller's refusal, not the reader's.
  EXPECT_EQ(quotes::parse_coinbase(json(R"({"data":{"amount":"-1"}})")), -1.0);
  // Shape errors, such as a non-object root or data, give one message; a present but unusable
  // amount gives the other.
  const std::vector<std::pair<const char*, const char*>> bad{
      {"[]", "unexpected Coinbase response"},
      {R"({"data":"x"})", "unexpected Coinbase response"},
      {R"({})", "unexpected Coinbase response"},
      {R"({"data":{}})", "Coinbase price missing"},
      {R"({"data":{"amount":"abc"}})", "Coinbase price missing"},
      {R"({"data":{"amount":"NaN"}})", "Coinbase price missing"},
      {R"({"data":{"amount":Infinity}})", "Coinbase price missing"},
      {R"({"data":{"amount":true}})", "Coinbase price missing"},
  };
  for (const auto& [text, message] : bad) {
    // The lambda captures text by reference under a new name, because structured bindings cannot
    // be captured directly before C++20.
    EXPECT_EQ(value_error([&text = text] { quotes::parse_coinbase(json(text)); }), message) << text;
  }
}

TEST(QuoteParsers, Kraken) {
  // The first pair in document order, whatever its name.
  EXPECT_EQ(quotes::parse_kraken(json(R"({"result":{"ZZZ":{"c":["101.0"]},"AAA":{"c":["7"]}}})")), 101.0);
  // The first element of c may be a number or a string; later elements are ignored.
  EXPECT_EQ(quotes::parse_kraken(json(R"({"result":{"X":{"c":[99.5,"1"]}}})")), 99.5);
  // Kraken's own error form has no result object and fails as an unexpected response; an empty
  // result, a bad c array and an unparseable first element each have their own message.
  const std::vector<std::pair<const char*, const char*>> bad{
      {R"({"error":["EGeneral:Internal error"]})", "unexpected Kraken response"},
      {R"({"result":[]})", "unexpected Kraken response"},
      {R"({"result":{}})", "Kraken result empty"},
      {R"({"result":{"X":[]}})", "Kraken ticker missing"},
      {R"({"result":{"X":{"c":[]}}})", "Kraken ticker missing"},
      {R"({"result":{"X":{"c":"101"}}})", "Kraken ticker missing"},
      {R"({"result":{"X":{"c":["abc"]}}})", "Kraken price missing"},
      {R"({"result":{"X":{"c":[null]}}})", "Kraken price missing"},
  };
  for (const auto& [text, message] : bad) {
    EXPECT_EQ(value_error([&text = text] { quotes::parse_kraken(json(text)); }), message) << text;
  }
}

}  // namespace
