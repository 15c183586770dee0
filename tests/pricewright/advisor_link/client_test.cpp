/*
 * Tests the advisor client against an in-process fake advisor, with both reading one manual clock.
 * The covered paths are opening and reusing sessions, recommendations, one-use permits, refusal of
 * tampered or replayed answers, expiry bounds, the quote cache limit, compile-time limits on the
 * clock argument, and several threads sharing one client. A recommendation takes two trips: a
 * challenge, then a request carrying the challenge nonce, both under one request id. The result is
 * cached until a permit consumes it. The fake records every envelope and can alter, fail, hold or
 * replace its next answer per route.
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

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fakes/fake_advisor.hpp"
#include "pricewright/advisor_link/test_shared.hpp"
#include "support/clock.hpp"

namespace {

namespace json = core::json;
using advisor_link::Pattern;
using advisor_link::TrustLinkError;
using namespace advisor_link_tests;

// ---- advisor client against the fake advisor ------------------------------------

using advisor_link::AdvisorLink;
using Route = fakes::FakeAdvisor::Route;

// Whole seconds of the manual clock the client and the fake share.
std::int64_t now_of(const support::ManualClock& clock) { return static_cast<std::int64_t>(clock.wall()); }

// Fixture that builds a fake advisor and a client wired to it. Members initialise in declaration
// order, so the fake exists before the client takes its keyring and sender.
class AdvisorClient : public ::testing::Test {
 protected:
  // The start time has a fraction of .75 so that truncation in now_of is exercised: whole seconds
  // read 1'800'000'000 and fractions never reach the client.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(1'800'000'000.75);
  // Captures the shared pointer by value, so the fake's clock stays valid for as long as the fake
  // holds this function.
  fakes::FakeAdvisor::Clock clock_fn = [c = clock] { return c->wall(); };
  fakes::FakeAdvisor fake{clock_fn};
  std::shared_ptr<const trust_link::InstallationIdentity> identity = trust_link::InstallationIdentity::generate();
  // The client shares the same clock object as the fake, so advancing it moves both sides at once.
  std::unique_ptr<AdvisorLink> link = std::make_unique<AdvisorLink>(identity, fake.keyring(), fake.sender(), clock);
  // kContext and kPolicy come from the shared test header. Each test starts from these parsed
  // values and may pass altered copies.
  json::Value context = parse(kContext);
  json::Value policy = parse(kPolicy);

  // gtest runs this after each test body, so every test also checks the envelopes it caused the
  // fixture's fake to receive.
  void TearDown() override {
    // Every envelope the client sent passed the fake's checks.
    EXPECT_THAT(fake.rejections(), ::testing::IsEmpty());
  }
  // Always asks for rig "123", observed at the current whole second.
  json::Object recommend() { return link->recommend("123", context, policy, now_of(*clock)); }
  // 18 random bytes in base64url give exactly 24 characters with no padding, and each call yields
  // a fresh execution id.
  static std::string execution_id() { return core::crypto::base64url_encode(core::crypto::random_bytes(18)); }
  // Permits the given recommendation by its id under a fresh execution id at the current second.
  advisor_link::Permit permit(const json::Object& recommendation) {
    return link->permit(recommendation.at("recommendation_id").as_string(), execution_id(), now_of(*clock));
  }
};

// Collects names in the object's iteration order, so comparing the result with a fixed list checks
// both the names and their order.
std::vector<std::string> field_names(const json::Object& envelope) {
  std::vector<std::string> names;
  for (const auto& [name, value] : envelope) names.push_back(name);
  return names;
}

// Walks the full path: a session, then a recommendation (challenge plus request), then one permit
// that consumes it. Checks what each envelope carried.
TEST_F(AdvisorClient, SessionRecommendationPermitRoundTrip) {
  const auto session = link->ensure_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(link->session(), session);
  EXPECT_TRUE(advisor_link::match(Pattern::token, session->session_id));
  EXPECT_EQ(session->document.at("session_id").as_string(), session->session_id);
  // Sessions last 300 s. Starting at 1'800'000'000, this one expires at 1'800'000'300.
  EXPECT_EQ(session->expires_at, now_of(*clock) + 300);
  const json::Object session_request = fake.envelopes(Route::session).at(0);
  EXPECT_EQ(session_request.at("operation"), json::Value("session"));
  EXPECT_EQ(session_request.size(), 7u);  // the envelope's own members only

  json::Object recommendation = recommend();
  EXPECT_EQ(recommendation.at("decision"), json::Value("price"));
  EXPECT_EQ(recommendation.at("candidate_price"), json::Value("0.0001"));
  EXPECT_EQ(recommendation.at("session_id").as_string(), session->session_id);
  EXPECT_EQ(link->quote_count(), 1u);

  const json::Object challenge = fake.envelopes(Route::challenge).at(0);
  const json::Object request = fake.envelopes(Route::recommendation).at(0);
  // The request id has 32 characters, and the challenge and recommendation trips share it.
  EXPECT_EQ(challenge.at("request_id").as_string().size(), 32u);
  EXPECT_EQ(challenge.at("request_id"), request.at("request_id"));
  EXPECT_EQ(field_names(challenge),
            (std::vector<std::string>{"schema_version", "product_id", "operation", "request_id", "issued_at",
                                      "installation_public_key_b64", "session_id", "rig_id", "context_digest",
                                      "policy_digest", "signature"}));
  EXPECT_EQ(challenge.at("rig_id"), json::Value("123"));
  // The digest is taken over the normalized policy, not the raw input. The request also carries
  // that normalized form.
  const json::Object merged = advisor_link::normalize_policy(policy);
  EXPECT_EQ(challenge.at("policy_digest"), json::Value(advisor_link::digest_value(merged)));
  EXPECT_EQ(request.at("canonical_context"), context);
  EXPECT_EQ(request.at("policy"), json::Value(merged));
  // The observed time is sent as a whole-second integer, the same value passed to recommend.
  EXPECT_EQ(request.at("local_context_observed_at"), json::Value(static_cast<long long>(now_of(*clock))));
  EXPECT_EQ(request.at("challenge_nonce").as_string().empty(), false);

  // The returned document is a copy: changing it changes nothing held.
  const std::string recommendation_id = recommendation.at("recommendation_id").as_string();
  // Alters only the returned copy. The permitted item below still shows the price of 0.0001 the
  // server recommended.
  recommendation.set("candidate_price", json::Value("999"));
  const advisor_link::Permit granted = link->permit(recommendation_id, execution_id(), now_of(*clock));
  // The item is compared as compact JSON text, so member order and the price as a string both
  // matter.
  EXPECT_EQ(json::write_compact(json::Value(granted.item)),
            R"({"id":123,"price":{"type":"th","BTC":{"price":"0.0001"}}})");
  EXPECT_EQ(granted.document.at("uses"), json::Value(1));
  // The permit binds the exact item through its digest, and the request id matches the one used
  // for the permit trip.
  EXPECT_EQ(granted.document.at("provider_payload_digest"), json::Value(advisor_link::digest_value(granted.item)));
  EXPECT_EQ(granted.document.at("recommendation_id"), json::Value(recommendation_id));
  const json::Object permit_request = fake.envelopes(Route::permit).at(0);
  // A permit exchange uses a request id of its own, different from the recommendation's.
  EXPECT_NE(permit_request.at("request_id"), challenge.at("request_id"));
  EXPECT_EQ(permit_request.at("request_id"), granted.document.at("request_id"));

  // One use.
  EXPECT_EQ(link->quote_count(), 0u);
  // The consumed recommendation is refused locally, and the trip count below confirms no second
  // permit request went out.
  EXPECT_EQ(code_of([&] { link->permit(recommendation_id, execution_id(), now_of(*clock)); }),
            "premium_recommendation_required");
  EXPECT_EQ(fake.count(Route::permit), 1u);
}

// Reuse needs strictly more than 150 s left. At exactly 150 s a new session is opened.
TEST_F(AdvisorClient, EnsureSessionReusesWhileMoreThan150SecondsRemain) {
  const auto first = link->ensure_session();
  clock->advance(149);  // 151 s left
  EXPECT_EQ(link->ensure_session(), first);
  // After 150 s in total, 150 of 300 s remain. This is no longer more than 150, so ensure_session
  // asks for a new one.
  clock->advance(1);  // 150 s left
  const auto second = link->ensure_session();
  EXPECT_NE(second, first);
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(link->session(), second);
  // One trip for the first session and one for the renewal. The reuse at 151 s left made none.
  EXPECT_EQ(fake.count(Route::session), 2u);
}

// Replacing the session keeps the cache: quotes are not tied to the session that made them.
TEST_F(AdvisorClient, NewSessionKeepsRecommendationsAndTheirPermits) {
  link->ensure_session();
  const json::Object recommendation = recommend();
  // open_session asks for a new session even though the held one is still valid.
  const auto renewed = link->open_session();
  EXPECT_EQ(link->quote_count(), 1u);
  // A recommendation of the earlier, still valid session is permitted under the new one.
  const advisor_link::Permit granted = permit(recommendation);
  // The permit carries the id of the session held now, not the one the recommendation came from.
  EXPECT_EQ(granted.document.at("session_id").as_string(), renewed->session_id);
}

// The session check comes before any input check: an empty-array context would otherwise be
// refused as invalid.
TEST_F(AdvisorClient, RecommendNeedsAnOpenSession) {
  EXPECT_EQ(code_of([&] { link->recommend("123", json::Value(json::Array{}), policy, now_of(*clock)); }),
            "premium_session_required");
  const auto session = link->open_session();
  // After 300 s the clock equals expires_at, and a session counts as expired from that second on.
  clock->advance(static_cast<double>(session->expires_at - now_of(*clock)));  // expires_at == now
  EXPECT_EQ(code_of([&] { recommend(); }), "premium_session_required");
  EXPECT_EQ(link->session(), session);  // still held, only expired
  // Neither refusal reached the server.
  EXPECT_EQ(fake.count(Route::challenge), 0u);
}

// Each bad input is refused with its code before any challenge trip. Observations up to 5 s ahead
// are allowed.
TEST_F(AdvisorClient, RecommendChecksItsInputsBeforeAnyTrip) {
  link->ensure_session();
  const std::int64_t now = now_of(*clock);
  struct Case {
    const char* name;
    std::string rig;
    json::Value context, policy;
    std::int64_t observed_at;
    const char* code;
  };
  // Rig "124" is not in the context, and "0123" is refused although it reads as 123. An
  // observation 6 s ahead or negative fails, as does a context that is a list, or a policy without
  // step_up.
  const std::vector<Case> cases = {
      {"rig not listed", "124", context, policy, now, "premium_context_invalid"},
      {"rig with leading zero", "0123", context, policy, now, "premium_context_invalid"},
      {"observed 6 s ahead", "123", context, policy, now + 6, "premium_context_invalid"},
      {"observed negative", "123", context, policy, -1, "premium_context_invalid"},
      {"context a list", "123", json::Value(json::Array{}), policy, now, "premium_context_invalid"},
      {"policy without step_up", "123", context, parse(R"({"revision":"r"})"), now, "premium_policy_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { link->recommend(c.rig, c.context, c.policy, c.observed_at); }), c.code) << c.name;
  }
  // All six refusals happened locally.
  EXPECT_EQ(fake.count(Route::challenge), 0u);
  // Exactly 5 s ahead is the last second still accepted, so this call succeeds with an empty code.
  EXPECT_EQ(code_of([&] { link->recommend("123", context, policy, now + 5); }), "");
}

// Each case: the fake answers one route with a bad document; the client
// refuses it with the code and keeps its session and quotes as they were.
TEST_F(AdvisorClient, EveryBadDocumentIsRefusedAndChangesNothing) {
  using Mutation = fakes::FakeAdvisor::Mutation;
  // Reads the shared clock when the mutation runs, not when the case is built.
  const auto now = [c = clock] { return static_cast<long long>(now_of(*c)); };
  const auto set = [](std::string key, json::Value v) -> Mutation {
    return [key, v](json::Object& d) { d.set(key, v); };
  };
  const auto drop = [](std::string key) -> Mutation { return [key](json::Object& d) { d.erase(key); }; };
  // Sets expires_at relative to the document's own issued_at, so only the lifetime changes. For
  // example, lifetime(61) on a challenge is one second over its 60 s limit.
  const auto lifetime = [](long long seconds) -> Mutation {
    return [seconds](json::Object& d) {
      d.set("expires_at", json::Value(static_cast<long long>(*d.at("issued_at").as_int64()) + seconds));
    };
  };
  // Offsets are from the client's current second. For example, window(6, 6, 36) puts issued_at 6 s
  // ahead, one past the 5 s tolerated.
  const auto window = [now](long long issued, long long not_before, long long expires) -> Mutation {
    return [=](json::Object& d) {
      d.set("issued_at", json::Value(now() + issued));
      d.set("not_before", json::Value(now() + not_before));
      d.set("expires_at", json::Value(now() + expires));
    };
  };
  // A well-formed value that matches nothing the client sent. Cases using it test binding, not
  // format.
  const std::string other_token = "AAAAAAAAAAAAAAAAAAAAAA";
  // 64 'f' characters: digest-shaped but equal to none of the real digests.
  const std::string other_digest(64, 'f');
  // 33 members named d0 to d32. Removing d0 leaves 32, which is the largest count accepted.
  json::Object many;
  for (int i = 0; i < 33; ++i) many.set("d" + std::to_string(i), json::Value(i));
  json::Object thirty_two = many;
  thirty_two.erase("d0");

  // Each case names the route to tamper with, the change, and the expected code. after_signing
  // applies the change after the fake signs, so the signature no longer matches.
  struct Case {
    const char* name;
    Route route;
    Mutation mutate;
    const char* code;  // "" = accepted
    bool after_signing = false;
  };
  // Every refusal of a well-signed document's content uses this code. Only the envelope-level
  // cases marked otherwise use the server_* codes.
  const char* bad = "premium_response_invalid";
  const std::vector<Case> cases = {
      // Checked by the document verification of the signed road.
      {"typ", Route::challenge, set("typ", json::Value("vantrel_session")), "server_response_invalid"},
      {"installation", Route::challenge, set("installation_id", json::Value(other_digest)), "server_response_invalid"},
      {"unknown key id", Route::challenge, set("signing_key_id", json::Value("other")), "server_response_invalid"},
      {"changed after signing", Route::challenge, set("challenge_nonce", json::Value(other_token)),
       "server_signature_invalid", true},
      // The common members.
      {"session lifetime 301", Route::session, lifetime(301), bad},
      {"session lifetime 300", Route::session, lifetime(300), ""},
      {"session id not a token", Route::session, set("session_id", json::Value("short")), bad},
      {"session extra member", Route::session, set("bound_to", json::Value("x")), bad},
      {"session other request", Route::session, set("request_id", json::Value(other_token)), bad},
      {"other session id", Route::challenge, set("session_id", json::Value(other_token)), bad},
      {"other rig identity", Route::challenge, set("rig_identity", json::Value(other_digest)), bad},
      {"other context digest", Route::challenge, set("context_digest", json::Value(other_digest)), bad},
      {"other policy digest", Route::challenge, set("policy_digest", json::Value(other_digest)), bad},
      {"other request id", Route::challenge, set("request_id", json::Value(other_token)), bad},
      {"one member more", Route::challenge, set("extra", json::Value(1)), bad},
      {"no challenge nonce", Route::challenge, drop("challenge_nonce"), bad},
      {"challenge nonce not a token", Route::challenge, set("challenge_nonce", json::Value("x")), bad},
      {"challenge id not a token", Route::challenge, set("challenge_id", json::Value(1)), bad},
      {"schema version 2", Route::challenge, set("schema_version", json::Value(2)), bad},
      {"schema version true", Route::challenge, set("schema_version", json::Value(true)), bad},
      {"issuer", Route::challenge, set("issuer", json::Value("https://elsewhere.invalid")), bad},
      {"audience", Route::challenge, set("audience", json::Value("orbisk-vantrel-web")), bad},
      {"product id", Route::challenge, set("product_id", json::Value("other_product")), bad},
      {"not_before after issued_at", Route::challenge, window(0, 1, 30), bad},
      {"issued 6 s ahead", Route::challenge, window(6, 6, 36), bad},
      // A server clock up to 5 s ahead of ours is tolerated, not_before included.
      {"valid from 3 s ahead", Route::challenge, window(3, 3, 33), ""},
      {"valid from 5 s ahead", Route::challenge, window(5, 5, 35), ""},
      {"expires now", Route::challenge, window(-10, -10, 0), bad},
      {"issued_at a text", Route::challenge, set("issued_at", json::Value("1")), bad},
      {"expires before issued", Route::challenge, window(-10, -10, -11), bad},
      {"schema version 1.0", Route::challenge, set("schema_version", json::Value(1.0)), bad},
      {"schema version text", Route::challenge, set("schema_version", json::Value("1")), bad},
      {"issued before the epoch", Route::challenge,
       [](json::Object& d) {
         // not_before is moved with issued_at so the order rule between them still holds, and only
         // the negative time is tested.
         d.set("issued_at", json::Value(-1));
         d.set("not_before", json::Value(-1));
       },
       bad},
      {"expires beyond 64 bits", Route::challenge, set("expires_at", json::Value::integer_text("18446744073709551616")),
       bad},
      {"expires at the 64-bit limit", Route::challenge,
       set("expires_at", json::Value::integer_text("9223372036854775807")), bad},
      {"issued_at a fraction", Route::challenge,
       [now](json::Object& d) {
         // Whole-valued doubles equal to now: only the number's kind differs from an accepted
         // document.
         d.set("issued_at", json::Value(static_cast<double>(now())));
         d.set("not_before", json::Value(static_cast<double>(now())));
       },
       bad},
      {"challenge lifetime 61", Route::challenge, lifetime(61), bad},
      {"challenge lifetime 60", Route::challenge, lifetime(60), ""},
      // Recommendation rules.
      {"price without candidate", Route::recommendation, set("candidate_price", json::Value(nullptr)), bad},
      {"hold with candidate", Route::recommendation, set("decision", json::Value("hold")), bad},
      {"unknown decision", Route::recommendation, set("decision", json::Value("sell")), bad},
      {"coverage 1.5", Route::recommendation, set("market_coverage", json::Value("1.5")), bad},
      {"coverage 1.000000000001", Route::recommendation, set("market_coverage", json::Value("1.000000000001")), bad},
      {"coverage 1", Route::recommendation, set("market_coverage", json::Value("1")), ""},
      {"coverage 0.999999999999", Route::recommendation, set("market_coverage", json::Value("0.999999999999")), ""},
      {"coverage 0", Route::recommendation, set("market_coverage", json::Value("0")), ""},
      {"coverage 2", Route::recommendation, set("market_coverage", json::Value("2")), bad},
      {"coverage 10", Route::recommendation, set("market_coverage", json::Value("10")), bad},
      {"coverage a number", Route::recommendation, set("market_coverage", json::Value(1)), bad},
      {"33 diagnostics", Route::recommendation, set("diagnostics", json::Value(many)), bad},
      {"32 diagnostics", Route::recommendation, set("diagnostics", json::Value(thirty_two)), ""},
      {"diagnostic with a fraction", Route::recommendation, set("diagnostics", parse(R"({"x":1.5})")), bad},
      {"diagnostic null", Route::recommendation, set("diagnostics", parse(R"({"x":null})")), bad},
      {"diagnostic list", Route::recommendation, set("diagnostics", parse(R"({"x":[]})")), bad},
      {"diagnostics a list", Route::recommendation, set("diagnostics", parse("[]")), bad},
      {"period 3600", Route::recommendation, set("period_seconds", json::Value(3600)), bad},
      {"empty snapshot id", Route::recommendation, set("market_snapshot_id", json::Value("")), bad},
      {"zero snapshot id", Route::recommendation, set("market_snapshot_id", json::Value(0)), bad},
      {"negative observed", Route::recommendation, set("market_observed_at", json::Value(-1)), bad},
      {"algorithm version", Route::recommendation, set("algorithm_version", json::Value("v2")), bad},
      {"reason not a label", Route::recommendation, set("reason", json::Value("a b")), bad},
      {"candidate 0.10", Route::recommendation, set("candidate_price", json::Value("0.10")), bad},
      {"recommendation id", Route::recommendation, set("recommendation_id", json::Value("short")), bad},
      {"other challenge id", Route::recommendation, set("challenge_id", json::Value(other_token)), bad},
      {"other currency", Route::recommendation, set("currency", json::Value("LTC")), bad},
      {"other price unit", Route::recommendation, set("price_unit", json::Value("BTC/PH/day")), bad},
      {"other algorithm", Route::recommendation, set("algorithm", json::Value("scrypt")), bad},
      {"other catalogue", Route::recommendation, set("catalog_revision", json::Value(other_digest)), bad},
      {"recommendation lifetime 121", Route::recommendation, lifetime(121), bad},
      {"recommendation typed as a challenge", Route::recommendation, set("typ", json::Value("vantrel_challenge")),
       "server_response_invalid"},
      {"recommendation other session", Route::recommendation, set("session_id", json::Value(other_token)), bad},
      {"recommendation other rig", Route::recommendation, set("rig_identity", json::Value(other_digest)), bad},
      {"recommendation other context", Route::recommendation, set("context_digest", json::Value(other_digest)), bad},
      {"recommendation other request", Route::recommendation, set("request_id", json::Value(other_token)), bad},
      // Permit rules.
      {"uses true", Route::permit, set("uses", json::Value(true)), bad},
      {"uses 2", Route::permit, set("uses", json::Value(2)), bad},
      {"other execution id", Route::permit, set("execution_id", json::Value(other_token)), bad},
      {"payload digest of another item", Route::permit,
       set("provider_payload_digest", json::Value(advisor_link::digest_value(
                                          advisor_link::provider_price_payload("123", "0.0002", "BTC", "BTC/TH/day")))),
       bad},
      {"other candidate", Route::permit, set("candidate_price", json::Value("0.0002")), bad},
      {"other permit session", Route::permit, set("session_id", json::Value(other_token)), bad},
      {"other recommendation", Route::permit, set("recommendation_id", json::Value(other_token)), bad},
      {"permit lifetime 31", Route::permit, lifetime(31), bad},
      {"permit typed as a recommendation", Route::permit, set("typ", json::Value("vantrel_recommendation")),
       "server_response_invalid"},
      {"permit for another installation", Route::permit, set("installation_id", json::Value(other_digest)),
       "server_response_invalid"},
      {"permit other request", Route::permit, set("request_id", json::Value(other_token)), bad},
      {"permit other rig", Route::permit, set("rig_identity", json::Value(other_digest)), bad},
      {"permit other currency", Route::permit, set("currency", json::Value("LTC")), bad},
      {"permit other price unit", Route::permit, set("price_unit", json::Value("BTC/PH/day")), bad},
      {"permit other context", Route::permit, set("context_digest", json::Value(other_digest)), bad},
      {"permit other policy", Route::permit, set("policy_digest", json::Value(other_digest)), bad},
      {"candidate as a number", Route::permit, set("candidate_price", json::Value(0.0001)), bad},
      {"uses 1.0", Route::permit, set("uses", json::Value(1.0)), bad},
      {"uses text", Route::permit, set("uses", json::Value("1")), bad},
      {"permit extra member", Route::permit, set("price", json::Value("0.0001")), bad},
  };

  // One recommendation is held before the loop. Permit cases use it, and since a refused permit
  // leaves it cached, it stays usable through every case.
  link->open_session();
  const json::Object held = recommend();
  const std::string held_id = held.at("recommendation_id").as_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change applies to the next answer on that route only. The answers after it come back
    // unaltered.
    fake.tamper_next(c.route, c.mutate, c.after_signing);
    // Snapshots taken per case. Accepted cases may replace the session or add quotes, so the
    // comparison is always against the state just before.
    const auto session_before = link->session();
    const std::size_t quotes_before = link->quote_count();
    const std::string code = code_of([&] {
      // Challenge and recommendation cases both go through recommend, since one call makes both
      // trips.
      switch (c.route) {
        case Route::session:
          link->open_session();
          break;
        case Route::challenge:
        case Route::recommendation:
          recommend();
          break;
        case Route::permit:
          link->permit(held_id, execution_id(), now_of(*clock));
          break;
      }
    });
    EXPECT_EQ(code, c.code);
    // Only refusals must leave state unchanged. An accepted case may legitimately have opened a
    // session or cached a quote.
    if (*c.code != '\0') {
      EXPECT_EQ(link->session(), session_before);
      EXPECT_EQ(link->quote_count(), quotes_before);
    }
  }
  // The recommendation held throughout is still there and can be used.
  EXPECT_EQ(code_of([&] { link->permit(held_id, execution_id(), now_of(*clock)); }), "");
}

// Documents captured from earlier exchanges and played back within their
// validity are refused: each is bound to the request it answered.
TEST_F(AdvisorClient, ReplayedDocumentsAreRefused) {
  // Wraps the fake's sender. last keeps the latest reply per path. replay_on answers one call with
  // that stored reply instead of sending. swallow_on sends and records, then throws as if the
  // reply were lost. Both flags clear themselves after one use.
  struct Tap {
    AdvisorLink::Sender inner;
    std::map<std::string, json::Object> last;  // by path
    std::string replay_on, swallow_on;
  };
  auto tap = std::make_shared<Tap>();
  tap->inner = fake.sender();
  // Captures the tap by shared pointer so the sender can be copied into the client and still share
  // the flags with the test.
  const AdvisorLink::Sender sender = [tap](std::string_view path, const json::Object& envelope) {
    const std::string p(path);
    if (tap->replay_on == p) {
      tap->replay_on.clear();
      return tap->last.at(p);
    }
    json::Object reply = tap->inner(path, envelope);
    // Replies are recorded before the swallow check, so a lost answer can still be played back
    // later.
    tap->last[p] = reply;
    if (tap->swallow_on == p) {  // the answer is lost on its way
      tap->swallow_on.clear();
      throw TrustLinkError("server_unavailable");
    }
    return reply;
  };
  const std::string base(trust_settings::PRODUCT_PATH);
  const std::string session_path = base + "premium/session", challenge_path = base + "premium/challenge",
                    recommendation_path = base + "premium/recommendation",
                    permit_path = base + "premium/execution-permit";
  // A new client built on the tapping sender starts with no session and an empty cache.
  link = std::make_unique<AdvisorLink>(identity, fake.keyring(), sender, clock);

  const auto session = link->open_session();
  tap->replay_on = session_path;
  // The replayed session answer still has a valid signature and time window. It is refused because
  // it answered an earlier request id, and the held session stays.
  EXPECT_EQ(code_of([&] { link->open_session(); }), "premium_response_invalid");
  EXPECT_EQ(link->session(), session);

  const json::Object first = recommend();
  // For the recommendation path the challenge is fresh but the answer is old. Either way the
  // single cached quote is unchanged.
  for (const std::string& path : {challenge_path, recommendation_path}) {
    SCOPED_TRACE(path);
    tap->replay_on = path;
    EXPECT_EQ(code_of([&] { recommend(); }), "premium_response_invalid");
    EXPECT_EQ(link->quote_count(), 1u);
  }

  // A permit the client never received, played back for the same
  // recommendation under a new execution id, then for another recommendation.
  tap->swallow_on = permit_path;
  // The fake did issue a permit here, but the client only saw a failure, so the recommendation
  // stays cached.
  EXPECT_EQ(code_of([&] { permit(first); }), "server_unavailable");
  tap->replay_on = permit_path;
  // The lost permit was bound to the earlier request and execution id, so playing it back for a
  // new attempt is refused.
  EXPECT_EQ(code_of([&] { permit(first); }), "premium_response_invalid");
  const json::Object second = recommend();
  tap->replay_on = permit_path;
  // The same stored permit offered for a different recommendation is refused too.
  EXPECT_EQ(code_of([&] { permit(second); }), "premium_response_invalid");
  // Both recommendations are still cached after the three refusals.
  EXPECT_EQ(link->quote_count(), 2u);
  // Fresh answers still pass.
  EXPECT_EQ(code_of([&] { permit(first); }), "");
  EXPECT_EQ(code_of([&] { permit(second); }), "");
}

// A recommendation whose expiry lies past the held session's end is refused and not cached.
TEST_F(AdvisorClient, RecommendationMayNotOutliveTheSession) {
  const auto session = link->open_session();
  clock->advance(200);  // 100 s of the session left
  // One second past the session's end, which the tamper pushes the recommendation to.
  fake.tamper_next(Route::recommendation, [&](json::Object& d) {
    d.set("expires_at", json::Value(static_cast<long long>(session->expires_at + 1)));
  });
  EXPECT_EQ(code_of([&] { recommend(); }), "premium_response_invalid");
  EXPECT_EQ(link->quote_count(), 0u);
  // Without the change the server ends it with the session.
  EXPECT_EQ(recommend().at("expires_at"), json::Value(static_cast<long long>(session->expires_at)));
}

// Recommendations last 120 s and permits up to 30 s. A permit ending past its recommendation is
// refused.
TEST_F(AdvisorClient, PermitMayNotOutliveTheRecommendation) {
  link->open_session();
  const json::Object recommendation = recommend();
  clock->advance(100);  // 20 s of the recommendation left
  // The recommendation's expiry is the upper bound any permit for it may reach.
  const long long limit = *recommendation.at("expires_at").as_int64();
  fake.tamper_next(Route::permit, [&](json::Object& d) { d.set("expires_at", json::Value(limit + 1)); });
  EXPECT_EQ(code_of([&] { permit(recommendation); }), "premium_response_invalid");
  // The refused permit leaves the recommendation cached for the retry below.
  EXPECT_EQ(link->quote_count(), 1u);
  // Unaltered, the fake caps the permit at the recommendation's expiry, 20 s after now instead of
  // 30.
  EXPECT_EQ(permit(recommendation).document.at("expires_at"), json::Value(limit));
}

// A renewed session may end before a recommendation of the earlier one: the
// permit is bounded by the session held now, and refused once it has ended.
TEST_F(AdvisorClient, PermitMayNotOutliveTheHeldSession) {
  link->open_session();
  const json::Object recommendation = recommend();  // ends 120 s from now
  // Sessions opened from now on last only 20 s.
  fake.set_ttl(Route::session, 20);
  const auto short_session = link->open_session();
  // The renewed session ends 20 s from now, before the recommendation's 120 s.
  ASSERT_LT(short_session->expires_at, *recommendation.at("expires_at").as_int64());
  // Within the permit's 30 s and the recommendation, one second past the session.
  fake.tamper_next(Route::permit, [&](json::Object& d) {
    d.set("expires_at", json::Value(static_cast<long long>(short_session->expires_at + 1)));
  });
  // One second past the held session is refused even though it is within the recommendation's
  // lifetime.
  EXPECT_EQ(code_of([&] { permit(recommendation); }), "premium_response_invalid");
  EXPECT_EQ(link->quote_count(), 1u);

  // Advancing 20 s brings the clock to the short session's expiry.
  clock->advance(static_cast<double>(short_session->expires_at - now_of(*clock)));  // session ends now
  const std::size_t trips = fake.count(Route::permit);
  // Refused locally with the expired code. The unchanged trip count shows no permit request was
  // sent, and the quote stays cached.
  EXPECT_EQ(code_of([&] { permit(recommendation); }), "premium_recommendation_expired");
  EXPECT_EQ(fake.count(Route::permit), trips);
  EXPECT_EQ(link->quote_count(), 1u);
}

TEST_F(AdvisorClient, PermitRefusals) {
  link->open_session();
  // Makes the fake answer hold with no candidate price. Such a recommendation can be fetched but
  // not permitted.
  fake.set_answer({.decision = "hold", .candidate_price = nullptr});
  const json::Object hold = recommend();
  EXPECT_EQ(hold.at("candidate_price"), json::Value(nullptr));
  // A hold has no price to permit and is reported with the expired code.
  EXPECT_EQ(code_of([&] { permit(hold); }), "premium_recommendation_expired");

  // Resets the fake to its default answer, a price.
  fake.set_answer({});
  const json::Object price = recommend();
  const std::string id = price.at("recommendation_id").as_string();
  const std::int64_t now = now_of(*clock);
  struct Case {
    std::string recommendation_id, execution_id;
    std::int64_t observed_at;
    const char* code;
  };
  // Cases: an id never issued, a 15-character execution id, a 16-character one with a '+', an
  // observation before the epoch, and one 6 s ahead. Each is refused before any trip.
  const std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAAAA", execution_id(), now, "premium_recommendation_required"},
      {id, std::string(15, 'e'), now, "premium_recommendation_required"},
      {id, std::string(16, 'e') + "+", now, "premium_recommendation_required"},
      {id, execution_id(), -1, "premium_recommendation_expired"},
      {id, execution_id(), now + 6, "premium_recommendation_expired"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of([&] { link->permit(c.recommendation_id, c.execution_id, c.observed_at); }), c.code)
        << c.recommendation_id << " " << c.execution_id << " " << c.observed_at;
  }
  EXPECT_EQ(fake.count(Route::permit), 0u);
  // The hold and the price recommendation are both still cached after the refusals.
  EXPECT_EQ(link->quote_count(), 2u);

  // A failed trip leaves the recommendation for another try.
  fake.fail_next(Route::permit, 503);
  // now + 5 is still an accepted observation, and the transport failure keeps the quote.
  EXPECT_EQ(code_of([&] { link->permit(id, execution_id(), now + 5); }), "server_unavailable");
  EXPECT_EQ(link->quote_count(), 2u);
  // The retry with a new execution id succeeds, so a failed trip does not consume the
  // recommendation.
  EXPECT_EQ(code_of([&] { link->permit(id, execution_id(), now + 5); }), "");

  // An expired recommendation.
  const json::Object late = recommend();
  // Advances exactly to the recommendation's expiry, which already counts as expired.
  clock->advance(static_cast<double>(*late.at("expires_at").as_int64() - now_of(*clock)));
  EXPECT_EQ(code_of([&] { permit(late); }), "premium_recommendation_expired");
}

// clear() drops both the session and every cached recommendation, and reopening a session does not
// restore them.
TEST_F(AdvisorClient, ClearDropsSessionAndRecommendations) {
  link->open_session();
  const json::Object recommendation = recommend();
  link->clear();
  EXPECT_EQ(link->session(), nullptr);
  EXPECT_EQ(link->quote_count(), 0u);
  // With no session held, recommend is refused locally, as when no session was ever opened.
  EXPECT_EQ(code_of([&] { recommend(); }), "premium_session_required");
  EXPECT_EQ(code_of([&] { permit(recommendation); }), "premium_recommendation_required");
  // A new session does not bring them back.
  link->open_session();
  EXPECT_EQ(code_of([&] { permit(recommendation); }), "premium_recommendation_required");
}

// HTTP errors reach the caller as server_unavailable, and neither the held session nor the cache
// changes.
TEST_F(AdvisorClient, TransportFailuresPassThroughAndChangeNothing) {
  const auto session = link->open_session();
  fake.fail_next(Route::challenge, 500);
  EXPECT_EQ(code_of([&] { recommend(); }), "server_unavailable");
  fake.fail_next(Route::session, 500);
  EXPECT_EQ(code_of([&] { link->open_session(); }), "server_unavailable");
  EXPECT_EQ(link->session(), session);
  EXPECT_EQ(link->quote_count(), 0u);
}

// Filling the cache to its limit and adding one more empties it entirely before caching the new
// quote. The oldest entry is not evicted alone.
TEST_F(AdvisorClient, QuoteCacheIsEmptiedWholeWhenFull) {
  // Many exchanges: the fake's handlers are called in-process.
  link = std::make_unique<AdvisorLink>(identity, fake.keyring(), fake.direct_sender(), clock);
  link->open_session();
  std::vector<std::string> ids;
  // Exactly MAX_QUOTES recommendations, which the next check pins at 128.
  for (std::size_t i = 0; i < advisor_link::MAX_QUOTES; ++i) {
    ids.push_back(recommend().at("recommendation_id").as_string());
  }
  EXPECT_EQ(link->quote_count(), 128u);
  const json::Object last = recommend();
  // The 129th recommendation leaves only itself cached.
  EXPECT_EQ(link->quote_count(), 1u);
  // Both the first and the last of the earlier 128 are gone, showing the whole cache was emptied.
  for (const std::string& id : {ids.front(), ids.back()}) {
    EXPECT_EQ(code_of([&] { link->permit(id, execution_id(), now_of(*clock)); }), "premium_recommendation_required");
  }
  EXPECT_EQ(code_of([&] { permit(last); }), "");
}

// The fake's own checks: without them every round trip above would prove
// nothing about the envelopes the client sends.
// Clock readings are whole Unix seconds in 64 bits: a boolean or a number
// with a fraction does not compile where the client takes one.
template <class T>
concept RecommendTakes = requires(AdvisorLink& link, T observed_at) {
  // True only if recommend compiles with an observed time of type T.
  link.recommend(std::string_view(), json::Value(), json::Value(), observed_at);
};
template <class T>
concept PermitTakes = requires(AdvisorLink& link, T observed_at) {
  link.permit(std::string_view(), std::string_view(), observed_at);
};
// A 64-bit whole-second count is accepted whether passed by value or by const reference.
static_assert(RecommendTakes<std::int64_t> && RecommendTakes<const std::int64_t&>);
static_assert(PermitTakes<std::int64_t> && PermitTakes<const std::int64_t&>);
// bool, double and float are rejected at compile time, which a plain std::int64_t parameter would
// let through by implicit conversion.
static_assert(!RecommendTakes<bool> && !RecommendTakes<double> && !RecommendTakes<float>);
static_assert(!PermitTakes<bool> && !PermitTakes<double> && !PermitTakes<float>);

// The maker's server may run a few seconds ahead of this machine: its
// documents are valid from its own now on.
TEST_F(AdvisorClient, ServerClockAheadByUpToFiveSeconds) {
  struct Case {
    double ahead;
    const char* code;
  };
  for (const Case& c : {Case{3, ""}, Case{5, ""}, Case{6, "premium_response_invalid"}}) {
    SCOPED_TRACE(c.ahead);
    // A separate fake whose clock runs ahead of the shared one by the case's number of seconds,
    // while the client keeps the unshifted clock.
    fakes::FakeAdvisor server([c = clock, ahead = c.ahead] { return c->wall() + ahead; });
    AdvisorLink client(identity, server.keyring(), server.direct_sender(), clock);
    EXPECT_EQ(code_of([&] { client.ensure_session(); }), c.code);
    // A refused session leaves nothing more to check for that offset.
    if (*c.code != '\0') continue;
    // The session keeps the server's issue time, ahead of the client's now, rather than clamping
    // it.
    EXPECT_EQ(client.session()->issued_at, now_of(*clock) + static_cast<std::int64_t>(c.ahead));
    const json::Object recommendation = client.recommend("123", context, policy, now_of(*clock));
    const advisor_link::Permit granted =
        client.permit(recommendation.at("recommendation_id").as_string(), execution_id(), now_of(*clock));
    EXPECT_EQ(granted.document.at("not_before"), json::Value(now_of(*clock) + static_cast<std::int64_t>(c.ahead)));
    // This fake is not the fixture's, so TearDown does not check it. Its rejections are checked
    // here instead.
    EXPECT_THAT(server.rejections(), ::testing::IsEmpty());
  }
}

// The client's lock is re-entrant, so a sender may call back into it on the
// same thread; clear() during the permit trip must not pull the cached
// recommendation from under the exchange.
TEST_F(AdvisorClient, PermitSurvivesAClearFromItsOwnSender) {
  // Filled in after construction, because the sender must exist before the client it calls back
  // into.
  AdvisorLink* self = nullptr;
  const AdvisorLink::Sender inner = fake.sender();
  AdvisorLink::Sender clearing = [&](std::string_view path, const json::Object& envelope) {
    json::Object reply = inner(path, envelope);
    // Clears only on the permit route and after the fake has answered, so the session and
    // recommendation trips run normally.
    if (path.ends_with(advisor_link::PERMIT_ROUTE)) self->clear();
    return reply;
  };
  link = std::make_unique<AdvisorLink>(identity, fake.keyring(), clearing, clock);
  self = link.get();
  link->ensure_session();
  const json::Object recommendation = recommend();
  const std::string id = recommendation.at("recommendation_id").as_string();
  const advisor_link::Permit granted = link->permit(id, execution_id(), now_of(*clock));
  EXPECT_EQ(granted.document.at("recommendation_id"), json::Value(id));
  // The granted item is the one of the recommendation cached before the clear, 0.0001 BTC for rig
  // 123.
  EXPECT_EQ(granted.item, advisor_link::provider_price_payload("123", "0.0001", "BTC", "BTC/TH/day"));
  // The clear still took effect: once the exchange finished, no session or quote remains.
  EXPECT_EQ(link->quote_count(), 0u);
  EXPECT_EQ(link->session(), nullptr);
  EXPECT_EQ(code_of([&] { link->permit(id, execution_id(), now_of(*clock)); }), "premium_recommendation_required");
}

// Checks the fake itself: it must refuse altered or misaddressed envelopes, or the fixture's
// TearDown would prove nothing.
TEST(FakeAdvisorChecks, RefusesForgedOrForeignEnvelopes) {
  // Envelopes signed here carry the wall clock's time.
  const support::ManualClock clock(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  fakes::FakeAdvisor fake([&clock] { return clock.wall(); });
  const auto sender = fake.sender();
  const std::string product(trust_settings::PRODUCT_PATH);
  const auto me = trust_link::InstallationIdentity::generate();
  const auto stranger = trust_link::InstallationIdentity::generate();
  // Opens a session by signing an envelope directly with this installation's identity, bypassing
  // the client.
  const json::Object session = sender(product + "premium/session", me->sign("session", {}));
  const std::string session_id = session.at("session_id").as_string();

  // The members a challenge envelope needs. The digests are well-formed but arbitrary, since only
  // the envelope checks are tested.
  json::Object challenge_fields;
  challenge_fields.set("session_id", json::Value(session_id));
  challenge_fields.set("rig_id", json::Value("123"));
  challenge_fields.set("context_digest", json::Value(std::string(64, 'a')));
  challenge_fields.set("policy_digest", json::Value(std::string(64, 'b')));
  json::Object altered = me->sign("session", {});
  // Changing a signed member after signing breaks the signature.
  altered.set("issued_at", json::Value(*altered.at("issued_at").as_int64() + 1));
  struct Case {
    const char* name;
    const char* route;
    json::Object envelope;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"changed after signing", "premium/session", altered, "envelope signature"},
      {"operation of another route", "premium/session", me->sign("challenge", {}), "operation"},
      {"session of another installation", "premium/challenge", stranger->sign("challenge", challenge_fields),
       "session of another installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's refusals surface to the caller as server_unavailable, and the reason is recorded
    // in its rejection list.
    EXPECT_EQ(code_of([&] { sender(product + c.route, c.envelope); }), "server_unavailable");
    ASSERT_FALSE(fake.rejections().empty());
    EXPECT_THAT(fake.rejections().back(), ::testing::HasSubstr(c.reason));
  }
  // The same fields signed by the session's owner pass, so the third case failed only because of
  // its signer.
  EXPECT_EQ(code_of([&] { sender(product + "premium/challenge", me->sign("challenge", challenge_fields)); }), "");
}

// ---- two threads on one client ----------------------------------------------------

template <typename F>
void finish_or_abort(std::future<F>& future, const char* what) {
  // Waits up to 60 s. A thread still blocked after that is taken as a deadlock.
  if (future.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    std::abort();  // the blocked threads cannot be joined
  }
  // get() rethrows any exception thrown on the worker thread into this one.
  future.get();
}

// A session whose fields disagree with its own document would show a read that mixed two sessions.
// A null session is allowed.
void expect_whole(const std::shared_ptr<const advisor_link::Session>& s) {
  if (!s) return;
  EXPECT_EQ(s->document.at("session_id").as_string(), s->session_id);
  EXPECT_EQ(s->document.at("expires_at").as_int64(), s->expires_at);
  EXPECT_EQ(s->document.at("issued_at").as_int64(), s->issued_at);
}

// While a recommendation trip is held inside the fake, another thread must still be able to read
// the session.
TEST_F(AdvisorClient, SessionIsReadWithoutWaitingForAnExchange) {
  const auto session = link->open_session();
  // The fake blocks the next recommendation request until release() is called.
  fake.hold(Route::recommendation);
  auto preview = std::async(std::launch::async, [&] { return recommend(); });
  // Waits until the blocked request has actually arrived, so the trip is in progress before the
  // read starts.
  ASSERT_TRUE(fake.wait_held(1, std::chrono::seconds(30)));
  // The client's lock is held across the trip; the session is still readable.
  auto read = std::async(std::launch::async, [&] { return link->session(); });
  // The read must finish within 10 s even though the exchange on the other thread is still
  // blocked.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), session);
  // Lets the held recommendation complete so the preview thread can finish.
  fake.release();
  finish_or_abort(preview, "recommend");
}

// One thread fetches recommendations and another permits them, while a third keeps reading the
// session. Every read must be whole, and every permit must be granted.
TEST_F(AdvisorClient, PreviewAndApplyThreadsShareOneClient) {
  constexpr int kRounds = 10;
  std::mutex mutex;
  std::condition_variable ready;
  // Recommendation ids passed from the preview thread to the apply thread, guarded by the mutex
  // and signalled through the condition variable.
  std::deque<std::string> pending;
  std::atomic<bool> done{false};
  std::set<std::string> seen_sessions;

  auto preview = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Rounds 2, 5 and 8 force a new session. The others reuse the held one while it lasts, so
      // sessions change under the other threads.
      if (i % 3 == 2) {
        link->open_session();
      } else {
        link->ensure_session();
      }
      const std::string id = recommend().at("recommendation_id").as_string();
      std::lock_guard lock(mutex);
      pending.push_back(id);
      ready.notify_one();
    }
  });
  auto apply = std::async(std::launch::async, [&]() -> int {
    int granted = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::string id;
      {
        std::unique_lock lock(mutex);
        // Blocks until the preview thread has queued an id. Ids are taken in the order they were
        // fetched.
        ready.wait(lock, [&] { return !pending.empty(); });
        id = pending.front();
        pending.pop_front();
      }
      // The before-send check reads the session without the client's lock.
      const auto s = link->session();
      EXPECT_TRUE(s);
      expect_whole(s);
      const advisor_link::Permit p = link->permit(id, execution_id(), now_of(*clock));
      // The permit granted is not already expired at the current second.
      EXPECT_GE(p.document.at("expires_at").as_int64(), now_of(*clock));
      ++granted;
    }
    return granted;
  });
  // Reads the session in a loop until told to stop, collecting every session id it sees and
  // checking that each read is whole.
  auto reader = std::async(std::launch::async, [&] {
    std::set<std::string> ids;
    while (!done.load()) {
      const auto s = link->session();
      expect_whole(s);
      if (s) ids.insert(s->session_id);
      std::this_thread::yield();
    }
    return ids;
  });

  finish_or_abort(preview, "preview");
  // The apply thread gets the same 60 s deadlock limit as preview.
  if (apply.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    ADD_FAILURE() << "apply did not finish: deadlock";
    std::abort();
  }
  // All ten recommendations were permitted.
  EXPECT_EQ(apply.get(), kRounds);
  // The reader stops only after both workers have finished, so it saw the whole run.
  done.store(true);
  if (reader.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) std::abort();
  seen_sessions = reader.get();
  const std::vector<std::string> issued = fake.session_ids();
  // Every session id the reader saw was one the fake issued, so no read produced a value of its
  // own.
  for (const std::string& id : seen_sessions) {
    EXPECT_NE(std::find(issued.begin(), issued.end(), id), issued.end());
  }
  EXPECT_GE(issued.size(), 3u);
  // Each of the ten recommendations was consumed by its permit, leaving the cache empty.
  EXPECT_EQ(link->quote_count(), 0u);
}

}  // namespace
