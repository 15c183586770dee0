/*
 * Tests the webhook notice courier from its parts up to a full send. The address rule, sealing a
 * destination's secret with per-user data protection, reading Retry-After and the timestamp format
 * are checked as plain functions. The send tests run DiscordWebhook against a local HTTPS fake
 * that records each request and plays back a chosen reply. Each send opens the job's sealed cipher
 * with the fixture's protection, builds the message body, makes at most one request, and maps the
 * reply, or its absence, to a DeliveryOutcome of state, status and retry delay.
 */
#include "pricewright/notice_courier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "fakes/fake_chat_webhook.hpp"
#include "fakes/https_server.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/notice_courier/testing.hpp"
#include "pricewright/secrets.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/secrecy.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = core::json;
using fakes::FakeChatWebhook;
using fakes::RecordedRequest;
using fakes::Reply;
using json::Array;
using json::Object;
using json::Value;
using notice_courier::AlertError;
using notice_courier::DeliveryOutcome;
using notice_courier::DiscordWebhook;
using ::testing::HasSubstr;
using ::testing::Not;

// digits gives n digits led by 1, and token gives n characters led by "_-Z", so lengths can be
// placed exactly at the rule's edges.
std::string digits(std::size_t n) { return std::string(n, '7').replace(0, 1, "1"); }
std::string token(std::size_t n) { return std::string(n, 'a').replace(0, 3, "_-Z"); }
std::string url(const std::string& id, const std::string& tok) {
  return "https://discord.com/api/webhooks/" + id + "/" + tok;
}

TEST(NoticeCourierWebhook, AddressRule) {
  // Ids of 17 and 22 digits and tokens of 40 and 200 characters are accepted, while 16, 23, 39 and
  // 201 are refused, so these are the bounds. An accepted address comes back unchanged.
  const std::string accepted[] = {url(digits(17), token(40)), url(digits(22), token(200)),
                                  url(digits(18), "Ab9_-" + token(35))};
  for (const std::string& a : accepted) EXPECT_TRUE(notice_courier::validate_webhook(a) == a);
  const std::string good = url(digits(18), token(68));
  // Apart from lengths, the same code refuses each of these: a changed scheme, host, letter case,
  // port or user part, an extra slash, a missing separator, any suffix or blank, and any value
  // that is not a string.
  const std::vector<Value> refused = {
      url(digits(16), token(40)),
      url(digits(23), token(40)),
      url(digits(18), token(39)),
      url(digits(18), token(201)),
      url(digits(18), token(40) + "."),
      url(digits(18), token(40) + "="),
      "http://discord.com/api/webhooks/" + digits(18) + "/" + token(40),
      "HTTPS://discord.com/api/webhooks/" + digits(18) + "/" + token(40),
      "https://Discord.com/api/webhooks/" + digits(18) + "/" + token(40),
      "https://discord.com:443/api/webhooks/" + digits(18) + "/" + token(40),
      "https://user@discord.com/api/webhooks/" + digits(18) + "/" + token(40),
      "https://discordapp.com/api/webhooks/" + digits(18) + "/" + token(40),
      "https://discord.com.evil.example/api/webhooks/" + digits(18) + "/" + token(40),
      "https://discord.com/api/webhooks/" + digits(18) + "//" + token(40),
      "https://discord.com/api/webhooks/" + digits(18) + token(40),
      good + "/",
      good + "?wait=true",
      good + "#x",
      good + "\n",
      good + " ",
      " " + good,
      "",
      Value(123456789012345678LL),
      Value(nullptr),
      Value(Object{{"webhook", good}}),
      Value(Array{good}),
  };
  for (const Value& v : refused)
    EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_courier::validate_webhook(v); }),
              "alert_discord_webhook_invalid")
        << json::write_compact(v);
}

class NoticeCourierCustody : public ::testing::Test {
 protected:
  NoticeCourierCustody()
      : folder_(support::sandbox("notice_courier")),
        user_(folder_ / "keys" / "user"),
        other_user_(folder_ / "keys" / "other") {}

  // Two key folders stand for two separate users, so a secret sealed for one cannot be opened by
  // the other.
  std::filesystem::path folder_;
  platform::UserDataProtection user_;
  platform::UserDataProtection other_user_;
};

