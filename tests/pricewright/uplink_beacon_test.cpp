/*
 * Tests UplinkBeacon, which checks a telemetry sample, signs it with the installation identity,
 * posts it to one fixed edge path and stores the next upload time under the meta key
 * "telemetry_next_at". The Beacon fixture joins a real customer-state store, a manual clock and a
 * fake HTTPS edge, so each send runs through the real transport. The BeaconFailures tests swap the
 * store and sender for lambdas to reach the failure paths. The reply table pins how status, body
 * and Retry-After map to the result and the stored delay. The EdgeTransport tests pin the
 * transport's path, size, redirect, trust and deadline guards by their TrustLinkError codes.
 */
#include "pricewright/uplink_beacon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "fakes/fake_edge.hpp"
#include "fakes/https_server.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/uplink_beacon/testing.hpp"
#include "support/assets.hpp"
#include "support/clock.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace json = core::json;
namespace crypto = core::crypto;
using trust_link::InstallationIdentity;
using trust_link::TrustLinkError;
using uplink_beacon::UplinkBeacon;

// This is the one path the transport accepts; a trailing slash, different case, query string or
// other route is refused before connecting.
constexpr std::string_view kPath = "/v2/vantrel/telemetry";
// The fixture starts 0.75 s past this whole second, so issued_at and every stored time show that
// fractional seconds are dropped.
constexpr std::int64_t kStart = 1'700'000'000;

// The edge's stored answers: an upload taken, an upload refused.
std::string accepted() { return support::asset("edge/accepted.json"); }
std::string refused() { return support::asset("edge/refused.json"); }

template <typename F>
std::string code_of(F&& f) {
  // Returns the TrustLinkError code raised by f, used by every transport assertion below.
  return support::bare_refusal_code<TrustLinkError>(std::forward<F>(f));
}

// The beacon checks this key set: a missing, extra or differently cased key makes send_telemetry
// return false without sending or storing anything.
json::Object sample() {
  return json::Object{
      {"app_version", "0.1.0"},    {"protocol_version", 2},    {"provider_health", "ok"},   {"market_health", "fresh"},
      {"queue_state", "idle"},     {"last_action", "none"},    {"last_error_code", "none"}, {"rig_count", 3},
      {"pending_action_count", 0}, {"provider_latency_ms", 0}, {"server_latency_ms", 0},
  };
}

// wire_size must be at least 37. With 8192 the compact envelope is exactly the request cap, and
// with 8193 one byte over it.
json::Object envelope_of_size(std::size_t wire_size) {
  // {"payload_b64":"...","signature_b64":""} has 37 bytes around the text.
  return json::Object{{"payload_b64", std::string(wire_size - 37, 'x')}, {"signature_b64", ""}};
}

// A beacon over a real profile store, a manual clock and the fake edge.
class Beacon : public ::testing::Test {
 protected:
  // Each fixture gets a fresh key pair, so signatures from one test never verify in another.
  std::shared_ptr<const InstallationIdentity> identity = InstallationIdentity::generate();
  customer_state::CustomerState state{support::sandbox("uplink")};
  std::shared_ptr<support::ManualClock> clock =
      std::make_shared<support::ManualClock>(static_cast<double>(kStart) + 0.75);
  // The fake edge holds the identity's public key so it can check each upload's signature and
  // report any problem.
  fakes::FakeEdge edge{identity->raw_public()};
  // Declared after identity, state, clock and edge because members are built in declaration order
  // and the beacon refers to all of them.
  UplinkBeacon beacon{identity, state, {.clock = clock, .send_edge = edge.sender()}};

  // Whole seconds of the manual clock; with the 0.75 s offset it starts at kStart.
  std::int64_t now() const { return clock->wall_whole(); }
  // nullopt means the beacon has never stored a time, which is what the tests expect after a
  // refusal that happens before any send.
  std::optional<std::string> next_at() const { return state.get_meta("telemetry_next_at"); }
  // Stored times are decimal text of whole seconds, so the expectation is built the same way.
  std::string next_after(std::int64_t delay) const { return std::to_string(now() + delay); }
};

// ---- the reply table over HTTPS
// ---------------------------------------------------

