// The marketplace gateway: strict decoding, the persistent budget and nonce

#include "vantrel_customer/provider/test_shared.hpp"

#include "support/assets.hpp"

namespace {

using namespace provider_tests;

// ======================================================================================
// The customer provider against the fake marketplace over HTTPS
// ======================================================================================

class ProviderTest : public ::testing::Test {
 protected:
  // Every test's marketplace knows the test key and secret and has canned answers for the rig
  // list, whoami and the batch write.
  void SetUp() override {
    market.add_account(kKey, kSecret);
    market.set_body("GET", "/rig/mine", support::asset("marketplace/rig_mine.json"));
    market.set_data("GET", "/whoami", core::json::parse(R"({"authed":true,"userid":5})"));
    market.set_body("POST", "/rig/batch", support::asset("marketplace/rig_batch.json"));
  }

  // A budget per profile name; all of them share the ledger under dir/shared and the fixture
  // clock.
  std::shared_ptr<ProviderBudget> new_budget(const std::string& profile = "profile") {
    BudgetOptions o;
    o.reading = clock.fn();
    o.nonce_path = dir / "shared" / provider::NONCE_FILE_NAME;
    return std::make_shared<ProviderBudget>(dir / profile / provider::BUDGET_FILE_NAME, kKey, o);
  }

  // A gateway on the real HTTPS transport, counting the exchanges it starts.
  std::unique_ptr<CustomerProvider> make(std::shared_ptr<ProviderBudget> b = nullptr) {
    // With no budget given, the fixture's budget is used, so gateways made this way share one
    // budget.
    if (!b) b = budget;
    provider::ProviderOptions o;
    auto https = provider::https_transport(market.base_url(), market.ca_file());
    // Wraps the real HTTPS transport to count exchanges, which lets a test show that a refusal
    // never reached the network.
    o.transport = [this, https](const std::string& m, const std::string& e, const std::string& body,
                                const core::http::Headers& h) {
      // exchanges is atomic because some tests reach the transport from other threads.
      ++exchanges;
      return https(m, e, body, h);
    };
    return std::make_unique<CustomerProvider>(secrets::Credentials(kKey, kSecret), b, o);
  }

  // A gateway on a scripted transport.
  std::unique_ptr<CustomerProvider> make_scripted(provider::Transport t) {
    provider::ProviderOptions o;
    o.transport = std::move(t);
    return std::make_unique<CustomerProvider>(secrets::Credentials(kKey, kSecret), budget, o);
  }

  // The data member of a stored marketplace answer.
  static Value data_of(std::string_view asset) { return core::json::parse(support::asset(asset))["data"]; }
  // The one item the write tests treat as valid, with its members in the order id, then price.
  static Value item_123() { return core::json::parse(R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}})"); }

  // Members initialize in declaration order, so dir and clock exist before budget, whose
  // initializer new_budget reads both.
  fs::path dir = support::sandbox("provider");
  TestClock clock{ClockReading{kT0}};
  FakeMarketplace market;
  std::shared_ptr<ProviderBudget> budget = new_budget();
  std::atomic<int> exchanges{0};
};

