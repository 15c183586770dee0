/*
 * Drives the marketplace client against a local fake marketplace from the shared ApiTest fixture.
 * The fake records each request it receives and whether its signature checked out. The tests cover
 * request shape and signing, per-endpoint bodies, argument checks that refuse before any network
 * use, reshaping of answer payloads, error mapping, body size limits, proxies, timeouts,
 * observation events, throttling shared between clients, spacing, and the price-write hook with
 * the dispatch lock. Errors are compared as outcome|message|status strings from the fixture's
 * api_error helper, with "-" where no status arrived.
 */
#include "pricewright/api.hpp"

#include "pricewright/api/test_shared.hpp"

namespace {

using namespace api_tests;

TEST_F(ApiTest, RequestHeadersBodyAndSignatureAsSent) {
  const std::string answer = support::asset("marketplace/rig_mine.json");
  market_.set_body("GET", "/rig/mine", answer);
  auto c = client();
  const api::ApiResponse r = c->own_rigs();
  // The response payload is the answer's "data" member, while raw_body keeps the exact bytes
  // received.
  EXPECT_EQ(r.payload, json(answer)["data"]);
  EXPECT_EQ(r.endpoint, "/rig/mine");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw_body, answer);

  const auto calls = market_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].request;
  EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
  // The path is the base URL's /api/v2 prefix plus the endpoint. A GET still carries a JSON body,
  // here the hashrate flag that own_rigs adds.
  EXPECT_EQ(req.path, "/api/v2/rig/mine");
  EXPECT_EQ(req.body, R"({"hashrate":true})");
  // Exactly our headers in our order (Host and Content-Length are HTTP's own).
  std::vector<std::string> names;
  for (const auto& n : req.header_names()) {
    // Host and Content-Length are added by the HTTP layer, so they are left out before the order
    // is compared.
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "User-Agent", "x-api-key", "x-api-sign",
                                             "x-api-nonce"}));
  EXPECT_EQ(req.header("User-Agent"), "Orbisk-Tariff-Pilot/0.1");
  EXPECT_EQ(req.header("x-api-key"), kKey);  // the validated (trimmed) key
  EXPECT_EQ(req.header("x-api-nonce"), "17000000000001");
  // Signed over key + nonce + endpoint only: not the /api/v2 prefix, not the body.
  EXPECT_EQ(req.header("x-api-sign"), core::crypto::hmac_sha1_hex(kSecret, kKey + "17000000000001/rig/mine"));
}