TEST_F(Beacon, EveryReplyStoresItsNextTimeAndResult) {
  // The interval is spliced in unquoted, so any JSON form can be tested, from text to numbers
  // beyond 64 bits.
  const auto ok = [](const std::string& next) {
    return fakes::Reply::json(202, R"({"ok":true,"next_upload_seconds":)" + next + "}");
  };
  const auto with_retry = [](int status, std::string retry, std::string body = refused()) {
    return fakes::Reply::json(status, std::move(body), {{"Retry-After", std::move(retry)}});
  };
  // Replies of exactly the cap and one byte past it.
  const auto padded = [](int status, const std::string& head, std::size_t size) {
    std::string body = head + R"(,"pad":")";
    // The 2 covers the closing quote and brace. For example, a size of 8192 leaves exactly the
    // response cap.
    body += std::string(size - body.size() - 2, 'p') + "\"}";
    EXPECT_EQ(body.size(), size);
    return fakes::Reply::json(status, body);
  };
  struct Case {
    const char* name;
    fakes::Reply reply;
    bool result;
    std::int64_t delay;
  };
  // A success needs status 202 and an object body whose "ok" is JSON true. next_upload_seconds
  // counts only as a JSON integer, clamped to 300..3600 even beyond 64 bits; any other form gives
  // 1800. A failure waits 300 unless Retry-After holds integer text, sign and surrounding
  // whitespace allowed, clamped the same way. A repeated "ok", an array body, or a body over 8192
  // bytes fails and ignores any Retry-After. The 503 with a non-JSON body also ignores its
  // Retry-After.
  const std::vector<Case> cases = {
      {"accepted, no interval", fakes::Reply::json(202, accepted()), true, 1800},
      {"accepted, other members ignored", fakes::Reply::json(202, R"({"x":[1],"ok":true,"y":null})"), true, 1800},
      {"interval 600", ok("600"), true, 600},
      {"interval 10", ok("10"), true, 300},
      {"interval 300", ok("300"), true, 300},
      {"interval 3600", ok("3600"), true, 3600},
      {"interval 3601", ok("3601"), true, 3600},
      {"interval 0", ok("0"), true, 300},
      {"interval -5", ok("-5"), true, 300},
      {"interval past 64 bits", ok("123456789012345678901234567890"), true, 3600},
      {"negative interval past 64 bits", ok("-123456789012345678901234567890"), true, 300},
      {"interval as text", ok(R"("600")"), true, 1800},
      {"interval true", ok("true"), true, 1800},
      {"interval with a fraction", ok("600.5"), true, 1800},
      {"interval written 600.0", ok("600.0"), true, 1800},
      {"interval with an exponent", ok("6e2"), true, 1800},
      {"interval null", ok("null"), true, 1800},
      {"interval object", ok(R"({"s":600})"), true, 1800},
      {"202 without ok", fakes::Reply::json(202, R"({"next_upload_seconds":600})"), false, 300},
      {"202 ok 1", fakes::Reply::json(202, R"({"ok":1})"), false, 300},
      {"202 ok as text", fakes::Reply::json(202, R"({"ok":"true"})"), false, 300},
      {"202 ok false with retry", with_retry(202, "1200"), false, 1200},
      {"200 ok true", fakes::Reply::json(200, R"({"ok":true,"next_upload_seconds":600})"), false, 300},
      {"201 ok true", fakes::Reply::json(201, accepted()), false, 300},
      {"429 without Retry-After", fakes::Reply::json(429, refused()), false, 300},
      {"429 retry 120", with_retry(429, "120"), false, 300},
      {"429 retry 1200", with_retry(429, "1200"), false, 1200},
      {"429 retry 3600", with_retry(429, "3600"), false, 3600},
      {"429 retry 7200", with_retry(429, "7200"), false, 3600},
      {"429 retry past 64 bits", with_retry(429, "99999999999999999999999"), false, 3600},
      {"429 retry -5", with_retry(429, "-5"), false, 300},
      {"429 retry +1200", with_retry(429, "+1200"), false, 1200},
      {"429 retry with a tab", with_retry(429, "1200\t"), false, 1200},
      {"429 retry as an HTTP date", with_retry(429, "Wed, 21 Oct 2015 07:28:00 GMT"), false, 300},
      {"429 retry with a fraction", with_retry(429, "1200.5"), false, 300},
      {"429 retry empty", with_retry(429, ""), false, 300},
      {"429 retry 1_200", with_retry(429, "1_200"), false, 300},
      {"503 with an HTML body", fakes::Reply::text(503, "<html><body>Service Unavailable</body></html>"), false, 300},
      {"503 with an HTML body and a retry", with_retry(503, "1200", "<html>busy</html>"), false, 300},
      {"500 with an empty body", fakes::Reply::text(500, ""), false, 300},
      {"202 with a JSON array", fakes::Reply::json(202, R"([{"ok":true}])"), false, 300},
      {"202 with a repeated ok", fakes::Reply::json(202, R"({"ok":false,"ok":true})"), false, 300},
      {"202 at the cap", padded(202, R"({"ok":true,"next_upload_seconds":900)", 8192), true, 900},
      {"202 one past the cap", padded(202, R"({"ok":true,"next_upload_seconds":900)", 8193), false, 300},
      {"429 at the cap", with_retry(429, "1200", padded(429, R"({"ok":false)", 8192).body), false, 1200},
      {"429 one past the cap", with_retry(429, "1200", padded(429, R"({"ok":false)", 8193).body), false, 300},
  };
  std::size_t expected_uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 10000 s is past the 3600 s maximum delay, so every case is due however the previous case
    // ended.
    clock->advance(10000);  // due whatever the last case stored
    edge.answer(c.reply);
    EXPECT_EQ(beacon.send_telemetry(sample()), c.result);
    EXPECT_EQ(next_at(), next_after(c.delay));
    const std::vector<fakes::FakeEdge::Upload> uploads = edge.uploads();
    // Every case makes exactly one upload, so each false result comes from the reply, not from a
    // skipped send.
    ASSERT_EQ(uploads.size(), ++expected_uploads);
    // An empty problem means the fake edge found nothing wrong with the request itself.
    EXPECT_EQ(uploads.back().problem, "");
  }
}