// The first nonce is kT0 * 10000, and the second, taken at the same reading, is one above it. The
// signature is the HMAC-SHA1 hex with the secret over key, nonce and endpoint, without the /api/v2
// prefix. Content-Length 17 is the length of {"hashrate":true}.
TEST_F(ProviderTest, SendsTheSignedHeadersAndJsonBodyByteForByte) {
  auto gateway = make();
  const provider::ApiResponse r = gateway->own_rigs();
  EXPECT_EQ(r.payload, data_of("marketplace/rig_mine.json"));
  EXPECT_EQ(r.endpoint, "/rig/mine");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(r.elapsed_ms, 0.0);
  // A successful answer keeps no raw body and no rate-limit data.
  EXPECT_TRUE(r.raw_body.empty());
  EXPECT_TRUE(r.rate_limit.empty());
  gateway->get("/whoami");

  const auto calls = market.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string nonce = std::to_string(kT0 * 10000);
  const std::string sign = core::crypto::hmac_sha1_hex(kSecret, kKey + nonce + "/rig/mine");
  const std::string port = std::to_string(market.server().port());
  const std::string expected_head =
      "GET /api/v2/rig/mine HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      port +
      "\r\n"
      "x-api-key: " +
      kKey +
      "\r\n"
      "x-api-sign: " +
      sign +
      "\r\n"
      "x-api-nonce: " +
      nonce +
      "\r\n"
      "Content-Type: application/json\r\n"
      "User-Agent: Orbisk-Vantrel/0.1\r\n"
      "Content-Length: 17\r\n\r\n";
  EXPECT_EQ(calls[0].request.raw_head, expected_head);
  EXPECT_EQ(calls[0].request.body, R"({"hashrate":true})");
  EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
  // No params: the body is "{}", signed over the endpoint alone.
  EXPECT_EQ(calls[1].request.body, "{}");
  EXPECT_EQ(calls[1].nonce, std::to_string(kT0 * 10000 + 1));
  EXPECT_TRUE(calls[1].signed_ok) << calls[1].refusal;
  // Both requests count as attempts.
  EXPECT_EQ(attempts(*budget), 2);
}

// The allow-list admits GET /rig/mine, or GET of 1 to 100 ids without leading zeros joined by ';',
// and POST /rig/batch only while armed. Each refusal comes before the budget, the ledger and the
// transport.
TEST_F(ProviderTest, AllowListRefusesBeforeAnyAttemptNonceOrNetwork) {
  auto gateway = make();
  std::string ids100, ids101;
  // ids100 becomes "1;2;...;100". i = 101 goes to ids101 with no separator, and the line after the
  // loop turns ids101 into the 101-id list.
  for (int i = 1; i <= 101; ++i) {
    (i <= 100 ? ids100 : ids101) += (i > 1 && i <= 100 ? ";" : "") + std::to_string(i);
  }
  ids101 = ids100 + ";" + ids101;
  // The 100-id target gets an answer, so the allowed case completes.
  market.set_handler("GET", "/rig/" + ids100, [](const fakes::MarketCall&) { return FakeMarketplace::envelope(1); });
  market.set_data("GET", "/rig/1;22;333", Value(Array{}));
  market.set_data("GET", "/rig/123456789012345678901234567890", Value(Array{}));
  struct Case {
    std::string method, endpoint;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/rig/1;22;333", true},
      {"GET", "/rig/" + ids100, true},
      {"GET", "/rig/123456789012345678901234567890", true},
      {"GET", "/rig/mine", true},
      {"GET", "/rig/" + ids101, false},
      {"GET", "/rig/0", false},
      {"GET", "/rig/012", false},
      {"GET", "/rig/1;", false},
      {"GET", "/rig/1;;2", false},
      {"GET", "/rig/;1", false},
      {"GET", "/rig/", false},
      {"GET", "/rig/mine/", false},
      {"GET", "/rig?x=1", false},
      {"GET", "/rig/mine#a", false},
      {"GET", "/account", false},
      {"GET", "/info/algos/sha256", false},
      {"GET", "/riggroup/5", false},
      {"GET", "rig/mine", false},
      {"GET", "/rig/batch", false},
      {"get", "/rig/mine", false},
      {"post", "/rig/batch", false},
      {"PUT", "/rig/mine", false},
      {"DELETE", "/rig/mine", false},
      {"POST", "/rig/batch", false},  // not armed
      {"POST", "/rig/mine", false},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because the id lists are long.
    SCOPED_TRACE(c.method + " " + c.endpoint.substr(0, 60));
    const int calls_before = exchanges;
    const std::int64_t attempts_before = attempts(*budget);
    const std::int64_t nonce_before = ledger_nonce(*budget);
    if (c.allowed) {
      EXPECT_NO_THROW(gateway->request(c.method, c.endpoint));
      EXPECT_EQ(exchanges, calls_before + 1);
    } else {
      expect_api_error([&] { gateway->request(c.method, c.endpoint); }, "customer_endpoint_forbidden",
                       "Unsupported customer provider operation", std::nullopt, true);
      EXPECT_EQ(exchanges, calls_before);
      EXPECT_EQ(attempts(*budget), attempts_before);
      EXPECT_EQ(ledger_nonce(*budget), nonce_before);
    }
  }
  // The endpoint methods outside the list.
  const std::int64_t attempts_before = attempts(*budget);
  // The typed methods for endpoints outside the list refuse the same way, spending no attempt and
  // starting no exchange.
  const int calls_before = exchanges;
  expect_api_error([&] { gateway->account_identity(); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->algo_info("BTC", "sha256"); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->rig_group("5"); }, "customer_endpoint_forbidden");
  expect_api_error([&] { gateway->update_rigs(Array{item_123()}); }, "customer_endpoint_forbidden");
  EXPECT_EQ(attempts(*budget), attempts_before);
  EXPECT_EQ(exchanges, calls_before);
}