TEST_F(ApiTest, EndpointMethodsSendExactBodies) {
  // Each GET endpoint gets data shaped to pass the whoami, account and currencies payload checks,
  // so no method stops on a schema error before its request is recorded.
  for (const char* e : {"/whoami", "/account", "/account/currencies", "/pricing", "/info/algos", "/info/algos/sha256",
                        "/rig/mine", "/rig", "/rig/*", "/rental", "/riggroup", "/riggroup/0012"}) {
    market_.set_data("GET", e, json(R"({"authed":true,"username":"u","currencies":[]})"));
  }
  market_.set_data("POST", "/rig/batch", json("{}"));
  auto c = client();
  struct Case {
    std::function<void()> call;
    std::string method, endpoint, body;
  };
  // Algorithm names are trimmed and lower-cased into both the path and the "type" member.
  // market_page passes offset, count, offline and rented through with their JSON types as given,
  // such as the text "0" and the number 0, and always adds price ascending order. For rentals, a
  // null rig is left out while "0042" becomes the number 42.
  const std::vector<Case> cases = {
      {[&] { c->whoami(); }, "GET", "/whoami", "{}"},
      {[&] { c->account_identity(); }, "GET", "/account", "{}"},
      {[&] { c->account_currencies(); }, "GET", "/account/currencies", "{}"},
      {[&] { c->pricing(); }, "GET", "/pricing", "{}"},
      {[&] { c->algorithm_catalog(); }, "GET", "/info/algos", "{}"},
      {[&] { c->algo_info(Value("BTC"), Value(" SHA256 ")); }, "GET", "/info/algos/sha256", R"({"currency":"BTC"})"},
      {[&] { c->own_rigs(); }, "GET", "/rig/mine", R"({"hashrate":true})"},
      {[&] { c->market_page(Value("BTC"), Value(20), Value(10), Value("  SHA256 ")); }, "GET", "/rig",
       R"({"type":"sha256","currency":"BTC","count":10,"offset":20,"offline":true,"rented":true,)"
       R"("orderby":"price","orderdir":"asc"})"},
      {[&] { c->market_page(Value("LTC"), Value("0"), Value(5), Value("scrypt"), Value(false), Value(0)); }, "GET",
       "/rig",
       R"({"type":"scrypt","currency":"LTC","count":5,"offset":"0","offline":false,"rented":0,)"
       R"("orderby":"price","orderdir":"asc"})"},
      {[&] {
         // Only numeric ids are kept: "x" and true are dropped, "0034" keeps its text, and the ids
         // are joined with ';' into the path.
         c->rigs_by_id({Value(12), Value("x"), Value("0034"), Value(true)});
       },
       "GET", "/rig/12;0034", "{}"},
      {[&] { c->rentals(Value(false)); }, "GET", "/rental",
       R"({"type":"owner","history":false,"start":0,"limit":100})"},
      {[&] { c->rentals(Value(false), Value(0), Value(100), Value()); }, "GET", "/rental",
       R"({"type":"owner","history":false,"start":0,"limit":100})"},
      {[&] { c->rentals(Value(true), Value(100), Value(50), Value("0042")); }, "GET", "/rental",
       R"({"type":"owner","history":true,"start":100,"limit":50,"rig":42})"},
      {[&] { c->rig_groups(); }, "GET", "/riggroup", "{}"},
      {[&] { c->rig_group(Value("0012")); }, "GET", "/riggroup/0012", "{}"},
      {[&] { c->update_rigs(Array{json(R"({"id":7,"price":{"BTC":{"price":"0.0001"},"type":"th"}})")}); }, "POST",
       "/rig/batch", R"({"rigs":[{"id":7,"price":{"BTC":{"price":"0.0001"},"type":"th"}}]})"},
      {[&] {
         c->post("/rig/batch", Object{{"note", "caf\xc3\xa9"}});
       },
       "POST", "/rig/batch", R"({"note":"caf\u00e9"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].endpoint + " " + cases[i].body);
    // Clearing the recorded calls lets each case check that it caused exactly one signed request.
    market_.clear_calls();
    cases[i].call();
    const auto calls = market_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].signed_ok) << calls[0].refusal;
    EXPECT_EQ(calls[0].request.method, cases[i].method);
    EXPECT_EQ(calls[0].endpoint, cases[i].endpoint);
    EXPECT_EQ(calls[0].request.body, cases[i].body);
  }
}

TEST_F(ApiTest, ArgumentChecksRefuseBeforeAnyRequest) {
  auto c = client();
  std::vector<Value> many;
  // 101 ids, one past the limit of 100 per request.
  for (int i = 1; i <= 101; ++i) many.emplace_back(i);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Negative, fractional and non-ASCII ids all count as non-numeric. An empty or space-containing
  // algorithm name is refused, as are any method outside the supported set and endpoints with
  // query or fragment text or no leading slash.
  const std::vector<Case> cases = {
      {[&] { c->rigs_by_id(many); }, "no more than 100 rig ids per request"},
      {[&] { c->rigs_by_id({}); }, "at least one numeric rig id is required"},
      {[&] {
         c->rigs_by_id({Value("x"), Value("-1"), Value("1.5"), Value("\xd9\xa1")});
       },
       "at least one numeric rig id is required"},
      {[&] { c->rentals(Value(false), Value(0), Value(100), Value("4a")); }, "rig id must be numeric"},
      {[&] { c->rentals(Value(false), Value(0), Value(100), Value("\xd9\xa1")); }, "rig id must be numeric"},
      {[&] { c->rig_group(Value("12a")); }, "rig group id must be numeric"},
      {[&] { c->update_rigs(Array{}); }, "empty rig update"},
      {[&] { c->market_page(Value("BTC"), Value(0), Value(10), Value("")); },
       "provider algorithm identity is missing or invalid"},
      {[&] { c->algo_info(Value("BTC"), Value("sha 256")); }, "provider algorithm identity is missing or invalid"},
      {[&] { c->request("PATCH", "/rig"); }, "unsupported HTTP method"},
      {[&] { c->get("/rig?x=1"); }, "endpoint must be an API path without query text"},
      {[&] { c->get("/rig#a"); }, "endpoint must be an API path without query text"},
      {[&] { c->get("rig/mine"); }, "endpoint must be an API path without query text"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.message);
    EXPECT_EQ(value_error(cs.call), cs.message);
  }
  // A client without allow_writes refuses each write method, matched case-insensitively so "post"
  // is refused too.
  auto read_only_options = options();
  read_only_options.allow_writes = false;
  auto read_only = client(read_only_options);
  market_.set_data("GET", "/rig", json("[]"));
  for (const char* m : {"PUT", "post", "DELETE"}) {
    EXPECT_EQ(api_error([&] { read_only->request(m, "/rig"); }),
              "premium_service_unavailable|Server premium authorization is required before changing an MRR "
              "listing|-");
  }
  // None of the refusals reached the marketplace, drew a nonce or spent a budget entry, so these
  // checks run before all three.
  EXPECT_EQ(market_.call_count(), 0u);
  EXPECT_EQ(nonces_drawn_, 0);
  EXPECT_EQ(api::testing::local_budget_entries(), 0u);
  // The same read-only client may still read.
  EXPECT_NO_THROW(read_only->get("/rig"));
}