// The sender is called directly here, not through the beacon, so the raw transport code is
// visible.
TEST_F(Beacon, BodyCapsAreTheTransportsOwnCodes) {
  // One byte past the cap is "edge_response_too_large", whatever the status.
  const std::string head = R"({"ok":true,"pad":")";
  // 8192 bytes, the response cap; the space appended below makes 8193.
  const std::string at_cap = head + std::string(8192 - head.size() - 2, 'p') + "\"}";
  const json::Object envelope =
      uplink_beacon::internal::envelope(*identity, uplink_beacon::internal::telemetry_payload(*identity, 1, sample()));
  const uplink_beacon::EdgeSender send = edge.sender();
  for (int status : {202, 503}) {
    SCOPED_TRACE(status);
    edge.answer(fakes::Reply::json(status, at_cap));
    EXPECT_EQ(send(kPath, envelope).status, status);
    edge.answer(fakes::Reply::json(status, at_cap + " "));
    // The same code arrives for 202 and 503, so the size check runs before the status is looked
    // at.
    EXPECT_EQ(code_of([&] { send(kPath, envelope); }), "edge_response_too_large");
  }
}

// A handler is placed at the redirect target so that a followed redirect would show up as a
// recorded request there.
TEST_F(Beacon, RedirectIsRefusedAndItsTargetGetsNoRequest) {
  edge.server().on("POST", "/elsewhere",
                   [](const fakes::RecordedRequest&) { return fakes::Reply::json(202, accepted()); });
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    clock->advance(10000);
    edge.server().clear_requests();
    edge.answer(fakes::Reply::redirect(status, edge.origin() + "/elsewhere"));
    EXPECT_EQ(code_of([&] {
                edge.sender()(kPath,
                              uplink_beacon::internal::envelope(
                                  *identity, uplink_beacon::internal::telemetry_payload(*identity, now(), sample())));
              }),
              "edge_redirect_rejected");
    EXPECT_FALSE(beacon.send_telemetry(sample()));
    EXPECT_EQ(next_at(), next_after(300));
    const std::vector<fakes::RecordedRequest> requests = edge.server().requests();
    // Two requests, one direct and one from the beacon, both at kPath: neither exchange followed
    // the redirect.
    ASSERT_EQ(requests.size(), 2u);
    for (const fakes::RecordedRequest& r : requests) EXPECT_EQ(r.path, kPath);
  }
}