// Only a header spelled Retry-After in that exact case, holding plain digits, sets the block; any
// other value or spelling falls back to 60. The result is clamped to 60 through 3600, so a huge
// digit string saturates at 3600.
TEST_F(ProviderTest, ThrottledAnswersBackOffByTheirRetryAfter) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::string header = "Retry-After";
    std::int64_t blocked_for;
  };
  const std::vector<Case> cases = {
      {"120", "120", "Retry-After", 120},
      {"0 is raised to the minimum", "0", "Retry-After", 60},
      {"1.5 is no digits", "1.5", "Retry-After", 60},
      {"empty", "", "Retry-After", 60},
      {"HTTP date", "Wed, 21 Oct 2015 07:28:00 GMT", "Retry-After", 60},
      {"signed", "+300", "Retry-After", 60},
      {"missing", std::nullopt, "Retry-After", 60},
      {"lower-case name only", "300", "retry-after", 60},
      {"huge saturates to the maximum", "99999999999999999999999999", "Retry-After", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A profile per case, so a block from an earlier case does not carry over.
    budget = new_budget(c.name);
    auto gateway = make();
    market.queue_reply("GET", "/rig/mine", FakeMarketplace::throttled(c.value, c.header));
    expect_api_error([&] { gateway->own_rigs(); }, "provider_throttled", "Provider asked to slow down", 429, true);
    EXPECT_EQ(clock_row(*budget).blocked, kT0 + c.blocked_for);
    // The throttled answer still spent its attempt.
    EXPECT_EQ(attempts(*budget), 1);
    // The key is blocked for every gateway of the profile, without a request.
    const int before = exchanges;
    // A new gateway on the same budget is refused by the stored block, without an exchange.
    expect_api_error([&] { make()->own_rigs(); }, "provider_throttled", "Provider budget is temporarily exhausted");
    EXPECT_EQ(exchanges, before);
  }
}

