/*
 * Tests the alert relay at two levels. The first level is send_to, which POSTs one operation as
 * canonical JSON to an HTTPS server and checks the operation name, the body size and the shape of
 * the reply. The second level is ManagedAlerts, which registers for a session token with an expiry
 * and wraps each operation in an envelope carrying that token and the installation's public key.
 * The send tests drive an HttpsFake directly. The client tests run against FakeManagedAlerts,
 * which records operations, envelopes, issued tokens and rejections, and share one ManualClock so
 * time moves only when a test sets it. Failures are compared by bare refusal code.
 */
#include "pricewright/notice_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_managed_alerts.hpp"
#include "fakes/https_server.hpp"
#include "pricewright/notice_relay/testing.hpp"
#include "support/clock.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/secrecy.hpp"

namespace {

namespace json = core::json;
using fakes::FakeManagedAlerts;
using fakes::HttpsFake;
using fakes::RecordedRequest;
using fakes::Reply;
using json::Array;
using json::Object;
using json::Value;
using notice_relay::AlertError;
using notice_relay::ManagedAlerts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The URL path of the "status" operation, built from the relay's PATH prefix; AnswerRules checks
// that every request it made landed here and nowhere else.
const std::string kStatusPath = std::string(notice_relay::PATH) + "status";

// ---- send ---------------------------------------------------------------------------

class NoticeRelaySend : public ::testing::Test {
 protected:
  // Passes the fake's CA file so the client trusts the fake's certificate;
  // TransportFailuresAreUnavailable shows that an empty CA file makes the same call fail.
  Object send(std::string_view operation, const Object& payload) {
    return notice_relay::internal::send_to(server_.base_url(), operation, payload, server_.ca_file());
  }
  // The reply is captured by value and returned for every POST to the status path; AnswerRules
  // calls this once per case and relies on the newest handler taking effect.
  void answer(Reply reply) {
    server_.on("POST", kStatusPath, [reply](const RecordedRequest&) { return reply; });
  }

  HttpsFake server_;
};

TEST_F(NoticeRelaySend, ExactRequest) {
  answer(Reply::json(200, R"({"ok":true})"));
  // Keys are given out of order and include "signature", so the body check below proves the keys
  // are sorted and that no member is stripped.
  const Object payload{{"b", "\xC2\xB7"}, {"a", Array{1.5, nullptr}}, {"signature", "s"}};
  EXPECT_EQ(send("status", payload), (Object{{"ok", true}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/tariff-pilot/alerts/status");
  std::vector<std::string> names = requests[0].header_names();
  std::sort(names.begin(), names.end());
  // Sorted so the check compares the set of headers, not the order in which the client wrote them;
  // any extra header, such as User-Agent, fails it.
  EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-store");
  // The alert canonical form, every member kept.
  EXPECT_EQ(requests[0].body, R"({"a":[1.5,null],"b":"\u00b7","signature":"s"})");
}

// The limit applies to the serialized body: 8182 x's plus the 10 wrapping bytes make 8192 and are
// sent, while 8183 make 8193 and are refused without a request.
TEST_F(NoticeRelaySend, RequestSizeAndOperationAreCheckedBeforeSending) {
  answer(Reply::json(200, "{}"));
  // {"pad":"..."} is 10 bytes around the text.
  EXPECT_EQ(send("status", Object{{"pad", std::string(8182, 'x')}}), Object{});
  EXPECT_EQ(server_.requests().back().body.size(), 8192u);
  // Snapshot taken after the one accepted send, so the final check proves that none of the refused
  // calls below reached the server.
  const std::size_t sent = server_.request_count();
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] {
              send("status", Object{{"pad", std::string(8183, 'x')}});
            }),
            "alert_request_invalid");
  // Escapes count as written: 1366 middle dots are 8196 bytes on the wire.
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] {
              std::string dots;
              for (int i = 0; i < 1366; ++i) dots += "\xC2\xB7";
              send("status", Object{{"pad", dots}});
            }),
            "alert_request_invalid");
  // Operation names must match exactly: a different case, a trailing space, the empty name, the
  // envelope-style "alerts_status" and unknown names are all refused before sending.
  for (const char* op : {"Status", "status ", "", "alerts_status", "unknown"})
    EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { send(op, Object{}); }), "alert_request_invalid") << op;
  // A NaN must surface as the canonical writer's core::ValueError and not be wrapped. AlertError
  // is caught first so that an alert error cannot pass as the value error.
  try {
    send("status", Object{{"x", std::numeric_limits<double>::quiet_NaN()}});
    ADD_FAILURE() << "sent";
  } catch (const AlertError&) {
    ADD_FAILURE() << "an alert error, not the canonical form's value error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
  EXPECT_EQ(server_.request_count(), sent);
}