TEST_F(ApiTest, PayloadShaping) {
  auto c = client();
  struct Case {
    std::string endpoint, data;
    std::function<std::string()> call;
    std::string expected;
  };
  const auto whoami = [&] { return core::json::write_compact(Value(c->whoami())); };
  const auto identity = [&] { return c->account_identity(); };
  const auto currencies = [&] {
    std::string out;
    for (const auto& [k, v] : c->account_currencies()) out += k + "=" + (v ? "1" : "0") + ";";
    return out;
  };
  const auto pricing = [&] { return core::json::write_compact(Value(c->pricing())); };
  // whoami turns userid into text, with 0 becoming empty, and a missing permissions object becomes
  // {}; authed must be the boolean true. Usernames are trimmed. Currencies come from a bare list
  // or one under "currencies", with names upper-cased. Entries without a name and non-objects are
  // skipped, "Yes" and 1 mean enabled while "no" and 0 do not, and a repeated name keeps its later
  // entry. Pricing passes an object through unchanged.
  const std::vector<Case> cases = {
      {"/whoami", R"({"authed":true,"userid":12345})", whoami,
       R"({"authenticated":true,"user_id":"12345","permissions":{}})"},
      {"/whoami", R"({"authed":true,"userid":0,"permissions":{"rigs":"yes"}})", whoami,
       R"({"authenticated":true,"user_id":"","permissions":{"rigs":"yes"}})"},
      {"/whoami", R"({"authed":"true"})", whoami, "authentication_failed|MRR did not authenticate this key|-"},
      {"/whoami", R"([true])", whoami, "authentication_failed|MRR did not authenticate this key|-"},
      {"/account", R"({"username":"  alice \n"})", identity, "alice"},
      {"/account", R"({"username":""})", identity, "invalid_schema|MRR account response omitted username|-"},
      {"/account", R"({"username":false})", identity, "invalid_schema|MRR account response omitted username|-"},
      {"/account", R"("alice")", identity, "invalid_schema|MRR account response is not an object|-"},
      {"/account/currencies", R"([{"name":"btc","enabled":"Yes"},{"enabled":true},{"name":"ltc","enabled":0},7])",
       currencies, "BTC=1;LTC=0;"},
      {"/account/currencies", R"({"currencies":[{"name":"eth","enabled":1},{"name":"ETH","enabled":"no"}]})",
       currencies, "ETH=0;"},
      {"/account/currencies", R"({"list":[]})", currencies, "invalid_schema|MRR currencies response is not a list|-"},
      {"/pricing", R"({"conversion_rates":{"LTC":"0.001"}})", pricing, R"({"conversion_rates":{"LTC":"0.001"}})"},
      {"/pricing", R"([])", pricing, "invalid_schema|MRR pricing response is not an object|-"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.endpoint + " " + cs.data);
    market_.set_data("GET", cs.endpoint, json(cs.data));
    std::string got;
    const std::string err = api_error([&] { got = cs.call(); });
    // api_error returns "<no error>" when the call did not throw, and then the call's own result
    // is compared instead.
    EXPECT_EQ(err == "<no error>" ? got : err, cs.expected);
  }
}