// Any status other than 200 is provider_unavailable with that status. A 3xx whose Location is http
// or https in any case, ftp, or relative is unavailable with no status and is not followed. JSON
// with NaN, Infinity, duplicate keys or trailing text is a schema error. Anything that is not an
// object with success exactly true and a data member is rejected.
TEST_F(ProviderTest, UnacceptableAnswersEndInTheirCodes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string code, message;
    std::optional<int> status;
  };
  const std::string not_accepted = "Provider did not accept request";
  const std::string unavailable = "Provider response unavailable";
  const std::string schema = "Provider schema could not be verified";
  const std::string rejected = "Provider rejected request";
  const std::vector<Case> cases = {
      {"201", FakeMarketplace::envelope(Value(1), 201), "provider_unavailable", not_accepted, 201},
      {"204", Reply::json(204, ""), "provider_unavailable", not_accepted, 204},
      {"500", FakeMarketplace::http_error(500, std::string(100000, 'e')), "provider_unavailable", not_accepted, 500},
      {"404", FakeMarketplace::rejected("nope", 404), "provider_unavailable", not_accepted, 404},
      {"302 to the marketplace itself", FakeMarketplace::redirect(302, market.base_url() + "/rig/mine"),
       "provider_unavailable", unavailable, std::nullopt},
      {"307", FakeMarketplace::redirect(307, "https://127.0.0.1:1/elsewhere"), "provider_unavailable", unavailable,
       std::nullopt},
      {"300 without a location", Reply::json(300, "{}"), "provider_unavailable", not_accepted, 300},
      // A redirect is a target of the web's schemes (or a relative one); any
      // other 3xx is an ordinary status.
      {"302 relative", FakeMarketplace::redirect(302, "/rig/mine"), "provider_unavailable", unavailable, std::nullopt},
      {"303 to ftp", FakeMarketplace::redirect(303, "ftp://127.0.0.1:1/x"), "provider_unavailable", unavailable,
       std::nullopt},
      {"308 to HTTP in capitals", FakeMarketplace::redirect(308, "HTTP://127.0.0.1:1/x"), "provider_unavailable",
       unavailable, std::nullopt},
      {"302 to javascript", FakeMarketplace::redirect(302, "javascript:alert(1)"), "provider_unavailable", not_accepted,
       302},
      {"301 to a file", FakeMarketplace::redirect(301, "file:///etc/passwd"), "provider_unavailable", not_accepted,
       301},
      {"307 to a mail address", FakeMarketplace::redirect(307, "mailto:a@example.com"), "provider_unavailable",
       not_accepted, 307},
      {"not JSON", FakeMarketplace::raw(200, "<html>"), "provider_schema_invalid", schema, std::nullopt},
      {"NaN", FakeMarketplace::raw(200, R"({"success":true,"data":NaN})"), "provider_schema_invalid", schema,
       std::nullopt},
      {"Infinity", FakeMarketplace::raw(200, R"({"success":true,"data":[Infinity]})"), "provider_schema_invalid",
       schema, std::nullopt},
      {"duplicate key", FakeMarketplace::raw(200, R"({"success":true,"data":{"a":1,"a":1}})"),
       "provider_schema_invalid", schema, std::nullopt},
      {"trailing data", FakeMarketplace::raw(200, R"({"success":true,"data":1} x)"), "provider_schema_invalid", schema,
       std::nullopt},
      {"no data", FakeMarketplace::raw(200, R"({"success":true})"), "provider_rejected", rejected, std::nullopt},
      {"success 1", FakeMarketplace::raw(200, R"({"success":1,"data":[]})"), "provider_rejected", rejected,
       std::nullopt},
      {"success text", FakeMarketplace::raw(200, R"({"success":"true","data":[]})"), "provider_rejected", rejected,
       std::nullopt},
      {"success false", FakeMarketplace::rejected("bad key"), "provider_rejected", rejected, std::nullopt},
      {"an array", FakeMarketplace::raw(200, R"([{"success":true,"data":1}])"), "provider_rejected", rejected,
       std::nullopt},
      {"null", FakeMarketplace::raw(200, "null"), "provider_rejected", rejected, std::nullopt},
  };
  auto gateway = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the calls makes call_count count only this case's exchanges.
    market.clear_calls();
    market.queue_reply("GET", "/rig/mine", c.reply);
    const std::int64_t attempts_before = attempts(*budget);
    expect_api_error([&] { gateway->own_rigs(); }, c.code, c.message, c.status, true);
    // Exactly one exchange: a redirect is never followed.
    EXPECT_EQ(market.call_count(), 1u);
    EXPECT_EQ(attempts(*budget), attempts_before + 1);  // the attempt stays spent
  }
}