TEST_F(Beacon, ClosedPortAndUntrustedCertificateAreUnavailable) {
  fakes::TestCa other_ca;
  // The opener trusts a different CA, so the fake edge's certificate fails verification.
  const uplink_beacon::EdgeSender untrusted = [&](std::string_view path, const json::Object& envelope) {
    return uplink_beacon::internal::post_edge_to(edge.origin(), path, envelope,
                                                 uplink_beacon::internal::default_opener(other_ca.ca_file()));
  };
  EXPECT_EQ(code_of([&] { untrusted(kPath, envelope_of_size(100)); }), "edge_unavailable");
  UplinkBeacon distrusting(identity, state, {.clock = clock, .send_edge = untrusted});
  EXPECT_FALSE(distrusting.send_telemetry(sample()));
  EXPECT_EQ(next_at(), next_after(300));
  // No request reached the handler, so the failure happened before any HTTP exchange.
  EXPECT_EQ(edge.server().request_count(), 0u);

  edge.server().stop();
  // Advancing by exactly 300 s makes the beacon due again, since a stored time equal to now counts
  // as due.
  clock->advance(300);
  EXPECT_FALSE(beacon.send_telemetry(sample()));
  EXPECT_EQ(next_at(), next_after(300));
}

// The reply is paced out at 20 ms intervals over more than 400 bytes, while the opener is given a
// 300 ms deadline.
TEST_F(Beacon, TotalDeadlineEndsATricklingAnswer) {
  // Every piece arrives well within the step time-out; only the total
  // deadline can end this exchange.
  edge.answer(fakes::Reply::trickle(202, R"({"ok":true,"p":")" + std::string(400, 'z') + R"("})", 1,
                                    std::chrono::milliseconds(20)));
  const json::Object envelope =
      uplink_beacon::internal::envelope(*identity, uplink_beacon::internal::telemetry_payload(*identity, 1, sample()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] {
              uplink_beacon::internal::post_edge_to(
                  edge.origin(), kPath, envelope,
                  uplink_beacon::internal::default_opener(edge.ca_file(), std::chrono::milliseconds(300)));
            }),
            "edge_unavailable");
  // The elapsed-time bound shows the exchange was cut short rather than read to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(Beacon, ProxySettingsAreIgnored) {
  // Nothing listens on the proxy: a transport that used it would fail.
  const support::ScopedEnv a("no_proxy", nullptr), b("NO_PROXY", nullptr);
  const support::ScopedEnv c("https_proxy", "http://127.0.0.1:1"), d("HTTPS_PROXY", "http://127.0.0.1:1");
  const support::ScopedEnv e("all_proxy", "http://127.0.0.1:1"), f("ALL_PROXY", "http://127.0.0.1:1");
  EXPECT_TRUE(beacon.send_telemetry(sample()));
  EXPECT_EQ(edge.uploads().size(), 1u);
}

// ---- what the edge receives
// ---------------------------------------------------------