TEST_F(ApiTest, AnswerHandling) {
  market_.set_data("GET", "/rig", json("[]"));
  struct Case {
    const char* label;
    fakes::Reply reply;
    std::string expected;  // error text, or "payload:<compact JSON>"
  };
  // Fractional numbers become text while integers stay numbers. A duplicate key keeps its last
  // value, NaN is accepted, and any 2xx counts as success. A BOM, invalid UTF-8 or a raw surrogate
  // makes the body invalid JSON. HTTP errors report "message" first, else "error" or text "data",
  // falling back to the status text. A redirect is reported as a network failure.
  const std::vector<Case> cases = {
      {"success without data", FakeMarketplace::raw(200, R"({"success":true})"), "payload:null"},
      {"number kept as text", FakeMarketplace::raw(200, R"({"success":true,"data":{"price":0.00012,"n":12}})"),
       R"(payload:{"price":"0.00012","n":12})"},
      {"last duplicate wins", FakeMarketplace::raw(200, R"({"success":true,"data":1,"data":2})"), "payload:2"},
      {"NaN accepted", FakeMarketplace::raw(200, R"({"success":true,"data":[NaN]})"), "payload:[NaN]"},
      {"another 2xx", FakeMarketplace::raw(201, R"({"success":true,"data":"made"})"), R"(payload:"made")"},
      {"success as text", FakeMarketplace::raw(200, R"({"success":"true","data":{"a":1}})"),
       "api_rejected|MRR rejected the request|200"},
      {"data text reported", FakeMarketplace::raw(200, R"({"success":false,"message":"","data":"bad rig"})"),
       "api_rejected|bad rig|200"},
      {"message first", FakeMarketplace::raw(200, R"({"success":false,"message":"nope","data":"bad rig"})"),
       "api_rejected|nope|200"},
      {"message not text", FakeMarketplace::raw(200, R"({"success":false,"message":{"m":1},"data":"x"})"),
       "api_rejected|MRR rejected the request|200"},
      {"detail cut to 500",
       FakeMarketplace::raw(200, R"({"success":false,"message":")" + std::string(600, 'm') + R"("})"),
       "api_rejected|" + std::string(500, 'm') + "|200"},
      {"array", FakeMarketplace::raw(200, "[1]"), "invalid_schema|MRR returned an unexpected response|200"},
      {"not JSON", FakeMarketplace::raw(200, "{nope"), "invalid_json|MRR returned invalid JSON|200"},
      {"BOM", FakeMarketplace::raw(200, "\xef\xbb\xbf{\"success\":true}"),
       "invalid_json|MRR returned invalid JSON|200"},
      {"not UTF-8", FakeMarketplace::raw(200, "{\"success\":true,\"data\":\"\xff\"}"),
       "invalid_json|MRR returned invalid JSON|200"},
      {"raw surrogate", FakeMarketplace::raw(200, "{\"success\":true,\"data\":\"\xED\xA0\x80\"}"),
       "invalid_json|MRR returned invalid JSON|200"},
      {"error text", FakeMarketplace::http_error(400, R"({"error":"bad key"})"), "http_error|bad key|400"},
      {"error message first", FakeMarketplace::http_error(500, R"({"message":"down","error":"x"})"),
       "http_error|down|500"},
      {"error data text", FakeMarketplace::http_error(503, R"({"data":"later"})"), "http_error|later|503"},
      {"empty error message", FakeMarketplace::http_error(500, R"({"message":""})"),
       "http_error|MRR returned HTTP 500|500"},
      {"error not JSON", FakeMarketplace::http_error(502, "<html>"), "http_error|MRR returned HTTP 502|502"},
      {"error message not UTF-8", FakeMarketplace::http_error(500, "{\"message\":\"\xED\xA0\x80\"}"),
       "http_error|MRR returned HTTP 500|500"},
      {"redirect refused", FakeMarketplace::redirect(302, "https://127.0.0.1:1/elsewhere"),
       "network_error|MRR request failed: redirect|-"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.label);
    // Each case resets the budget and builds a new client so no block or spacing from an earlier
    // case carries over.
    api::testing::reset_local_budget();
    market_.clear_calls();
    market_.queue_reply("GET", "/rig", cs.reply);
    auto c = client();
    std::string got;
    const std::string err = api_error([&] { got = "payload:" + core::json::write_compact(c->get("/rig").payload); });
    EXPECT_EQ(err == "<no error>" ? got : err, cs.expected);
    EXPECT_EQ(market_.call_count(), 1u);  // never retried, redirects never followed
  }
}