// A data member of null is a valid payload. Numbers keep their written digits, so 1.10 keeps its
// trailing zero and a 24-digit integer stays exact.
TEST_F(ProviderTest, PayloadIsTheDataMemberDecodedStrictly) {
  auto gateway = make();
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::raw(200, R"({"success":true,"data":null})"));
  EXPECT_TRUE(gateway->own_rigs().payload.is_null());
  market.queue_reply("GET", "/rig/mine",
                     FakeMarketplace::envelope_text(R"({"price":0.00012,"n":1.10,"big":123456789012345678901234})"));
  const Value p = gateway->own_rigs().payload;
  EXPECT_EQ(p["price"].as_decimal().to_string(), "0.00012");
  EXPECT_EQ(p["n"].as_decimal().to_string(), "1.10");
  EXPECT_EQ(p["big"].integer_digits(), "123456789012345678901234");
}

// A body of exactly MAX_BODY_BYTES is accepted. The envelope {"success":true,"data":""} takes 26
// bytes, leaving MAX_BODY_BYTES - 26 for the string, and one byte more is provider_body_limit.
TEST_F(ProviderTest, BodyCapIsExactOnBothTransports) {
  auto gateway = make();
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::oversized(provider::MAX_BODY_BYTES));
  const Value payload = gateway->own_rigs().payload;
  EXPECT_EQ(payload.as_string().size(), provider::MAX_BODY_BYTES - 26);
  market.queue_reply("GET", "/rig/mine", FakeMarketplace::oversized(provider::MAX_BODY_BYTES + 1));
  expect_api_error([&] { gateway->own_rigs(); }, "provider_body_limit", "Provider response is too large", std::nullopt,
                   true);

  // Another transport that hands over too much is held to the same cap.
  for (std::size_t size : {provider::MAX_BODY_BYTES + 1, provider::MAX_BODY_BYTES + 1000}) {
    auto scripted =
        make_scripted([size](const std::string&, const std::string&, const std::string&, const core::http::Headers&) {
          // The prefix is 24 bytes; then size - 26 x characters and the closing "} make the body
          // exactly `size` bytes.
          std::string body = R"({"success":true,"data":")";
          body += std::string(size - body.size() - 2, 'x') + "\"}";
          return provider::TransportReply{200, {}, body};
        });
    // The cap applies to whatever any transport returns, not only to the HTTPS one.
    expect_api_error([&] { scripted->own_rigs(); }, "provider_body_limit");
  }
}

// 1000 error bytes at one per 200 ms would take 200 s, far past the 3000 ms deadline. An answer in
// time with an empty body therefore shows the transport stopped after the head, while header names
// keep the spelling the server sent.
TEST_F(ProviderTest, TransportLeavesAnErrorBodyUnread) {
  // The error body trickles for minutes: reading it would run into the
  // deadline, so an answer in time shows it was never read.
  provider::TransportLimits limits;
  limits.total = std::chrono::milliseconds(3000);
  auto https = provider::https_transport(market.base_url(), market.ca_file(), limits);
  std::optional<provider::TransportReply> seen;
  auto gateway = make_scripted(
      [&](const std::string& m, const std::string& e, const std::string& body, const core::http::Headers& h) {
        seen = https(m, e, body, h);
        return *seen;
      });
  market.queue_reply(
      "GET", "/rig/mine",
      Reply::trickle(500, std::string(1000, 'e'), 1, std::chrono::milliseconds(200), {{"X-Mixed-Case", "kept"}}));
  expect_api_error([&] { gateway->own_rigs(); }, "provider_unavailable", "Provider did not accept request", 500, true);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->status, 500);
  EXPECT_TRUE(seen->body.empty());
  bool found = false;
  for (const auto& [name, value] : seen->headers) found = found || (name == "X-Mixed-Case" && value == "kept");
  EXPECT_TRUE(found) << "header names as the server spelled them";
}