TEST_F(Beacon, EdgeReceivesTheSignedCanonicalUpload) {
  json::Object with_text = sample();
  with_text.set("provider_health", "caf\u00e9");
  ASSERT_TRUE(beacon.send_telemetry(with_text));
  // Resetting the stored time to "0" makes the second send due within the same clock second, so
  // both uploads share issued_at and differ only in event_id.
  state.put_meta("telemetry_next_at", "0");
  ASSERT_TRUE(beacon.send_telemetry(with_text));  // the same second

  const std::vector<fakes::FakeEdge::Upload> uploads = edge.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const fakes::FakeEdge::Upload& upload : uploads) {
    EXPECT_EQ(upload.problem, "");
    const fakes::RecordedRequest& request = upload.request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kPath);
    // The header names and their order are pinned exactly.
    EXPECT_THAT(request.header_names(), ::testing::ElementsAre("Host", "Content-Type", "Accept", "Cache-Control",
                                                               "User-Agent", "Content-Length"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Cache-Control"), "no-store");
    EXPECT_EQ(request.header("User-Agent"), "Orbisk-Vantrel/0.1.0");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));

    // The wire body: two members in their own order, compact.
    const json::Object envelope = json::parse(request.body).as_object();
    // The body is rebuilt byte for byte: payload first, signature second, no spaces.
    EXPECT_EQ(request.body, R"({"payload_b64":")" + envelope.at("payload_b64").as_string() + R"(","signature_b64":")" +
                                envelope.at("signature_b64").as_string() + R"("})");
    const std::string signature = envelope.at("signature_b64").as_string();
    // 86 characters is unpadded base64url of a 64-byte Ed25519 signature.
    EXPECT_EQ(signature.size(), 86u);
    const std::optional<crypto::Bytes> payload =
        crypto::base64url_decode_strict(envelope.at("payload_b64").as_string());
    ASSERT_TRUE(payload);
    const std::optional<crypto::Bytes> signature_bytes = crypto::base64url_decode_strict(signature);
    ASSERT_TRUE(signature_bytes);
    EXPECT_TRUE(crypto::ed25519_verify(identity->raw_public(), *payload, *signature_bytes));
    // A freshly generated key must fail, so the check really depends on the signer's key.
    EXPECT_FALSE(crypto::ed25519_verify(InstallationIdentity::generate()->raw_public(), *payload, *signature_bytes));

    // Canonical bytes: keys sorted at every depth, non-ASCII escaped.
    const std::string event_id = upload.payload.at("event_id").as_string();
    // 24 base64url characters decode strictly to 18 random bytes.
    EXPECT_EQ(event_id.size(), 24u);
    EXPECT_EQ(crypto::base64url_decode_strict(event_id, 18).has_value(), true);
    // The signed bytes sort keys at every depth, including inside sample. issued_at is the clock's
    // whole second, and installation_id comes from the identity.
    EXPECT_EQ(*payload, R"({"event_id":")" + event_id + R"(","installation_id":")" + identity->installation_id() +
                            R"(","issued_at":1700000000,"product_id":"tariff_pilot","sample":{"app_version":"0.1.0",)"
                            R"("last_action":"none","last_error_code":"none","market_health":"fresh",)"
                            R"("pending_action_count":0,"protocol_version":2,"provider_health":"caf\u00e9",)"
                            R"("provider_latency_ms":0,"queue_state":"idle","rig_count":3,"server_latency_ms":0},)"
                            R"("schema_version":2,"typ":"vantrel_telemetry"})");
  }
  // Two sends in the same second still get distinct event ids.
  EXPECT_NE(uploads[0].payload.at("event_id"), uploads[1].payload.at("event_id"));
}

// ---- when nothing is sent
// -------------------------------------------------------------

TEST_F(Beacon, WrongKeySetSendsAndStoresNothing) {
  json::Object missing = sample();
  missing.erase("rig_count");
  json::Object extra = sample();
  extra.set("rig_id", "123");
  json::Object renamed = sample();
  renamed.erase("rig_count");
  renamed.set("rig_Count", 3);
  // The empty object is refused too, and none of these refusals throws.
  for (const json::Object& s : {missing, extra, renamed, json::Object{}}) {
    EXPECT_FALSE(beacon.send_telemetry(s));
  }
  // Nothing is stored, so a rejected sample does not delay the next valid one.
  EXPECT_EQ(next_at(), std::nullopt);
  EXPECT_EQ(edge.server().request_count(), 0u);
}

TEST_F(Beacon, SampleTextWithoutAJsonFormPassesBeforeAnySend) {
  json::Object broken = sample();
  // Text that has no JSON form throws JsonError before any time is stored or any request is made.
  broken.set("last_action", std::string("\xff"));
  EXPECT_THROW(beacon.send_telemetry(broken), core::JsonError);
  EXPECT_EQ(next_at(), std::nullopt);
  EXPECT_EQ(edge.server().request_count(), 0u);
}