TEST_F(ApiTest, BodySizeLimit) {
  // An oversized answer still reports its status and headers, whether it is
  // one byte over the limit or far beyond it.
  market_.set_rate_limit("100", "50", "soon");
  // Three oversized replies: exactly 33554432 bytes, one byte more, and one MiB more.
  market_.queue_reply("GET", "/rig", FakeMarketplace::oversized(33554432));
  market_.queue_reply("GET", "/rig", FakeMarketplace::oversized(33554433));
  market_.queue_reply("GET", "/rig", FakeMarketplace::oversized(33554432 + 1048576));
  auto c = client();
  // A body of exactly 32 MiB is returned whole.
  EXPECT_EQ(c->get("/rig").raw_body.size(), 33554432u);
  EXPECT_EQ(api_error([&] { c->get("/rig"); }), "response_too_large|MRR response exceeded 32 MiB|200");
  EXPECT_EQ(api_error([&] { c->get("/rig"); }), "response_too_large|MRR response exceeded 32 MiB|200");
  // Each of the three requests yields one observation event. Events 1 and 2 are the oversized
  // failures, yet they still carry the status and the rate-limit header values.
  ASSERT_EQ(events_.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events_[i].at("outcome"), Value("response_too_large"));
    EXPECT_EQ(events_[i].at("status"), Value(200));
    EXPECT_EQ(events_[i].at("server_limit"), Value(100));
    EXPECT_EQ(events_[i].at("server_remaining"), Value(50));
    EXPECT_EQ(events_[i].at("server_reset"), Value("soon"));
  }
}

TEST_F(ApiTest, NetworkFailure) {
  auto o = options();
  // The connection to loopback port 1 is expected to fail before any status arrives.
  o.base_url = "https://127.0.0.1:1/api/v2";
  auto c = client(o);
  EXPECT_EQ(api_error([&] { c->get("/rig"); }), "network_error|MRR request failed: connect|-");
  ASSERT_EQ(events_.size(), 1u);
  // With no status received, the event's status is null.
  EXPECT_EQ(events_[0].at("status"), Value());
  EXPECT_EQ(events_[0].at("outcome"), Value("network_error"));
  EXPECT_EQ(nonces_drawn_, 1);  // a nonce is spent once the send begins
  // The budget entry is spent before sending, so the failed send still counts against the window.
  EXPECT_EQ(api::testing::local_budget_entries(), 1u);
}

// Signed headers go to the marketplace only: a proxy from the environment is
// never used (nothing listens at the proxy address, so using it would fail).
TEST_F(ApiTest, EnvironmentProxiesAreIgnored) {
  market_.set_data("GET", "/rig", json("[]"));
  const char* dead = "http://127.0.0.1:1";
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr), c("https_proxy", dead),
      d("HTTPS_PROXY", dead), e("all_proxy", dead), f("ALL_PROXY", dead);
  auto cl = client();
  EXPECT_EQ(cl->get("/rig").payload, json("[]"));
  EXPECT_EQ(market_.call_count(), 1u);
}

TEST_F(ApiTest, UnboundedTimeoutsStillGiveAWorkingDeadline) {
  market_.set_data("GET", "/rig", json("[]"));
  // Both timeouts are clamped to a finite deadline per step, as request_policy shows for infinity,
  // so the request completes normally.
  for (double timeout : {std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(timeout);
    auto o = options();
    o.timeout = timeout;
    auto c = client(o);
    EXPECT_EQ(c->get("/rig").payload, json("[]"));
  }
}

TEST_F(ApiTest, ObservationEvents) {
  market_.set_rate_limit("100", "57", "  1700000060 ");
  market_.set_data("GET", "/rig", json("[]"));
  auto o = options();
  int observed = 0;
  // The observer records the event and then throws; the client catches the exception, so the
  // request still returns its response.
  o.observe_request = [&](const Object& e) {
    ++observed;
    events_.push_back(e);
    throw std::runtime_error("observer failure");
  };
  auto c = client(o);
  const api::ApiResponse r = c->get("/rig");  // the observer's failure is swallowed
  EXPECT_EQ(observed, 1);
  const Object& e = events_.at(0);
  std::vector<std::string> names;
  for (const auto& [k, v] : e) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"method", "endpoint", "status", "elapsed_ms", "outcome", "server_limit",
                                             "server_remaining", "server_reset"}));
  EXPECT_EQ(e.at("status"), Value(200));
  EXPECT_EQ(e.at("outcome"), Value("success"));
  EXPECT_TRUE(e.at("elapsed_ms").is_number());
  EXPECT_EQ(e.at("server_remaining"), Value(57));
  // Spaces around the reset header are trimmed, and the value stays text rather than becoming a
  // number.
  EXPECT_EQ(e.at("server_reset"), Value("1700000060"));  // the header's text as read
  EXPECT_EQ(r.rate_limit, (Object{{"server_limit", 100}, {"server_remaining", 57}, {"server_reset", "1700000060"}}));
}