// The impostor's certificate fails against the trusted CA file, so the handshake ends before any
// request reaches it.
TEST_F(ProviderTest, UnreachableOrUntrustedPeerIsUnavailable) {
  // A server whose certificate is not from the trusted CA.
  fakes::TestCa other_ca;
  FakeMarketplace impostor(other_ca);
  impostor.add_account(kKey, kSecret);
  provider::ProviderOptions o;
  o.transport = provider::https_transport(impostor.base_url(), market.ca_file());
  CustomerProvider gateway(secrets::Credentials(kKey, kSecret), budget, o);
  expect_api_error([&] { gateway.own_rigs(); }, "provider_unavailable", "Provider response unavailable", std::nullopt,
                   true);
  EXPECT_EQ(impostor.call_count(), 0u);

  // A peer that stalls past the total deadline.
  market.queue_reply("GET", "/rig/mine",
                     Reply::trickle(200, std::string(1000, ' '), 1, std::chrono::milliseconds(200)));
  // 1000 bytes trickled at one per 200 ms against a 1500 ms deadline; the call must give up well
  // within the 10-second bound below.
  provider::TransportLimits limits;
  limits.total = std::chrono::milliseconds(1500);
  o.transport = provider::https_transport(market.base_url(), market.ca_file(), limits);
  CustomerProvider slow(secrets::Credentials(kKey, kSecret), budget, o);
  const auto start = std::chrono::steady_clock::now();
  expect_api_error([&] { slow.own_rigs(); }, "provider_unavailable", "Provider response unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The proxies point at port 1 and no_proxy is removed, so a 200 with one call at the marketplace
// shows the transport connected directly.
TEST_F(ProviderTest, ProxySettingsAreIgnored) {
  // Nothing listens on the proxy: a transport that used it would fail.
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
  const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1"), d("HTTPS_PROXY", "http://127.0.0.1:1");
  const support::ScopedEnv e("all_proxy", "http://127.0.0.1:1"), f("ALL_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(make()->own_rigs().status, 200);
  EXPECT_EQ(market.call_count(), 1u);
}

// Moving the clock back from kT0 + 10 to kT0 + 9 refuses the next request before it reaches the
// transport.
TEST_F(ProviderTest, ClockRollbackPausesTheGateway) {
  auto gateway = make();
  clock.set(kT0 + 10);
  gateway->own_rigs();
  clock.set(kT0 + 9);
  const int before = exchanges;
  expect_api_error([&] { gateway->own_rigs(); }, "clock_rollback");
  EXPECT_EQ(exchanges, before);
}

// execute_exact checks the item, spends an attempt and a nonce, and calls the hook once while
// armed. It then sends {"rigs":[item]} with the caller's member order and is disarmed afterwards.
TEST_F(ProviderTest, ExactWriteSendsTheCallersItemAfterTheHook) {
  auto gateway = make();
  // The caller's member order is kept in the body.
  const Value item = core::json::parse(R"({"price":{"BTC":{"price":"0.0001"},"type":"th"},"id":123})");
  int hook_calls = 0;
  const provider::ApiResponse r = gateway->execute_exact(item, [&] {
    ++hook_calls;
    EXPECT_TRUE(gateway->armed());
    EXPECT_EQ(market.call_count(), 0u);  // right before the transport
    EXPECT_EQ(attempts(*budget), 1);     // after the attempt and the nonce
    EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
  });
  EXPECT_EQ(hook_calls, 1);
  // Arming lasts only through the hook and the send.
  EXPECT_FALSE(gateway->armed());
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.endpoint, "/rig/batch");
  EXPECT_EQ(r.payload, data_of("marketplace/rig_batch.json"));
  const auto calls = market.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "POST");
  // The target gains the /api/v2 prefix.
  EXPECT_EQ(calls[0].request.target, "/api/v2/rig/batch");
  EXPECT_EQ(calls[0].request.body, R"({"rigs":[{"price":{"BTC":{"price":"0.0001"},"type":"th"},"id":123}]})");
  EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
  // And once more in the canonical order.
  gateway->execute_exact(item_123(), [] {});
  // item_123's own order, id before price, comes out unchanged.
  EXPECT_EQ(market.calls()[1].request.body, R"({"rigs":[{"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}}]})");
}