TEST_F(Beacon, UploadsOnlyOnceTheStoredTimeHasCome) {
  // A stored time one second ahead makes the beacon return false without sending or rewriting the
  // value.
  state.put_meta("telemetry_next_at", std::to_string(now() + 1));
  EXPECT_FALSE(beacon.send_telemetry(sample()));
  EXPECT_EQ(next_at(), std::to_string(now() + 1));
  EXPECT_EQ(edge.server().request_count(), 0u);

  clock->advance(1);  // now equals the stored time
  // now equal to the stored time counts as due, and a success with no interval stores now + 1800.
  EXPECT_TRUE(beacon.send_telemetry(sample()));
  EXPECT_EQ(next_at(), next_after(1800));
  EXPECT_EQ(edge.uploads().size(), 1u);

  // Empty text counts as no stored time. " 17 ", "+17" and "-5" parse as integers far in the past,
  // so every one of them is due.
  for (const char* stored : {"", " 17 ", "+17", "-5"}) {
    SCOPED_TRACE(stored);
    state.put_meta("telemetry_next_at", stored);
    EXPECT_TRUE(beacon.send_telemetry(sample()));
  }
  EXPECT_EQ(edge.uploads().size(), 5u);
}

TEST_F(Beacon, StoredTimeThatIsNotAnIntegerStopsUploads) {
  // Text that is not an integer throws ValueError with telemetry_next_at_invalid and leaves the
  // value as it was. Such a value keeps blocking uploads until something else replaces it.
  for (const char* stored : {"abc", "12.5", "1e9", " ", "0x10", "1_000"}) {
    SCOPED_TRACE(stored);
    state.put_meta("telemetry_next_at", stored);
    try {
      beacon.send_telemetry(sample());
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(e.code(), "telemetry_next_at_invalid");
    }
    EXPECT_EQ(next_at(), stored);
  }
  EXPECT_EQ(edge.server().request_count(), 0u);
}

// ---- failures of the exchange
// ----------------------------------------------------------

TEST(BeaconFailures, ExchangeErrorsWaitFiveMinutesOthersPass) {
  const auto identity = InstallationIdentity::generate();
  const auto clock = std::make_shared<support::ManualClock>(static_cast<double>(kStart));
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"edge code", [] { throw TrustLinkError("edge_unavailable"); }, false},
      {"value error", [] { throw core::ValueError("field_invalid"); }, false},
      {"system error", [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); }, false},
      {"file error", [] { throw core::FileError(5, "io"); }, false},
      {"network error", [] { throw core::http::HttpError(core::http::FailureKind::connect, "connect"); }, false},
      {"other error", [] { throw std::runtime_error("boom"); }, true},
      {"database error", [] { throw core::SqliteError(10, "disk I/O error"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> stored;
    // The lambdas stand in for the store and also check that only the telemetry_next_at key is
    // ever read or written.
    uplink_beacon::MetaValues meta{
        [&](std::string_view key) {
          EXPECT_EQ(key, "telemetry_next_at");
          return stored;
        },
        [&](std::string_view key, std::string_view value) {
          EXPECT_EQ(key, "telemetry_next_at");
          stored = std::string(value);
        },
    };
    UplinkBeacon beacon(
        identity, meta,
        {.clock = clock, .send_edge = [&](std::string_view, const json::Object&) -> uplink_beacon::EdgeAnswer {
           c.raise();
           return {};
         }});
    if (c.passes) {
      EXPECT_ANY_THROW(beacon.send_telemetry(sample()));
      EXPECT_EQ(stored, std::nullopt);
    } else {
      EXPECT_FALSE(beacon.send_telemetry(sample()));
      EXPECT_EQ(stored, std::to_string(kStart + 300));
    }
  }
}

// A failing read throws before any send. A failing write throws after the send, so that upload was
// made but its next time was not recorded.
TEST(BeaconFailures, StoreFailuresPassToTheCaller) {
  const auto identity = InstallationIdentity::generate();
  int sends = 0;
  const uplink_beacon::EdgeSender sender = [&](std::string_view, const json::Object&) {
    ++sends;
    // Status 202 with ok true and no retry, which succeeds wherever the store lets it.
    return uplink_beacon::EdgeAnswer{202, json::Object{{"ok", true}}, 0};
  };
  uplink_beacon::MetaValues unreadable{
      [](std::string_view) -> std::optional<std::string> { throw core::SqliteError(11, "malformed"); },
      [](std::string_view, std::string_view) {}};
  UplinkBeacon a(identity, unreadable, {.send_edge = sender});
  EXPECT_THROW(a.send_telemetry(sample()), core::SqliteError);
  EXPECT_EQ(sends, 0);

  uplink_beacon::MetaValues unwritable{
      [](std::string_view) { return std::optional<std::string>(); },
      [](std::string_view, std::string_view) { throw core::SqliteError(5, "database is locked"); }};
  UplinkBeacon b(identity, unwritable, {.send_edge = sender});
  EXPECT_THROW(b.send_telemetry(sample()), core::SqliteError);
  EXPECT_EQ(sends, 1);
}

TEST(BeaconFailures, InjectedRetryIsClampedToo) {
  const auto identity = InstallationIdentity::generate();
  const auto clock = std::make_shared<support::ManualClock>(static_cast<double>(kStart));
  // A retry from the sender's answer is clamped just like a Retry-After header: values below 300
  // become 300, 301 stays, and anything above 3600 becomes 3600.
  for (const auto& [retry, delay] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-100, 300}, {0, 300}, {301, 301}, {3600, 3600}, {1'000'000, 3600}}) {
    std::optional<std::string> stored;
    UplinkBeacon beacon(
        identity,
        uplink_beacon::MetaValues{[&](std::string_view) { return stored; },
                                  [&](std::string_view, std::string_view v) { stored = std::string(v); }},
        {.clock = clock, .send_edge = [retry = retry](std::string_view, const json::Object&) {
           return uplink_beacon::EdgeAnswer{429, {}, retry};
         }});
    EXPECT_FALSE(beacon.send_telemetry(sample()));
    EXPECT_EQ(stored, std::to_string(kStart + delay)) << retry;
  }
}