// Only a 200 whose body is a UTF-8 JSON object of at most 65536 bytes is accepted. The wrapper
// {"p":" plus "} is 8 bytes, so 65528 x's reach the cap exactly. Every other status, including
// 201, 202, 204 and redirects, maps to alert_managed_unavailable.
TEST_F(NoticeRelaySend, AnswerRules) {
  struct Case {
    const char* what;
    Reply reply;
    bool accepted;
  };
  const Case cases[] = {
      {"object", Reply::json(200, R"({"destinations":[]})"), true},
      {"exactly the cap", Reply::json(200, R"({"p":")" + std::string(65536 - 8, 'x') + "\"}"), true},
      {"one byte over", Reply::json(200, R"({"p":")" + std::string(65536 - 7, 'x') + "\"}"), false},
      {"array", Reply::json(200, "[]"), false},
      {"null", Reply::json(200, "null"), false},
      {"not JSON", Reply::text(200, "<html>"), false},
      {"not UTF-8", Reply::json(200, "{\"a\":\"\xFF\"}"), false},
      {"empty", Reply::json(200, ""), false},
      {"201", Reply::json(201, "{}"), false},
      {"202", Reply::json(202, "{}"), false},
      {"204", Reply::text(204, ""), false},
      {"400", Reply::json(400, "{}"), false},
      {"503", Reply::json(503, "{}"), false},
      {"302", Reply::redirect(302, server_.base_url() + "/elsewhere"), false},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    const std::size_t before = server_.request_count();
    if (c.accepted) {
      EXPECT_NO_THROW(send("status", Object{})) << c.what;
    } else {
      EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { send("status", Object{}); }), "alert_managed_unavailable")
          << c.what;
    }
    // Exactly one request per case: a refused answer is not retried and the 302 is not followed,
    // which a second request to /elsewhere would reveal.
    EXPECT_EQ(server_.request_count(), before + 1) << c.what;
  }
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, kStatusPath);
}

TEST(NoticeRelaySendNoPeer, TransportFailuresAreUnavailable) {
  HttpsFake server;
  // Untrusted certificate (system store only), then a server that is gone.
  EXPECT_EQ(support::bare_refusal_code<AlertError>(
                [&] { notice_relay::internal::send_to(server.base_url(), "status", Object{}, ""); }),
            "alert_managed_unavailable");
  // Origin and CA are copied before stop() so the second call keeps a trusted certificate and
  // differs only in having no server behind the address.
  const std::string origin = server.base_url();
  const std::string ca = server.ca_file();
  server.stop();
  EXPECT_EQ(
      support::bare_refusal_code<AlertError>([&] { notice_relay::internal::send_to(origin, "status", Object{}, ca); }),
      "alert_managed_unavailable");
}

// ---- the session client against the fake service ------------------------------------------