// Shape errors are the ValueError provider_item_invalid, and content errors are the TrustLinkError
// premium_payload_invalid. In either case the hook never runs and no attempt, nonce or exchange is
// spent.
TEST_F(ProviderTest, ExactWriteRefusesAnyOtherItemBeforeAnything) {
  auto gateway = make();
  struct Case {
    std::string name, item;
    std::string expected;  // value error text, or "premium:<code>"
  };
  const std::vector<Case> cases = {
      {"id as text", R"({"id":"123","price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"boolean id", R"({"id":true,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"fraction id", R"({"id":123.0,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"no id", R"({"price":{"type":"th","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"two currencies", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"},"LTC":{"price":"1"}}})",
       "provider_item_invalid"},
      {"price not an object", R"({"id":123,"price":"0.0001"})", "provider_item_invalid"},
      {"no price", R"({"id":123})", "provider_item_invalid"},
      {"currency value not an object", R"({"id":123,"price":{"type":"th","BTC":"0.0001"}})", "provider_item_invalid"},
      {"extra top-level member", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}},"x":1})",
       "provider_item_invalid"},
      {"extra price member", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001","y":1}}})",
       "provider_item_invalid"},
      {"type in capitals", R"({"id":123,"price":{"type":"TH","BTC":{"price":"0.0001"}}})", "provider_item_invalid"},
      {"not an object", R"([{"id":123}])", "provider_item_invalid"},
      {"amount as a number", R"({"id":123,"price":{"type":"th","BTC":{"price":0.0001}}})",
       "premium:premium_payload_invalid"},
      {"missing amount", R"({"id":123,"price":{"type":"th","BTC":{}}})", "premium:premium_payload_invalid"},
      {"currency USD", R"({"id":123,"price":{"type":"th","USD":{"price":"0.0001"}}})",
       "premium:premium_payload_invalid"},
      {"unknown unit", R"({"id":123,"price":{"type":"xh","BTC":{"price":"0.0001"}}})",
       "premium:premium_payload_invalid"},
      {"missing type", R"({"id":123,"price":{"BTC":{"price":"0.0001"}}})", "premium:premium_payload_invalid"},
      {"amount 0.00010", R"({"id":123,"price":{"type":"th","BTC":{"price":"0.00010"}}})",
       "premium:premium_payload_invalid"},
      {"rig id 0", R"({"id":0,"price":{"type":"th","BTC":{"price":"0.0001"}}})", "premium:premium_payload_invalid"},
  };
  // hook_calls is shared by all cases, so the check after the loop covers every one of them.
  int hook_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fractions are parsed as decimals, so amounts and fractional ids reach the gateway as decimal
    // values.
    const Value item = core::json::parse(c.item, {core::json::FractionMode::as_decimal});
    std::string got;
    // Each outcome becomes one comparable text: "<sent>", "premium:" plus the code, the ValueError
    // text, or "other:" for any other exception.
    try {
      gateway->execute_exact(item, [&] { ++hook_calls; });
      got = "<sent>";
    } catch (const advisor_link::TrustLinkError& e) {
      got = "premium:" + e.code();
    } catch (const core::ValueError& e) {
      got = e.what();
    } catch (const std::exception& e) {
      got = std::string("other:") + e.what();
    }
    EXPECT_EQ(got, c.expected);
    // A refused item never leaves the gateway armed.
    EXPECT_FALSE(gateway->armed());
  }
  // A hook that cannot be called.
  EXPECT_EQ(value_error_text([&] { gateway->execute_exact(item_123(), provider::BeforeSend()); }),
            "provider_item_invalid");
  // Neither the refused items nor the empty hook called a hook, made an exchange, spent an attempt
  // or stored a nonce.
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(attempts(*budget), 0);
  EXPECT_EQ(ledger_nonce(*budget), -1);
}