// The constructor needs both MetaValues callbacks and a non-null identity, and reports each lack
// with its own ValueError code.
TEST(BeaconFailures, ConstructorNeedsItsCollaborators) {
  uplink_beacon::MetaValues half{[](std::string_view) { return std::optional<std::string>(); }, nullptr};
  try {
    UplinkBeacon beacon(InstallationIdentity::generate(), half);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_EQ(e.code(), "meta_values_required");
  }
  uplink_beacon::MetaValues whole{half.get_meta, [](std::string_view, std::string_view) {}};
  try {
    UplinkBeacon beacon(nullptr, whole);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_EQ(e.code(), "installation_identity_required");
  }
}

// ---- the transport's guards
// --------------------------------------------------------------

TEST(EdgeTransport, GuardsRunBeforeAnyConnection) {
  fakes::HttpsFake server;
  int opened = 0;
  // Wraps the default opener, which trusts the fake's CA, and counts each call so the test can
  // show the guards run before it.
  const uplink_beacon::EdgeOpener counting = [&](const core::http::Request& request, std::chrono::seconds timeout) {
    ++opened;
    return uplink_beacon::internal::default_opener(server.ca_file())(request, timeout);
  };
  for (std::string_view path : {"/v2/vantrel/telemetry/", "/v2/vantrel/Telemetry", "",
                                "/v1/tariff-pilot/premium/session", "/v2/vantrel/telemetry?x=1"}) {
    // Both the internal entry point and the public post_edge refuse these paths with the same
    // code.
    EXPECT_EQ(code_of([&] { uplink_beacon::internal::post_edge_to(server.base_url(), path, {}, counting); }),
              "edge_path_rejected")
        << path;
    EXPECT_EQ(code_of([&] { uplink_beacon::post_edge(path, {}); }), "edge_path_rejected") << path;
  }
  EXPECT_EQ(code_of([&] {
              uplink_beacon::internal::post_edge_to(server.base_url(), kPath, envelope_of_size(8193), counting);
            }),
            "edge_request_too_large");
  // Neither the bad paths nor the 8193-byte envelope reached the opener or the server.
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(server.request_count(), 0u);

  // Exactly the cap is sent, as it is.
  server.on("POST", std::string(kPath),
            [](const fakes::RecordedRequest&) { return fakes::Reply::json(400, refused()); });
  // A 400 answer comes back as a status with retry 0 rather than as a thrown error.
  const uplink_beacon::EdgeAnswer answer =
      uplink_beacon::internal::post_edge_to(server.base_url(), kPath, envelope_of_size(8192), counting);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.retry, 0);
  ASSERT_EQ(server.request_count(), 1u);
  // At exactly 8192 bytes the body sent is the compact form of the envelope, unchanged.
  EXPECT_EQ(server.requests()[0].body, json::write_compact(json::Value(envelope_of_size(8192))));
  EXPECT_EQ(server.requests()[0].body.size(), 8192u);
}