class NoticeRelayClient : public ::testing::Test {
 protected:
  // The fake service reads wall time from the same ManualClock as the client, so both agree on
  // issue and expiry times. Members are initialised in declaration order, so clock_ and identity_
  // exist before service_ and alerts_ use them.
  NoticeRelayClient()
      : clock_(std::make_shared<support::ManualClock>(1'767'225'600.25)),
        identity_(trust_link::InstallationIdentity::generate()),
        service_([clock = clock_] { return clock->wall(); }),
        alerts_(identity_, ManagedAlerts::Options{service_.transport(), clock_}) {}

  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<const trust_link::InstallationIdentity> identity_;
  FakeManagedAlerts service_;
  ManagedAlerts alerts_;
};

// A single registration serves all three operations. Each operation travels in its own envelope,
// and none of the envelopes is rejected by the fake.
TEST_F(NoticeRelayClient, RegistersOnceAndSignsEveryEnvelope) {
  const Object status{
      {"destinations", Array{Object{{"id", "d1"}, {"channel", "email"}, {"generation", 2}, {"available", true}}}}};
  service_.set_status(status);
  EXPECT_EQ(alerts_.call("status"), status);
  const Object event = notice_terms::event("rental_started", "4242", "o", 1'767'225'600);
  EXPECT_EQ(alerts_.call("events", Object{{"event", event}}), (Object{{"queued", true}}));
  EXPECT_EQ(alerts_.call("pairing", Object{}).at("pairing_code"), Value("K7Q-4XP"));

  EXPECT_THAT(service_.rejections(), ElementsAre());
  EXPECT_THAT(service_.operations(), ElementsAre("register", "status", "events", "pairing"));
  ASSERT_EQ(service_.tokens_issued().size(), 1u);
  const std::string token = service_.tokens_issued()[0];
  EXPECT_TRUE(alerts_.token() == token);
  // The expiry is 600 seconds after the whole-second start; the clock's extra 0.25 does not appear
  // in issued_at or expires.
  EXPECT_EQ(alerts_.expires(), 1'767'225'600 + 600);

  const Object registration = service_.envelopes("register").at(0);
  EXPECT_EQ(registration.at("operation"), Value("alerts_register"));
  EXPECT_EQ(registration.at("issued_at"), Value(1'767'225'600));
  // The registration envelope has exactly seven members; any extra or missing field in what the
  // client signs changes this count.
  EXPECT_EQ(registration.size(), 7u);
  const Object status_envelope = service_.envelopes("status").at(0);
  EXPECT_EQ(status_envelope.at("operation"), Value("alerts_status"));
  EXPECT_TRUE(status_envelope.at("session_token") == Value(token));
  EXPECT_EQ(status_envelope.at("data"), Value(Object{}));
  // Compared through the canonical form because the member order inside data may differ from the
  // Object built here.
  EXPECT_EQ(notice_terms::canonical(service_.envelopes("events").at(0).at("data")),
            notice_terms::canonical(Object{{"event", event}}));
  EXPECT_EQ(service_.envelopes("pairing").at(0).at("data"), Value(Object{}));
  EXPECT_EQ(status_envelope.at("installation_public_key_b64"), Value(identity_->public_key_b64()));
  // No User-Agent or Accept of the client's own.
  for (const auto& r : service_.requests()) {
    EXPECT_FALSE(r.header("User-Agent").has_value());
    EXPECT_FALSE(r.header("Accept").has_value());
  }
}

// With a 100-second session the expiry is start + 100. The token is reused while more than 5
// seconds remain and renewed once 5 or fewer do, so a renewal adds a "register" before the third
// status.
TEST_F(NoticeRelayClient, SessionIsRenewedWithinFiveSecondsOfExpiry) {
  service_.set_session_ttl(100);
  alerts_.call("status");
  clock_->set_wall(1'767'225'600.25 + 94);  // expires = now + 5.75 > now + 5
  alerts_.call("status");
  EXPECT_EQ(service_.tokens_issued().size(), 1u);
  clock_->set_wall(1'767'225'600 + 95);  // expires = now + 5
  alerts_.call("status");
  EXPECT_EQ(service_.tokens_issued().size(), 2u);
  EXPECT_THAT(service_.operations(), ElementsAre("register", "status", "status", "register", "status"));
  EXPECT_THAT(service_.rejections(), ElementsAre());
}

TEST_F(NoticeRelayClient, InvalidateRegistersBeforeTheNextOperation) {
  alerts_.call("status");
  // invalidate clears the token to empty and the expiry to 0, which forces a registration before
  // the next operation, as the operation list shows.
  alerts_.invalidate();
  EXPECT_EQ(alerts_.token(), "");
  EXPECT_EQ(alerts_.expires(), 0);
  alerts_.call("events", Object{{"event", notice_terms::event("rental_ended", "1", 1, 5)}});
  EXPECT_THAT(service_.operations(), ElementsAre("register", "status", "register", "events"));
  EXPECT_TRUE(alerts_.token() == service_.tokens_issued().back());
  EXPECT_THAT(service_.rejections(), ElementsAre());
}

// The session is obtained before the operation name is checked, so the unknown name still costs
// one registration and leaves a valid token, but it is never sent.
TEST_F(NoticeRelayClient, UnknownOperationRegistersThenIsRefusedUnsent) {
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { alerts_.call("subscribe"); }), "alert_request_invalid");
  EXPECT_THAT(service_.operations(), ElementsAre("register"));
  EXPECT_FALSE(alerts_.token().empty());
}

// A registration reply needs a string token starting with lower-case "mas_" and an integer
// expires_at after the clock and no more than 900 seconds ahead of it. With the clock at now +
// 0.25, now + 900 is 899.75 ahead and accepted; now + 901 is 900.75 ahead and refused. Fractions,
// exponents, text, booleans, null and numbers beyond 64 bits are refused as well.
TEST_F(NoticeRelayClient, RegistrationReplyRules) {
  const std::int64_t now = 1'767'225'600;  // the clock reads now + 0.25
  struct Case {
    const char* what;
    std::string reply;
    bool accepted;
  };
  auto reply = [](const std::string& token, const std::string& expires) {
    return R"({"session_token":)" + token + R"(,"expires_at":)" + expires + "}";
  };
  const std::string t = "\"mas_abc\"";
  const Case cases[] = {
      {"now + 900", reply(t, std::to_string(now + 900)), true},
      {"now + 1", reply(t, std::to_string(now + 1)), true},
      {"now + 901", reply(t, std::to_string(now + 901)), false},
      {"now", reply(t, std::to_string(now)), false},
      {"past", reply(t, std::to_string(now - 60)), false},
      {"fraction", reply(t, std::to_string(now + 60) + ".0"), false},
      {"exponent", reply(t, "1.7672256e9"), false},
      {"numeric text", reply(t, "\"" + std::to_string(now + 60) + "\""), false},
      {"true", reply(t, "true"), false},
      {"null", reply(t, "null"), false},
      {"huge", reply(t, "123456789012345678901234567890"), false},
      {"no prefix", reply("\"abc_mas_\"", std::to_string(now + 60)), false},
      {"upper-case prefix", reply("\"MAS_abc\"", std::to_string(now + 60)), false},
      {"number token", reply("12345", std::to_string(now + 60)), false},
      {"no token", R"({"expires_at":)" + std::to_string(now + 60) + "}", false},
      {"no expiry", R"({"session_token":"mas_abc"})", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // Each case gets a fresh client whose transport records operation names; only "register"
    // returns the case's reply, and everything else gets an empty object.
    ManagedAlerts alerts(identity_, ManagedAlerts::Options{[&](std::string_view operation, const Object&) {
                                                             sent.emplace_back(operation);
                                                             if (operation != "register") return Object{};
                                                             return json::parse(c.reply).as_object();
                                                           },
                                                           clock_});
    if (c.accepted) {
      alerts.call("pairing");
      EXPECT_EQ(alerts.token(), "mas_abc") << c.what;
    } else {
      EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { alerts.call("pairing"); }), "alert_session_invalid")
          << c.what;
      EXPECT_EQ(alerts.token(), "") << c.what;
      EXPECT_EQ(alerts.expires(), 0) << c.what;
      // A refused registration leaves no session and the pairing operation is never sent.
      EXPECT_THAT(sent, ElementsAre("register")) << c.what;
    }
  }
}

TEST_F(NoticeRelayClient, FailedRegistrationKeepsTheSessionItReplaces) {
  service_.set_session_ttl(100);
  alerts_.call("status");
  const std::string token = alerts_.token();
  // 99 seconds into a 100-second session only 1 second remains, below the 5-second margin, so the
  // next call tries to register again and receives an invalid token with a past expiry.
  clock_->advance(99);
  service_.answer_next("register", Reply::json(200, R"({"session_token":"nope","expires_at":1})"));
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { alerts_.call("status"); }), "alert_session_invalid");
  // The refused renewal does not overwrite the session; the old token and its start + 100 expiry
  // stay in place.
  EXPECT_TRUE(alerts_.token() == token);
  EXPECT_EQ(alerts_.expires(), 1'767'225'600 + 100);
}

TEST_F(NoticeRelayClient, TheSessionTokenNeverAppearsInAnError) {
  alerts_.call("status");
  const std::string token = alerts_.token();
  ASSERT_FALSE(token.empty());
  std::vector<std::string> messages;
  auto collect = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      messages.push_back(e.what());
    }
  };
  // Six failures are collected from different paths: a 500, a body that is not JSON, a redirect,
  // an oversized body, an unknown operation and a refused registration. Each server reply echoes
  // the token.
  service_.answer_next("events", Reply::json(500, R"({"token":")" + token + "\"}"));
  collect([&] { alerts_.call("events", Object{{"event", notice_terms::event("rental_ended", "1", 1, 5)}}); });
  service_.answer_next("status", Reply::text(200, "not json " + token));
  collect([&] { alerts_.call("status"); });
  service_.answer_next("status", Reply::redirect(307, service_.base_url() + "/?t=" + token));
  collect([&] { alerts_.call("status"); });
  // 9000 bytes of padding exceed the 8192-byte body limit, so the client refuses this call as
  // alert_request_invalid.
  collect([&] { alerts_.call("status", Object{{"pad", std::string(9000, 'x')}}); });
  collect([&] { alerts_.call("no_such_operation"); });
  alerts_.invalidate();
  // The offered token is the real one plus "x", and expires_at 1 is in the past, so registration
  // fails; the message must not repeat the offered token.
  service_.answer_next("register", Reply::json(200, R"({"session_token":")" + token + R"(x","expires_at":1})"));
  collect([&] { alerts_.call("status"); });
  ASSERT_EQ(messages.size(), 6u);
  for (const std::string& m : messages) {
    EXPECT_TRUE(support::free_of_secret(m, token));
    // Also checks the token without its first four characters, so a message that leaked only the
    // tail would still fail.
    EXPECT_TRUE(support::free_of_secret(m, token.substr(4)));
  }
  EXPECT_THAT(messages,
              ElementsAre("alert_managed_unavailable", "alert_managed_unavailable", "alert_managed_unavailable",
                          "alert_request_invalid", "alert_request_invalid", "alert_session_invalid"));
}

TEST_F(NoticeRelayClient, AnotherInstallationCannotUseTheSession) {
  alerts_.call("status");
  // The fake refuses an envelope that carries this session under another key.
  ManagedAlerts stranger(trust_link::InstallationIdentity::generate(),
                         ManagedAlerts::Options{[&](std::string_view operation, const Object& payload) {
                                                  // The stranger's transport hands it the other
                                                  // client's token on registration, then forwards
                                                  // every operation to the fake, which sees that
                                                  // session arrive under a different public key.
                                                  if (operation == "register")
                                                    return Object{
                                                        {"session_token", alerts_.token()},
                                                        {"expires_at", static_cast<long long>(1'767'225'600 + 600)}};
                                                  return service_.transport()(operation, payload);
                                                },
                                                clock_});
  // The fake's refusal reaches the stranger as alert_managed_unavailable, and the fake records why
  // it refused.
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { stranger.call("status"); }), "alert_managed_unavailable");
  EXPECT_THAT(service_.rejections(), ElementsAre("status: session of another installation"));
}

// Four threads make 25 calls each on one client while the clock stays still. Registration must
// happen once, with every concurrent caller that lacks a session waiting for it and then reusing
// it.
TEST(NoticeRelayConcurrency, CallsAtOnceRegisterOnce) {
  auto clock = std::make_shared<support::ManualClock>(1'767'225'600.0);
  std::atomic<int> registrations{0};
  std::atomic<int> operations{0};
  ManagedAlerts alerts(
      trust_link::InstallationIdentity::generate(),
      ManagedAlerts::Options{[&](std::string_view operation, const Object& payload) {
                               if (operation == "register") {
                                 ++registrations;
                                 return Object{{"session_token", "mas_one"}, {"expires_at", 1'767'225'600 + 600}};
                               }
                               // Only operations that carry the issued token are counted, so a
                               // call sent without a session would leave the total below 100.
                               if (payload.at("session_token") == Value("mas_one")) ++operations;
                               return Object{};
                             },
                             clock});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) alerts.call("status");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(registrations.load(), 1);
  EXPECT_EQ(operations.load(), 100);
}

}  // namespace