// When the hook throws, the attempt and the nonce are already spent and nothing is sent. The
// exception passes through as its own type, and the gateway is disarmed, so a later update_rigs is
// forbidden.
TEST_F(ProviderTest, HookFailureSpendsAnAttemptAndANonceAndSendsNothing) {
  auto gateway = make();
  struct HookRefused : std::runtime_error {
    HookRefused() : std::runtime_error("hook_refused") {}
  };
  EXPECT_THROW(gateway->execute_exact(item_123(), [] { throw HookRefused(); }), HookRefused);
  EXPECT_FALSE(gateway->armed());
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(attempts(*budget), 1);
  EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
  expect_api_error([&] { gateway->update_rigs(Array{item_123()}); }, "customer_endpoint_forbidden");
  // A failed send disarms too.
  market.queue_reply("POST", "/rig/batch", FakeMarketplace::http_error(500));
  // A 500 answer to the write also leaves the gateway disarmed.
  expect_api_error([&] { gateway->execute_exact(item_123(), [] {}); }, "provider_unavailable");
  EXPECT_FALSE(gateway->armed());
}

// From inside the hook, writes through either gateway give the ValueError provider_send_busy and
// reads give the ApiError dispatch_busy. All of them return at once instead of waiting on what the
// outer write holds.
TEST_F(ProviderTest, HookStartingAnotherRequestIsRefusedNotDeadlocked) {
  auto gateway = make();
  auto other = make(new_budget("other-profile"));
  std::vector<std::string> seen;
  auto run = std::async(std::launch::async, [&] {
    gateway->execute_exact(item_123(), [&] {
      seen.push_back(value_error_text([&] { gateway->execute_exact(item_123(), [] {}); }));
      seen.push_back(value_error_text([&] { other->execute_exact(item_123(), [] {}); }));
      seen.push_back(value_error_text([&] { gateway->own_rigs(); }));
      seen.push_back(value_error_text([&] { other->own_rigs(); }));
    });
  });
  // The 30-second bound turns a deadlock into a test failure.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlocked";
  run.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"provider_send_busy", "provider_send_busy", "ApiError:dispatch_busy",
                                            "ApiError:dispatch_busy"}));
  EXPECT_EQ(market.call_count(), 1u);  // only the outer write
  // The refused inner calls spent no attempt; only the outer write counts.
  EXPECT_EQ(attempts(*budget), 1);
}

// While one thread sits armed in its hook, armed() reads false on another thread. update_rigs from
// a third thread is refused by the allow-list at once.
TEST_F(ProviderTest, ArmingNeverLeaksToAnotherThread) {
  auto gateway = make();
  std::promise<void> in_hook, release;
  auto released = release.get_future().share();
  auto writer = std::async(std::launch::async, [&] {
    return gateway->execute_exact(item_123(), [&] {
      in_hook.set_value();
      released.wait();
    });
  });
  in_hook.get_future().wait();
  // Another thread of the same object, while the writer is armed and holds
  // the locks: refused at once by the allow-list, no lock awaited.
  EXPECT_FALSE(gateway->armed());
  // The intruder runs on its own thread, so the 10-second wait can detect a call that blocks.
  auto intruder = std::async(std::launch::async,
                             [&] { return value_error_text([&] { gateway->update_rigs(Array{item_123()}); }); });
  ASSERT_EQ(intruder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(intruder.get(), "ApiError:customer_endpoint_forbidden");
  // Releasing the hook lets the writer finish its single exchange.
  release.set_value();
  EXPECT_EQ(writer.get().status, 200);
  EXPECT_EQ(market.call_count(), 1u);
  EXPECT_EQ(attempts(*budget), 1);
}

// A NaN parameter cannot be encoded as JSON. The refusal comes after the attempt and the nonce
// were spent, and the scripted transport fails the test if it is ever reached.
TEST_F(ProviderTest, BodyEncodingRefusesNonFiniteNumbersAfterSpendingTheNonce) {
  auto scripted = make_scripted([](const std::string&, const std::string&, const std::string&,
                                   const core::http::Headers&) -> provider::TransportReply {
    ADD_FAILURE() << "sent";
    return {};
  });
  Object params;
  params.set("x", Value(std::nan("")));
  EXPECT_THROW(scripted->request("GET", "/rig", params), core::ValueError);
  EXPECT_EQ(attempts(*budget), 1);
  EXPECT_EQ(ledger_nonce(*budget), kT0 * 10000);
}

}  // namespace