TEST_F(ApiTest, ThrottledAnswerBlocksEveryBaseClient) {
  market_.set_data("GET", "/rig", json("[]"));
  // The queued throttled reply, with retry-after 120, is used first; the next request falls back
  // to the data set above.
  market_.queue_reply("GET", "/rig", FakeMarketplace::throttled("120"));
  auto a = client();
  auto b = client();
  EXPECT_EQ(api_error([&] { a->get("/rig"); }), "http_error|Too many requests|429");
  const double before = clock_->monotonic();
  // Client b never received the 429, yet it waits, because the block lives in process-wide budget
  // state shared by both clients.
  b->get("/rig");  // waits out the block (virtual time), then passes
  const auto sleeps = clock_->waits();
  double waited = 0;
  for (double s : sleeps) waited += s;
  EXPECT_GE(waited, 119.0);
  EXPECT_GE(clock_->monotonic() - before, 119.0);
  EXPECT_EQ(market_.call_count(), 2u);
}

TEST_F(ApiTest, SpacingBetweenRequestsOfOneClient) {
  market_.set_data("GET", "/rig", json("[]"));
  auto c = client();
  c->get("/rig");
  EXPECT_TRUE(clock_->waits().empty());  // a new client does not wait
  c->get("/rig");
  ASSERT_EQ(clock_->waits().size(), 1u);
  // The second request from the same client sleeps a short spacing, above 0 and at most 0.15 s.
  EXPECT_GT(clock_->waits()[0], 0.0);
  EXPECT_LE(clock_->waits()[0], 0.15);
}

TEST_F(ApiTest, BeforePriceWriteHook) {
  market_.set_data("POST", "/rig/batch", json("{}"));
  market_.set_data("GET", "/rig/mine", json("[]"));
  auto c = client();
  // A hook that throws ValueError stops the write after the budget entry is taken but before a
  // nonce is drawn or anything is sent.
  c->before_price_write = [] { throw core::ValueError("write no longer allowed"); };
  EXPECT_EQ(value_error([&] { c->update_rigs(Array{json(R"({"id":1})")}); }), "write no longer allowed");
  EXPECT_EQ(market_.call_count(), 0u);
  EXPECT_EQ(nonces_drawn_, 0);
  EXPECT_EQ(api::testing::local_budget_entries(), 1u);  // the budget entry is spent
  c->own_rigs();                                        // the hook is for price writes only
  EXPECT_EQ(market_.call_count(), 1u);

  // A hook that starts another marketplace request gets "dispatch_busy"
  // instead of waiting for itself; the outer write then goes ahead.
  auto other = client();
  std::vector<std::string> inner;
  // The hook runs while the dispatch lock is held. Nested requests from this or another client,
  // and a new ProviderDispatchBarrier, each fail at once with dispatch_busy instead of
  // deadlocking.
  c->before_price_write = [&] {
    inner.push_back(api_error([&] { other->own_rigs(); }));
    inner.push_back(api_error([&] { c->own_rigs(); }));
    inner.push_back(api_error([&] { api::ProviderDispatchBarrier again("ZYXWVUTSRQPONMLK"); }));
  };
  c->update_rigs(Array{json(R"({"id":1})")});
  const std::string busy = "dispatch_busy|MRR request ordering is busy; retry later|-";
  EXPECT_EQ(inner, (std::vector<std::string>{busy, busy, busy}));
  // The count of 2 is the earlier own_rigs plus the outer write; none of the nested requests was
  // sent.
  EXPECT_EQ(market_.call_count(), 2u);
  // Once update_rigs returns, this thread no longer holds the dispatch lock.
  EXPECT_FALSE(api::dispatch_held_by_current_thread());
}

}  // namespace