TEST_F(NoticeCourierCustody, SealedSecretRoundTripsAndKeepsTheAddressOutOfSight) {
  const std::string address = FakeChatWebhook::address();
  const Object secret{{"webhook", address}};
  const std::string sealed = notice_courier::seal_secret(secret, user_);
  EXPECT_TRUE(support::free_of_secret(sealed, address));
  EXPECT_TRUE(support::free_of_secret(sealed, FakeChatWebhook::kToken));
  // Standard padded base64 of a data-protection blob.
  const auto blob = core::crypto::base64_decode(sealed);
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(support::free_of_secret(*blob, FakeChatWebhook::kToken));
  EXPECT_EQ(notice_courier::open_secret(sealed, user_), secret);
  // The sealed bytes are the canonical form.
  EXPECT_EQ(secrets::unprotect(*blob, user_), notice_terms::canonical(secret));
}

TEST_F(NoticeCourierCustody, OpeningFailsCleanly) {
  const std::string sealed = notice_courier::seal_secret(Object{{"webhook", FakeChatWebhook::address()}}, user_);
  std::string with_break = sealed;
  with_break.insert(8, "\n");
  std::string unpadded = sealed;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Guards the case itself: if the base64 had no padding, stripping it would change nothing and
  // the case would test nothing.
  ASSERT_NE(unpadded, sealed) << "the blob's base64 should end in padding for this case";
  // Protected blobs that unprotect correctly but fail afterwards: one is not JSON, and the other
  // holds a byte that is not valid UTF-8.
  const std::string not_json = core::crypto::base64_encode(secrets::protect("webhook=x", "d", user_));
  const std::string not_utf8 = core::crypto::base64_encode(secrets::protect("\"\xFF\"", "d", user_));
  struct Case {
    const char* what;
    std::function<Object()> open;
    const char* code;
  };
  // Every failure to get an object out of the text gives the unavailable code, whether it comes
  // from the base64 form, the protection or JSON parsing. Only a secret that opens to a non-object
  // gives the invalid code. The base64 must be strict: standard alphabet, padding present, and no
  // breaks or blanks.
  const Case cases[] = {
      {"another user", [&] { return notice_courier::open_secret(sealed, other_user_); },
       "alert_destination_custody_unavailable"},
      {"line break", [&] { return notice_courier::open_secret(with_break, user_); },
       "alert_destination_custody_unavailable"},
      {"trailing blank", [&] { return notice_courier::open_secret(sealed + " ", user_); },
       "alert_destination_custody_unavailable"},
      {"padding missing", [&] { return notice_courier::open_secret(unpadded, user_); },
       "alert_destination_custody_unavailable"},
      {"url-safe alphabet", [&] { return notice_courier::open_secret(core::crypto::base64url_encode("abc?>"), user_); },
       "alert_destination_custody_unavailable"},
      {"not text", [&] { return notice_courier::open_secret(Value(Array{sealed}), user_); },
       "alert_destination_custody_unavailable"},
      {"empty", [&] { return notice_courier::open_secret("", user_); }, "alert_destination_custody_unavailable"},
      {"damaged",
       [&] {
         std::string blob = core::crypto::base64_decode(sealed).value();
         // Flips one bit in the middle of the blob so that unprotecting it fails.
         blob[blob.size() / 2] ^= 1;
         return notice_courier::open_secret(core::crypto::base64_encode(blob), user_);
       },
       "alert_destination_custody_unavailable"},
      {"not JSON", [&] { return notice_courier::open_secret(not_json, user_); },
       "alert_destination_custody_unavailable"},
      {"not UTF-8", [&] { return notice_courier::open_secret(not_utf8, user_); },
       "alert_destination_custody_unavailable"},
      {"no protection", [&] { return notice_courier::open_secret(sealed, platform::UnavailableDataProtection()); },
       "alert_destination_custody_unavailable"},
      {"an array", [&] { return notice_courier::open_secret(notice_courier::seal_secret(Array{1}, user_), user_); },
       "alert_destination_custody_invalid"},
      {"a text", [&] { return notice_courier::open_secret(notice_courier::seal_secret("x", user_), user_); },
       "alert_destination_custody_invalid"},
  };
  for (const auto& c : cases) {
    try {
      c.open();
      ADD_FAILURE() << c.what << ": opened";
    } catch (const AlertError& e) {
      // The error's what() is the refusal code itself.
      EXPECT_STREQ(e.what(), c.code) << c.what;
    }
  }
}