TEST(EdgeTransport, OversizedSampleIsAnExchangeFailure) {
  const auto identity = InstallationIdentity::generate();
  const auto clock = std::make_shared<support::ManualClock>(static_cast<double>(kStart));
  fakes::FakeEdge edge(identity->raw_public());
  std::optional<std::string> stored;
  UplinkBeacon beacon(identity,
                      uplink_beacon::MetaValues{[&](std::string_view) { return stored; },
                                                [&](std::string_view, std::string_view v) { stored = std::string(v); }},
                      {.clock = clock, .send_edge = edge.sender()});
  json::Object big = sample();
  // The signed envelope then exceeds the request cap. The beacon treats edge_request_too_large as
  // an exchange failure: it stores a 300 s wait and makes no request.
  big.set("last_error_code", std::string(8000, 'e'));
  EXPECT_FALSE(beacon.send_telemetry(big));
  EXPECT_EQ(stored, std::to_string(kStart + 300));
  EXPECT_EQ(edge.server().request_count(), 0u);
}

TEST(EdgeTransport, OpenerFailuresAreUnavailable) {
  // Builds an opener that throws the given error instead of connecting.
  const auto throwing = [](std::function<void()> raise) -> uplink_beacon::EdgeOpener {
    return [raise](const core::http::Request&, std::chrono::seconds) -> core::http::Response {
      raise();
      return {};
    };
  };
  // A foreign exception from the opener becomes edge_unavailable, while a TrustLinkError keeps its
  // own code.
  EXPECT_EQ(code_of([&] {
              uplink_beacon::internal::post_edge_to("https://127.0.0.1:1", kPath, {},
                                                    throwing([] { throw std::runtime_error("x"); }));
            }),
            "edge_unavailable");
  EXPECT_EQ(code_of([&] {
              uplink_beacon::internal::post_edge_to("https://127.0.0.1:1", kPath, {},
                                                    throwing([] { throw TrustLinkError("edge_redirect_rejected"); }));
            }),
            "edge_redirect_rejected");
  // An opener that returns more than the cap is cut off by the transport.
  const uplink_beacon::EdgeOpener lavish = [](const core::http::Request&, std::chrono::seconds timeout) {
    // The transport passes a 15-second step time-out to the opener by default.
    EXPECT_EQ(timeout, std::chrono::seconds(15));
    core::http::Response response;
    response.status = 202;
    response.body = accepted() + std::string(8200, ' ');
    return response;
  };
  // The response size cap also applies to bodies an injected opener returns, not only to bytes
  // read from a socket.
  EXPECT_EQ(code_of([&] { uplink_beacon::internal::post_edge_to("https://127.0.0.1:1", kPath, {}, lavish); }),
            "edge_response_too_large");
}

TEST(EdgeTransport, IntegerTexts) {
  using uplink_beacon::parse_integer_text;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(parse_integer_text("0"), 0);
  EXPECT_EQ(parse_integer_text(" \t+1200\r\n"), 1200);
  EXPECT_EQ(parse_integer_text("-5"), -5);
  EXPECT_EQ(parse_integer_text("007"), 7);
  EXPECT_EQ(parse_integer_text("9223372036854775807"), kMax);
  EXPECT_EQ(parse_integer_text("9223372036854775808"), kMax);
  EXPECT_EQ(parse_integer_text("-9223372036854775808"), kMin);
  EXPECT_EQ(parse_integer_text("-9223372036854775809"), kMin);
  EXPECT_EQ(parse_integer_text(std::string(5000, '9')), kMax);
  // Empty text, a lone sign, fractions, exponents, hex, inner spaces, a doubled sign, underscores
  // and non-ASCII digits all give nullopt.
  for (std::string_view bad : {"", " ", "+", "-", "1.5", "1e3", "0x10", "1 2", "--1", "1_000", "١٢"}) {
    EXPECT_EQ(parse_integer_text(bad), std::nullopt) << bad;
  }
}

}  // namespace