TEST_F(NoticeCourierCustody, SealingPassesProtectionAndValueErrorsOn) {
  // Unlike opening, sealing passes failures through unwrapped. Missing protection surfaces as the
  // secret store's own error, and an infinite number as core::ValueError.
  try {
    notice_courier::seal_secret(Object{{"webhook", FakeChatWebhook::address()}}, platform::UnavailableDataProtection());
    ADD_FAILURE() << "sealed";
  } catch (const secrets::SecretStoreError& e) {
    EXPECT_STREQ(e.what(), "Windows DPAPI is required");
  }
  EXPECT_THROW(notice_courier::seal_secret(Object{{"x", std::numeric_limits<double>::infinity()}}, user_),
               core::ValueError);
}

TEST(NoticeCourierRetryAfter, Table) {
  const std::chrono::system_clock::time_point now{
      std::chrono::seconds(1'767'225'600)};  // Thu, 01 Jan 2026 00:00:00 GMT
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t seconds;
  };
  // Missing, empty or unreadable values give 60. Numbers are read with surrounding blanks ignored,
  // truncated toward zero, raised to 0 when negative and capped at 3600, so 2.9 gives 2 and 3601
  // gives 3600. Yet "1e999" gives 60, as do hex, underscores and the non-finite words. A date
  // counts from now: 600 s ahead gives 600, a past date 0, and a day ahead 3600. Header names
  // match in any case, and the first of repeated headers wins.
  const Case cases[] = {
      {{}, 60},
      {{{"Retry-After", ""}}, 60},
      {{{"Retry-After", "120"}}, 120},
      {{{"retry-after", "  45 \t"}}, 45},
      {{{"RETRY-AFTER", "2.9"}}, 2},
      {{{"Retry-After", "-5"}}, 0},
      {{{"Retry-After", "-0.5"}}, 0},
      {{{"Retry-After", "+7"}}, 7},
      {{{"Retry-After", "1e2"}}, 100},
      {{{"Retry-After", ".5"}}, 0},
      {{{"Retry-After", "3601"}}, 3600},
      {{{"Retry-After", "99999999999999999999999"}}, 3600},
      {{{"Retry-After", "1e999"}}, 60},
      {{{"Retry-After", "soon"}}, 60},
      {{{"Retry-After", "NaN"}}, 60},
      {{{"Retry-After", "inf"}}, 60},
      {{{"Retry-After", "Infinity"}}, 60},
      {{{"Retry-After", "0x10"}}, 60},
      {{{"Retry-After", "1_0"}}, 60},
      {{{"Retry-After", "Thu, 01 Jan 2026 00:10:00 GMT"}}, 600},
      {{{"Retry-After", "Thu, 01 Jan 2026 00:00:30 GMT"}}, 30},
      {{{"Retry-After", "Wed, 31 Dec 2025 23:00:00 GMT"}}, 0},
      {{{"Retry-After", "Fri, 02 Jan 2026 00:00:00 GMT"}}, 3600},
      // The first of repeated headers counts.
      {{{"Retry-After", "30"}, {"Retry-After", "90"}}, 30},
      {{{"X-Other", "5"}, {"retry-after", "12"}}, 12},
  };
  for (const auto& c : cases) {
    core::http::Headers headers(c.headers.begin(), c.headers.end());
    EXPECT_EQ(notice_courier::internal::retry_after_at(headers, now), c.seconds)
        << (c.headers.empty() ? "(none)" : c.headers.front().second);
  }
}

// A date against the clock with its fraction: the difference truncated toward zero.
TEST(NoticeCourierRetryAfter, DateAgainstAFractionalClock) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const seconds date(1'714'565'400);  // Wed, 01 May 2024 12:10:00 GMT
  const core::http::Headers headers{{"Retry-After", "Wed, 01 May 2024 12:10:00 GMT"}};
  struct Case {
    std::chrono::system_clock::duration now;
    std::int64_t seconds;
  };
  // The seconds from now to the date, truncated toward zero and capped at 3600. For example, 600 s
  // minus half a second gives 599, and 1.5 s before the date gives 1. Half a second before or any
  // time after gives 0, and 3600.5 s before is capped to 3600.
  const Case cases[] = {
      {seconds(1'714'564'800) + milliseconds(500), 599},
      {seconds(1'714'564'800), 600},
      {seconds(1'714'564'800) + microseconds(1), 599},
      {seconds(1'714'564'801) - microseconds(1), 599},
      {seconds(1'714'564'801), 599},
      {date - milliseconds(1500), 1},
      {date - milliseconds(500), 0},
      {date, 0},
      {date + milliseconds(500), 0},
      {date - seconds(3600), 3600},
      {date - seconds(3600) - milliseconds(500), 3600},
      {date - seconds(3600) + milliseconds(500), 3599},
  };
  for (const auto& c : cases) {
    const std::chrono::system_clock::time_point now(c.now);
    EXPECT_EQ(notice_courier::internal::retry_after_at(headers, now), c.seconds)
        << std::chrono::duration<double>(c.now).count();
  }
}

TEST(NoticeCourierRetryAfter, DateAgainstTheSystemClock) {
  // retry_after reads the real clock, so the bounds allow up to ten seconds between formatting the
  // date and reading it back.
  const std::time_t ahead = std::time(nullptr) + 600;
  std::tm tm{};
  gmtime_r(&ahead, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const std::int64_t seconds = notice_courier::retry_after({{"Retry-After", date}});
  EXPECT_GE(seconds, 590);
  EXPECT_LE(seconds, 600);
}

TEST(NoticeCourierTimestamp, IsoFormInUtc) {
  // Input is microseconds since the epoch. The fraction appears, with six digits, only when it is
  // not zero; the third input is 61.25 s past the first and gives ".250000".
  EXPECT_EQ(notice_courier::internal::iso_timestamp(1'767'225'600'000'000LL), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(notice_courier::internal::iso_timestamp(1'767'225'600'000'001LL), "2026-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(notice_courier::internal::iso_timestamp(1'767'225'661'250'000LL), "2026-01-01T00:01:01.250000+00:00");
}

// ---- sending against the fake ------------------------------------------------------

class NoticeCourierSend : public ::testing::Test {
 protected:
  // hook_ is built from options(), which uses chat_ and user_; declaration order constructs both
  // of those first.
  NoticeCourierSend()
      : folder_(support::sandbox("notice_courier_send")),
        user_(std::make_shared<platform::UserDataProtection>(folder_ / "keys")),
        hook_(options()) {}

  // The default opener connects to the fake. The open function keeps its own copy of the shared
  // protection pointer, so the protection stays alive inside the webhook's options.
  DiscordWebhook::Options options(DiscordWebhook::Opener opener = {}) {
    auto user = user_;
    return DiscordWebhook::Options{opener ? std::move(opener) : chat_.opener(),
                                   [user](const Value& cipher) { return notice_courier::open_secret(cipher, *user); }};
  }

  // The cipher is sealed with the fixture's protection so that the webhook's open function can
  // read it. The notification is the standard message for the event.
  Object job(const Value& secret, const char* code = "rental_started") {
    const Object event = notice_terms::event(code, "4242", "occurrence", 1'767'225'600);
    return Object{{"id", std::string(32, 'c')},
                  {"destination", Object{{"id", std::string(32, 'd')},
                                         {"channel", "discord"},
                                         {"cipher", notice_courier::seal_secret(secret, *user_)}}},
                  {"event", event},
                  {"notification", notice_terms::message(event)}};
  }
  Object job(const char* code = "rental_started") { return job(Object{{"webhook", FakeChatWebhook::address()}}, code); }

  std::filesystem::path folder_;
  std::shared_ptr<platform::UserDataProtection> user_;
  FakeChatWebhook chat_;
  DiscordWebhook hook_;
};

std::int64_t micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(NoticeCourierSend, ExactRequestAndBody) {
  // The clock readings on either side of the send bound the body's timestamp, which must fall
  // between them.
  const std::int64_t before = micros_now();
  EXPECT_EQ(hook_.send(job("uncertain_price_write")), (DeliveryOutcome{"accepted", 204, 0}));
  const std::int64_t after = micros_now();
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.target == FakeChatWebhook::path() + "?wait=true");
  EXPECT_EQ(r.version, "HTTP/1.1");
  std::vector<std::string> names = r.header_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Orbisk-Vantrel-Alerts/1");

  // The timestamp is the sending time; everything else is fixed to the byte.
  const std::string key = "\"timestamp\":\"";
  const std::size_t at = r.body.find(key);
  ASSERT_NE(at, std::string::npos) << r.body;
  const std::string timestamp = r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
  // YYYY-MM-DDTHH:MM:SS, then .ffffff unless the microseconds are 0, then +00:00.
  ASSERT_TRUE(timestamp.size() == 25 || timestamp.size() == 32) << timestamp;
  EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
  EXPECT_EQ(timestamp[10], 'T');
  if (timestamp.size() == 32) {
    EXPECT_EQ(timestamp[19], '.');
  }
  std::tm tm{};
  ASSERT_NE(strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  // Seconds from the parsed UTC fields, converted to microseconds, plus the fraction when there is
  // one.
  std::int64_t sent = static_cast<std::int64_t>(timegm(&tm)) * 1000000;
  if (timestamp[19] == '.') sent += std::stoll(timestamp.substr(20, 6));
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  // The whole body except the timestamp, compared byte for byte. Keys appear in sorted order, and
  // the allowed mentions list nothing.
  EXPECT_EQ(
      r.body,
      R"({"allowed_mentions":{"parse":[],"replied_user":false,"roles":[],"users":[]},"embeds":[{"color":16729402,)"
      R"("description":"MRR listing #4242: A price send or readback is uncertain. Vantrel will not retry that write.",)"
      R"("footer":{"text":"Vantrel \u00b7 Vantrel"},"timestamp":")" +
          timestamp + R"(","title":"Vantrel \u00b7 Price change needs review"}],"username":"Orbisk Vantrel"})");
  for (char c : r.body) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
}

TEST_F(NoticeCourierSend, ColourFollowsSeverity) {
  struct Case {
    const char* code;
    const char* color;
  };
  // Uncertain writes and offline miners share one colour; rental and recovery codes share the
  // other.
  for (const Case& c : {Case{"uncertain_price_write", "16729402"}, Case{"miner_offline", "16729402"},
                        Case{"rental_started", "3199320"}, Case{"miner_recovered", "3199320"}}) {
    hook_.send(job(c.code));
    EXPECT_THAT(chat_.requests().back().body, HasSubstr(std::string("\"color\":") + c.color + ",")) << c.code;
  }
  // A severity outside the catalogue is painted like info.
  Object j = job();
  // The severity is changed on the notification only, leaving the event as built.
  j.at("notification").as_object().set("severity", "odd");
  hook_.send(j);
  EXPECT_THAT(chat_.requests().back().body, HasSubstr("\"color\":3199320,"));
}

TEST_F(NoticeCourierSend, AnswerTable) {
  struct Case {
    const char* what;
    Reply reply;
    DeliveryOutcome outcome;
  };
  const std::string moved = chat_.base_url() + "/moved";
  // Every 2xx is accepted whatever the body's size. 429 and 500 through 599 are transient with the
  // Retry-After delay, which is 60 when missing and capped at 3600. Other statuses, including
  // redirects, are permanent with delay 0 even when Retry-After is present. Redirects are not
  // followed.
  const Case cases[] = {
      {"204", Reply::text(204, ""), {"accepted", 204, 0}},
      {"200 with a body", Reply::json(200, R"({"id":"1"})"), {"accepted", 200, 0}},
      {"200 over the read cap", Reply::text(200, std::string(20000, 'x')), {"accepted", 200, 0}},
      {"200 at the read cap", Reply::text(200, std::string(8193, 'x')), {"accepted", 200, 0}},
      {"429 with Retry-After", Reply::json(429, "{}", {{"Retry-After", "30"}}), {"transient", 429, 30}},
      {"429 without Retry-After", Reply::json(429, "{}"), {"transient", 429, 60}},
      {"503 without Retry-After", Reply::text(503, "busy"), {"transient", 503, 60}},
      {"500 with a huge Retry-After", Reply::text(500, "", {{"Retry-After", "86400"}}), {"transient", 500, 3600}},
      {"599", Reply::text(599, ""), {"transient", 599, 60}},
      {"404", Reply::json(404, "{}"), {"permanent", 404, 0}},
      {"400 with Retry-After", Reply::json(400, "{}", {{"Retry-After", "30"}}), {"permanent", 400, 0}},
      {"301", Reply::redirect(301, moved), {"permanent", 301, 0}},
      {"308", Reply::redirect(308, moved), {"permanent", 308, 0}},
      {"600", Reply::text(600, ""), {"permanent", 600, 0}},
  };
  for (const auto& c : cases) {
    chat_.answer(c.reply);
    const std::size_t before = chat_.request_count();
    EXPECT_EQ(hook_.send(job()), c.outcome) << c.what;
    EXPECT_EQ(chat_.request_count(), before + 1) << c.what << ": one request, never a second";
  }
  // No request ever went to the redirect target.
  for (const auto& r : chat_.requests()) EXPECT_TRUE(r.path == FakeChatWebhook::path());
}

int closed_port() {
  // Binds to port 0 on loopback so that a free port is assigned, reads that port back and closes
  // the socket, leaving a port with nothing listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(NoticeCourierSend, NoAnswerIsUnknown) {
  // Any failure before a complete answer gives "unknown" with status 0 and no delay.
  const DeliveryOutcome unknown{"unknown", 0, 0};
  // Refused connection.
  DiscordWebhook refused(options(
      notice_courier::internal::webhook_opener("https://127.0.0.1:" + std::to_string(closed_port()), chat_.ca_file())));
  EXPECT_EQ(refused.send(job()), unknown);
  // A server the client does not trust.
  DiscordWebhook untrusted(options(notice_courier::internal::webhook_opener(chat_.base_url(), "")));
  EXPECT_EQ(untrusted.send(job()), unknown);
  // An answer that never completes within the exchange's deadline (shortened
  // here: the mapping is what is shown, not the clock).
  chat_.answer([](const RecordedRequest&) {
    Reply r;
    r.raw = [](fakes::ReplyWriter& w) {
      // Promises 100 body bytes, sends only "partial", then stalls for 30 s, longer than the 1500
      // ms deadline forced by the wrapper below.
      if (w.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")) w.pause(30s);
    };
    return r;
  });
  auto inner = chat_.opener();
  DiscordWebhook slow(options(
      [inner](const core::http::Request& request, std::chrono::milliseconds) { return inner(request, 1500ms); }));
  EXPECT_EQ(slow.send(job()), unknown);
}

TEST_F(NoticeCourierSend, UnopenableDestinationsSendNothing) {
  const DeliveryOutcome permanent{"permanent", 0, 0};
  Object no_destination = job();
  no_destination.erase("destination");
  Object no_cipher = job();
  no_cipher.at("destination").as_object().erase("cipher");
  Object foreign = job();
  foreign.at("destination")
      .as_object()
      .set("cipher", notice_courier::seal_secret(Object{{"webhook", FakeChatWebhook::address()}},
                                                 platform::UserDataProtection(folder_ / "other-user")));
  Object garbage = job();
  garbage.at("destination").as_object().set("cipher", "not base64!");
  Object null_destination = job();
  null_destination.set("destination", nullptr);
  // No request is made when the destination, its cipher or the secret cannot be opened, or when
  // the opened address fails the webhook rule, the fake's own address included. Each of these
  // gives "permanent" with status 0.
  const Object cases[] = {
      no_destination,
      no_cipher,
      foreign,
      garbage,
      null_destination,
      job(Object{{"hook", FakeChatWebhook::address()}}),
      job(Object{{"webhook", "http://discord.com/api/webhooks/123456789012345678/" + token(40)}}),
      job(Object{{"webhook", chat_.base_url() + FakeChatWebhook::path()}}),
      job(Object{{"webhook", 5}}),
  };
  for (const Object& j : cases) EXPECT_EQ(hook_.send(j), permanent) << json::write_compact(j.at("event"));
  EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(NoticeCourierSend, OtherErrorsPassAndNeverNameTheAddress) {
  Object j = job();
  // Without a notification the send throws instead of returning an outcome, and the thrown message
  // must not contain the webhook token.
  j.erase("notification");
  try {
    hook_.send(j);
    ADD_FAILURE() << "sent without a notification";
  } catch (const std::exception& e) {
    EXPECT_TRUE(support::free_of_secret(e.what(), FakeChatWebhook::kToken));
  }
  EXPECT_EQ(chat_.request_count(), 0u);
}

}  // namespace
