/*
 * Tests the notice_terms helpers. These cover the event catalogue and channel names, the canonical
 * JSON writer and its SHA-256 digest, and building and validating event records. They also cover
 * turning events into notification messages, and quiet-hours rules resolved against UTC or zones
 * from the time-zone database. The helpers utc, event_record and rule build inputs, and
 * REQUIRE_ZONE skips a test when the machine lacks a zone. Some tests point TZDIR at sandbox
 * folders or install a zone-load hook, and restore both on scope exit because zone lookup reads
 * that process-wide state.
 */
#include "pricewright/notice_terms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace json = core::json;
using json::Array;
using json::Object;
using json::Value;
using notice_terms::AlertError;

Value parse(std::string_view text) { return json::parse(text); }

// Unix seconds of a UTC wall time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  // Zero-initialised so unset fields such as tm_isdst are 0. timegm reads the fields as UTC,
  // unlike mktime, so results do not depend on the machine's TZ setting.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&t));
}

// Sixty-four lower-case hex characters, the shape ValidationTable requires of event_id;
// upper-case, 63 or 65 characters are refused.
const std::string kId(64, 'a');

// Takes raw Values rather than typed fields so tests can put wrong types, such as a bool time or a
// numeric rig id, into any member.
Value event_record(Value event_id, Value code, Value rig_id, Value occurred_at) {
  return Value(Object{{"event_id", std::move(event_id)},
                      {"code", std::move(code)},
                      {"rig_id", std::move(rig_id)},
                      {"occurred_at", std::move(occurred_at)}});
}

Value rule(const char* tz, const char* start, const char* end, bool enabled = true) {
  return Value(Object{{"timezone", tz}, {"start", start}, {"end", end}, {"enabled", enabled}});
}

// A zone the machine's database may lack: skip rather than fail.
#define REQUIRE_ZONE(name)                                                                      \
  do {                                                                                          \
    try {                                                                                       \
      notice_terms::zone(name);                                                                 \
    } catch (const AlertError&) {                                                               \
      GTEST_SKIP() << "time-zone database lacks " << (name) << " (install tzdata to run this)"; \
    }                                                                                           \
  } while (0)

// The catalogue order is fixed. find_event and is_channel match case-sensitively, so
// "Rental_started" and "Email" are unknown.
TEST(NoticeTermsCatalogue, EventsAndChannelsInTheirOrder) {
  std::vector<std::string_view> codes;
  for (const auto& kind : notice_terms::EVENTS) codes.push_back(kind.code);
  EXPECT_EQ(codes, (std::vector<std::string_view>{"rental_started", "rental_ended", "protected_floor_block",
                                                  "uncertain_price_write", "miner_offline", "miner_recovered",
                                                  "miner_temperature", "miner_rejects", "rental_hashrate_mismatch",
                                                  "test_notification"}));
  ASSERT_NE(notice_terms::find_event("uncertain_price_write"), nullptr);
  EXPECT_EQ(notice_terms::find_event("uncertain_price_write")->severity, "critical");
  EXPECT_EQ(notice_terms::find_event("Rental_started"), nullptr);
  EXPECT_TRUE(notice_terms::is_channel("discord"));
  EXPECT_TRUE(notice_terms::is_channel("push"));
  EXPECT_FALSE(notice_terms::is_channel("Email"));
}

TEST(NoticeTermsCanonical, BytesForByte) {
  struct Case {
    Value in;
    std::string out;
  };
  const Case cases[] = {
      {Object{{"b", 1}, {"a", Array{true, nullptr, "\xC2\xB7"}}}, R"({"a":[true,null,"\u00b7"],"b":1})"},
      // DEL, controls, a character above U+FFFF, U+2028, the two escaped
      // ASCII characters; the slash stays as it is.
      {Array{"\x7F" + std::string(1, '\0') + "\x1F\xF0\x9F\x98\x80\xE2\x80\xA8/\"\\\b\f\n\r\t"},
       R"(["\u007f\u0000\u001f\ud83d\ude00\u2028/\"\\\b\f\n\r\t"])"},
      {Array{1.0, 0.1, 1e16, -0.0, 1e-7, 123456789.125, 1e22, 5e-324},
       "[1.0,0.1,1e+16,-0.0,1e-07,123456789.125,1e+22,5e-324]"},
      {Value::integer_text("1180591620717411303424"), "1180591620717411303424"},
      {Object{{"z", Object{{"y", 1}, {"x", 2}}}, {"signature", "kept"}, {"\xC3\xA9", 3}, {"Z", 4}},
       R"({"Z":4,"signature":"kept","z":{"x":2,"y":1},"\u00e9":3})"},
      {Object{}, "{}"},
      {Array{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_terms::canonical(c.in), c.out);
  EXPECT_EQ(notice_terms::canonical(cases[0].in).size(), 32u);
}

// Infinity and NaN are refused wherever they sit: at the top, nested inside an array's object, or
// as a Decimal. The refusal is a plain ValueError, and digest fails too because it hashes these
// same bytes.
TEST(NoticeTermsCanonical, NonFiniteIsAPlainValueErrorAnywhere) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const Value& v : {Value(std::numeric_limits<double>::quiet_NaN()), Value(Array{1, Object{{"t", -inf}}}),
                         Value(Object{{"d", core::Decimal::parse("Infinity")}})}) {
    try {
      notice_terms::canonical(v);
      ADD_FAILURE() << "written";
    } catch (const AlertError&) {
      ADD_FAILURE() << "an alert error, not a plain value error";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
    EXPECT_THROW(notice_terms::digest(v), core::ValueError);
  }
}

// Surrogates in their three-byte form are written as escapes, as the reader
// keeps escaped lone surrogates; bytes that do not decode are refused.
TEST(NoticeTermsCanonical, SurrogateBytesAreEscapedOtherBadBytesRefused) {
  EXPECT_EQ(notice_terms::canonical(Value("a\xED\xA0\x80")), R"("a\ud800")");
  EXPECT_EQ(notice_terms::canonical(Value(Object{{"\xED\xBF\xBF", 1}})), R"({"\udfff":1})");
  // Two halves in a row: the same text as the one character they encode.
  EXPECT_EQ(notice_terms::canonical(Value("\xED\xA0\xBD\xED\xB8\x80")),
            notice_terms::canonical(Value("\xF0\x9F\x98\x80")));
  const core::json::Value read = core::json::parse(R"("\ud800")");
  // A lone surrogate read from an escape comes back out as the same escape.
  EXPECT_EQ(notice_terms::canonical(read), R"("\ud800")");
  // Each of these byte strings is malformed UTF-8 and is refused with a JsonError, whether it
  // appears as a value or as a key.
  for (const std::string bad : {"\xFF", "\x80", "\xC0\x80", "\xE0\x80\x80", "\xE2\x80", "\xF4\x90\x80\x80"}) {
    for (const Value& v : {Value(bad), Value(Object{{bad, 1}})}) {
      try {
        notice_terms::canonical(v);
        ADD_FAILURE() << "written";
      } catch (const core::JsonError& e) {
        EXPECT_STREQ(e.what(), "JSON string is not valid UTF-8");
      }
    }
  }
}

// digest is the lower-case hex SHA-256 of the canonical bytes. The second value reappears below as
// an event_id.
TEST(NoticeTermsCanonical, DigestIsSha256OfTheCanonicalBytes) {
  EXPECT_EQ(notice_terms::digest(Object{}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(notice_terms::digest(Array{"rental_started", "123", 1}),
            "a78d8108e2a5f40d7b9734526eec00bc652aad546629fbc8c3706c5e0fddefe9");
}

// event_id equals the digest of [code, rig_id, third argument], so it is the same for a and b. The
// fourth argument only becomes occurred_at, and changing the third argument from 1 to 2 changes
// the id.
TEST(NoticeTermsEvent, IdDependsOnCodeListingAndOccurrenceOnly) {
  const Object a = notice_terms::event("rental_started", "123", 1, 1'700'000'000);
  const Object b = notice_terms::event("rental_started", "123", 1, 5);
  EXPECT_EQ(a.at("event_id").as_string(), "a78d8108e2a5f40d7b9734526eec00bc652aad546629fbc8c3706c5e0fddefe9");
  EXPECT_EQ(a.at("event_id"), b.at("event_id"));
  EXPECT_EQ(b.at("occurred_at"), Value(5));
  EXPECT_EQ(notice_terms::event("rental_started", "123", 2, 5).at("event_id").as_string(),
            "cf9cf9dd3fa6949fe9f192c43daba45a3b59c1c7b7e8437f528ea5c9d766295f");
  // write_compact keeps insertion order, so the record's members stay as event_id, code, rig_id,
  // occurred_at, unlike the sorted canonical form.
  EXPECT_EQ(
      json::write_compact(a),
      R"({"event_id":"a78d8108e2a5f40d7b9734526eec00bc652aad546629fbc8c3706c5e0fddefe9","code":"rental_started","rig_id":"123","occurred_at":1700000000})");

  // test_notification accepts an empty rig id, and the third argument may be any JSON value, here
  // an object.
  const Object test = notice_terms::event("test_notification", "", Object{{"n", 1}}, 0);
  EXPECT_EQ(test.at("event_id").as_string(), "89276bbccd56753252fdfe0ebcc0ba951438fd073fbbe619f15e508e38267c7c");

  struct Case {
    const char* code;
    const char* rig_id;
    std::int64_t now;
    const char* error;
  };
  // The rig id must be decimal digits without a leading zero and at most 20 digits long; 20 digits
  // are accepted below. An empty rig id is a separate listing_required refusal, and a negative
  // time is refused.
  const Case refused[] = {
      {"rental_started", "", 1, "alert_listing_required"},
      {"rental_started", "0123", 1, "alert_event_invalid"},
      {"rental_started", "123456789012345678901", 1, "alert_event_invalid"},
      {"rental_started", "12a", 1, "alert_event_invalid"},
      {"no_such_event", "123", 1, "alert_event_invalid"},
      {"rental_started", "123", -1, "alert_event_invalid"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::event(c.code, c.rig_id, 1, c.now); }), c.error)
        << c.code << c.rig_id;
  EXPECT_NO_THROW(notice_terms::event("rental_started", "12345678901234567890", 1, 0));
  // A NaN third argument fails while being hashed, so it surfaces as core::ValueError rather than
  // an alert error.
  EXPECT_THROW(notice_terms::event("rental_started", "1", std::numeric_limits<double>::quiet_NaN(), 0),
               core::ValueError);
}

// Shows that validate_event rejects each wrong type or shape in any of the four members.
// occurred_at must be a non-negative integer that fits in 64 bits; a bool, 1.0, a Decimal or text
// is refused. A missing member or a record that is not an object gives alert_event_fields_invalid.
// Accepted records come back unchanged.
TEST(NoticeTermsEvent, ValidationTable) {
  struct Case {
    Value record;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {event_record(kId, "rental_started", "1", 0), nullptr},
      {event_record(kId, "test_notification", "", 7), nullptr},
      {event_record(kId, "rental_started", "1", true), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", 1.5), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", 1.0), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", core::Decimal::parse("1")), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", -1), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", Value::integer_text("9223372036854775808")), "alert_event_invalid"},
      {event_record(kId, "rental_started", "1", "5"), "alert_event_invalid"},
      {event_record(kId, "rental_started", 123, 0), "alert_event_invalid"},
      {event_record(kId, "rental_started", "01", 0), "alert_event_invalid"},
      {event_record(kId, "rental_started", "", 0), "alert_listing_required"},
      {event_record(kId, "rental_started", " 1", 0), "alert_event_invalid"},
      {event_record(kId, 1, "1", 0), "alert_event_invalid"},
      {event_record(std::string(64, 'A'), "rental_started", "1", 0), "alert_event_invalid"},
      {event_record(std::string(63, 'a'), "rental_started", "1", 0), "alert_event_invalid"},
      {event_record(std::string(65, 'a'), "rental_started", "1", 0), "alert_event_invalid"},
      {event_record(Value::integer_text(std::string(64, '1')), "rental_started", "1", 0), "alert_event_invalid"},
      {parse(R"({"event_id":"x","code":"rental_started","rig_id":"1"})"), "alert_event_fields_invalid"},
      {Value(Array{}), "alert_event_fields_invalid"},
      {Value("rental_started"), "alert_event_fields_invalid"},
      {Value(nullptr), "alert_event_fields_invalid"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::validate_event(c.record); }), c.error)
          << json::write_compact(c.record);
    } else {
      EXPECT_EQ(Value(notice_terms::validate_event(c.record)), c.record);
    }
  }
  // A fifth member is refused as a field-set error even though the four required members are
  // valid.
  Object five = event_record(kId, "rental_started", "1", 0).as_object();
  five.set("extra", 1);
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::validate_event(five); }),
            "alert_event_fields_invalid");
}

// message builds title, body, severity, source, event_id and url from the catalogue entry. The rig
// id appears in the body as the listing number, and severity follows the catalogue, so
// uncertain_price_write is critical.
TEST(NoticeTermsMessage, NotificationRecord) {
  const Object test = notice_terms::message(notice_terms::event("test_notification", "", "t", 1));
  EXPECT_EQ(test, (Object{{"title", "Vantrel \xC2\xB7 Vantrel channel test"},
                          {"body",
                           "This tests only the selected notification destination. Provider acceptance does not "
                           "prove arrival."},
                          {"severity", "info"},
                          {"source", "Vantrel"},
                          {"event_id", test.at("event_id")},
                          {"url", "/account/vantrel/alerts"}}));
  const Object started = notice_terms::message(notice_terms::event("rental_started", "42", "r", 1));
  EXPECT_EQ(started.at("body").as_string(), "MRR listing #42: A confirmed owner rental started.");
  EXPECT_EQ(started.at("title").as_string(), "Vantrel \xC2\xB7 Rental started");
  EXPECT_EQ(notice_terms::message(notice_terms::event("uncertain_price_write", "42", "r", 1)).at("severity"),
            Value("critical"));
  // message validates its input too, so a record with an empty listing is refused here as well.
  EXPECT_EQ(support::bare_refusal_code<AlertError>(
                [&] { notice_terms::message(event_record(kId, "rental_started", "", 0)); }),
            "alert_listing_required");
}

// A rule has exactly four members. start and end are HH:MM with two ASCII digits, hours 00 to 23
// and minutes 00 to 59, and enabled is a boolean. Equal start and end are allowed only when the
// rule is disabled. The zone is checked before the times: a non-string or over-80-character name
// is invalid, while an unknown name, including lower-case "utc", is unavailable even when the
// times are bad.
TEST(NoticeTermsQuietHours, RuleTable) {
  struct Case {
    Value rule;
    const char* error;
  };
  Object extra = rule("UTC", "22:00", "07:00").as_object();
  extra.set("note", "x");
  const Case cases[] = {
      {rule("UTC", "22:00", "07:00"), nullptr},
      {rule("UTC", "00:00", "23:59"), nullptr},
      {rule("UTC", "07:00", "07:00", false), nullptr},
      {rule("UTC", "07:00", "07:00", true), "alert_quiet_hours_equal"},
      {Value(Object{{"timezone", "UTC"}, {"start", "22:00"}, {"end", "07:00"}, {"enabled", 1}}),
       "alert_quiet_hours_invalid"},
      {Value(extra), "alert_quiet_hours_invalid"},
      {Value(Object{{"timezone", "UTC"}, {"start", "22:00"}, {"enabled", true}}), "alert_quiet_hours_invalid"},
      {Value(Array{}), "alert_quiet_hours_invalid"},
      {rule("UTC", "24:00", "07:00"), "alert_quiet_hours_invalid"},
      {rule("UTC", "7:00", "08:00"), "alert_quiet_hours_invalid"},
      {rule("UTC", "07:00 ", "08:00"), "alert_quiet_hours_invalid"},
      {rule("UTC", "07:60", "08:00"), "alert_quiet_hours_invalid"},
      {rule("UTC", "07:00", "08-00"), "alert_quiet_hours_invalid"},
      {rule("UTC", "07:00",
            "\xEF\xBC\x90"
            "8:00"),
       "alert_quiet_hours_invalid"},
      {Value(Object{{"timezone", "UTC"}, {"start", 700}, {"end", "08:00"}, {"enabled", true}}),
       "alert_quiet_hours_invalid"},
      {Value(Object{{"timezone", 0}, {"start", "07:00"}, {"end", "08:00"}, {"enabled", true}}),
       "alert_timezone_invalid"},
      // Too long is refused before any look-up, even when the times are bad too.
      {rule(std::string(81, 'A').c_str(), "xx", "07:00"), "alert_timezone_invalid"},
      {rule(std::string(80, 'A').c_str(), "22:00", "07:00"), "alert_timezone_unavailable"},
      {rule("Nowhere/Such_Zone", "xx", "07:00"), "alert_timezone_unavailable"},
      {rule("utc", "22:00", "07:00"), "alert_timezone_unavailable"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::quiet_rule(c.rule); }), c.error)
          << json::write_compact(c.rule);
      // quiet_until validates the rule the same way and refuses with the same codes before looking
      // at the time.
      EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::quiet_until(0, c.rule); }), c.error)
          << json::write_compact(c.rule);
    } else {
      EXPECT_EQ(Value(notice_terms::quiet_rule(c.rule)), c.rule);
    }
  }
}

// The quiet window covers [start, end) in local minutes and may wrap past midnight. Outside it,
// quiet_until returns now unchanged; inside it, the result is the first second of the end minute.
// 22:00:00 is quiet, 07:00:00 is open and 21:59:59 is open.
TEST(NoticeTermsQuietHours, UtcTable) {
  struct Case {
    Value rule;
    std::int64_t now;
    std::int64_t until;
  };
  const Case cases[] = {
      {rule("UTC", "22:00", "07:00", false), utc(2026, 1, 5, 23, 15, 30), utc(2026, 1, 5, 23, 15, 30)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 12, 0, 17), utc(2026, 1, 5, 12, 0, 17)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 23, 15, 30), utc(2026, 1, 6, 7, 0)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 22, 0), utc(2026, 1, 6, 7, 0)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 6, 59, 59), utc(2026, 1, 5, 7, 0)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 7, 0), utc(2026, 1, 5, 7, 0)},
      {rule("UTC", "22:00", "07:00"), utc(2026, 1, 5, 21, 59, 59), utc(2026, 1, 5, 21, 59, 59)},
      {rule("UTC", "00:00", "23:59"), utc(2026, 1, 5, 12, 0), utc(2026, 1, 5, 23, 59)},
      {rule("UTC", "08:00", "17:00"), utc(2026, 1, 5, 7, 59, 59), utc(2026, 1, 5, 7, 59, 59)},
      {rule("UTC", "08:00", "17:00"), utc(2026, 1, 5, 8, 0), utc(2026, 1, 5, 17, 0)},
      {rule("UTC", "08:00", "17:00"), utc(2026, 1, 5, 16, 59, 0), utc(2026, 1, 5, 17, 0)},
      {rule("UTC", "23:59", "00:00"), utc(2026, 1, 5, 23, 59, 30), utc(2026, 1, 6, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_terms::quiet_until(c.now, c.rule), c.until) << c.now;
  // Before 1970 too: 21:00:01 is open, 23:00:01 waits for 07:00.
  EXPECT_EQ(notice_terms::quiet_until(-3 * 3600 + 1, rule("UTC", "22:00", "07:00")), -3 * 3600 + 1);
  EXPECT_EQ(notice_terms::quiet_until(-3600 + 1, rule("UTC", "22:00", "07:00")), 7 * 3600);
  // At the far end of 64-bit time there is no later minute to offer.
  const std::int64_t last = std::numeric_limits<std::int64_t>::max();
  // A disabled rule returns now unchanged, even at the largest 64-bit time.
  EXPECT_EQ(notice_terms::quiet_until(last, rule("UTC", "08:00", "17:00", false)), last);
  // At the largest 64-bit time the next 23:59 would lie past the range, so the answer is a refusal
  // rather than an overflowed time.
  EXPECT_EQ(
      support::bare_refusal_code<AlertError>([&] { notice_terms::quiet_until(last, rule("UTC", "00:00", "23:59")); }),
      "alert_quiet_hours_unresolvable");
}

TEST(NoticeTermsQuietHours, DaylightSavingChangesInARealZone) {
  REQUIRE_ZONE("Europe/Berlin");
  // 2026-03-29 01:00 UTC: Berlin goes from 02:00 CET to 03:00 CEST.
  // Quiet 22:00-02:30: 02:30 local never happens that night, so the first
  // open minute is 03:00 CEST.
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 3, 28, 23, 0, 10), rule("Europe/Berlin", "22:00", "02:30")),
            utc(2026, 3, 29, 1, 0));
  // Outside DST changes the offset is applied: 07:00 CET is 06:00 UTC in
  // winter, 07:00 CEST is 05:00 UTC in summer.
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 1, 10, 22, 0), rule("Europe/Berlin", "22:00", "07:00")),
            utc(2026, 1, 11, 6, 0));
  // On 2026-07-10 Berlin runs on CEST (UTC+2), so 07:00 local on the next morning is 05:00 UTC.
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 7, 10, 22, 0), rule("Europe/Berlin", "22:00", "07:00")),
            utc(2026, 7, 11, 5, 0));
  // 2026-10-25 01:00 UTC: 03:00 CEST becomes 02:00 CET. Quiet 01:00-02:30 is
  // left at 02:30 CEST (00:30 UTC), the first open minute, although the
  // local clock later passes 02:00-02:30 again.
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 10, 24, 23, 30), rule("Europe/Berlin", "01:00", "02:30")),
            utc(2026, 10, 25, 0, 30));
  // Quiet 03:00-02:00 leaves only 02:00-02:59 local open, which the spring
  // night skips: no open minute within the scanned 27 hours.
  EXPECT_EQ(support::bare_refusal_code<AlertError>(
                [] { notice_terms::quiet_until(utc(2026, 3, 28, 12, 0), rule("Europe/Berlin", "03:00", "02:00")); }),
            "alert_quiet_hours_unresolvable");
  // The same rule a week earlier finds the open hour.
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 3, 21, 12, 0), rule("Europe/Berlin", "03:00", "02:00")),
            utc(2026, 3, 22, 1, 0));
}

// Names are accepted only in the shape of database zone names. Multi-segment names and Etc names
// with a sign load. Absolute and dotted paths, empty or trailing segments, whitespace,
// backslashes, non-ASCII text, wrong case, the posix and right subtrees, libc: and Fixed/ forms, a
// bare folder and the database's data files are all refused as unavailable.
TEST(NoticeTermsZone, NamesThatCouldBePathsNeverReachTheDatabase) {
  REQUIRE_ZONE("Europe/Berlin");
  EXPECT_EQ(notice_terms::zone("Europe/Berlin").name(), "Europe/Berlin");
  EXPECT_NO_THROW(notice_terms::zone("America/Argentina/Buenos_Aires"));
  EXPECT_NO_THROW(notice_terms::zone("Etc/GMT+5"));
  EXPECT_NO_THROW(notice_terms::zone("Etc/GMT-14"));
  // Several of these are files in the database folder: they are refused by
  // their shape, not because they are missing.
  const char* refused[] = {
      "",
      "/usr/share/zoneinfo/Europe/Berlin",
      "../zoneinfo/Europe/Berlin",
      "Europe/../Europe/Berlin",
      "Europe/./Berlin",
      "./UTC",
      "Europe//Berlin",
      "Europe/Berlin/",
      "/UTC",
      "localtime",
      "posixrules",
      "posix/Europe/Berlin",
      "right/UTC",
      "libc:UTC",
      "libc:localtime",
      "Fixed/UTC+01:00:00",
      "Europe/Berlin ",
      " UTC",
      "Europe/Berlin\n",
      "Europe\\Berlin",
      "Europe/Berl\xC3\xAFn",
      "utc",
      "UTC/",
      "Europe",
      "zone.tab",
      "tzdata.zi",
      "leapseconds",
  };
  for (const char* name : refused)
    EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::zone(name); }), "alert_timezone_unavailable")
        << name;
  // The string is 14 bytes including the NUL, so a check that stopped at the NUL would see a valid
  // name; it must still be refused.
  const std::string with_nul("Europe/Berlin\0", 14);
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { notice_terms::zone(with_nul); }),
            "alert_timezone_unavailable");
}

TEST(NoticeTermsZone, UtcNeedsNoDatabase) {
  // TZDIR points at an empty folder, so every database lookup in this test fails, and UTC must
  // still resolve without it.
  const std::filesystem::path empty = support::sandbox("no_zone_database");
  support::ScopedEnv tzdir("TZDIR", empty.string());
  // A zone not looked up anywhere else in this program, so no earlier load
  // can answer for the database.
  EXPECT_EQ(support::bare_refusal_code<AlertError>([] { notice_terms::zone("Pacific/Chatham"); }),
            "alert_timezone_unavailable");
  const notice_terms::Zone z = notice_terms::zone("UTC");
  EXPECT_TRUE(z.is_utc());
  // local_minute counts minutes since local midnight: 13:45:59 gives 13 × 60 + 45 = 825, with
  // seconds dropped.
  EXPECT_EQ(z.local_minute(utc(2026, 6, 1, 13, 45, 59)), 13 * 60 + 45);
  EXPECT_EQ(notice_terms::quiet_until(utc(2026, 1, 5, 23, 15, 30), rule("UTC", "22:00", "07:00")),
            utc(2026, 1, 6, 7, 0));
}

TEST(NoticeTermsZone, LookUpsAndConversionsFromSeveralThreads) {
  REQUIRE_ZONE("America/New_York");
  REQUIRE_ZONE("Australia/Adelaide");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Threads alternate between the two zones so that lookups and conversions overlap. In January
    // New York is 07:00 (420) and Adelaide 22:30 (1350). Each thread writes only its own slot of
    // wrong, so no lock is needed.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const char* name = (i + t) % 2 ? "America/New_York" : "Australia/Adelaide";
        const notice_terms::Zone z = notice_terms::zone(name);
        // 2026-01-15 12:00 UTC: 07:00 EST, 22:30 ACDT.
        const int minute = z.local_minute(utc(2026, 1, 15, 12, 0));
        if (minute != ((i + t) % 2 ? 7 * 60 : 22 * 60 + 30)) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Global so the capture-less hook passed to set_zone_load_hook can count each name that reaches
// the library's loader.
std::atomic<int> zone_loads{0};

// Unknown names never reach the time-zone library, which would remember each
// of them for good; a name the installed database holds still loads, once
// per lookup. The folder is the one the library reads, $TZDIR included.
TEST(NoticeTermsZone, OnlyInstalledZonesReachTheLibrarysLoader) {
  REQUIRE_ZONE("Europe/Berlin");
  notice_terms::testing::set_zone_load_hook([](const std::string&) { ++zone_loads; });
  struct Hook {
    // The destructor clears the hook even when an assertion or skip leaves the test early, so
    // later tests run without it.
    ~Hook() { notice_terms::testing::set_zone_load_hook(nullptr); }
  } restore;
  // Returns how many loads one lookup caused; any refusal along the way must be
  // alert_timezone_unavailable.
  auto loads_for = [](const std::string& name) {
    const int before = zone_loads.load();
    try {
      notice_terms::zone(name);
    } catch (const AlertError& e) {
      EXPECT_EQ(std::string(e.code()), "alert_timezone_unavailable") << name;
    }
    return zone_loads.load() - before;
  };
  // Two hundred distinct unknown names cause no loads.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(loads_for("Nowhere/Atlantis_" + std::to_string(i)), 0);
  EXPECT_EQ(loads_for("Europe"), 0);         // a folder of the database
  EXPECT_EQ(loads_for("../etc/passwd"), 0);  // refused by its shape
  EXPECT_EQ(loads_for("UTC"), 0);            // built in
  // An installed name reaches the loader exactly once for this lookup.
  EXPECT_EQ(loads_for("Europe/Berlin"), 1);
  // In January Berlin is UTC+1, so 22:00 UTC is 23:00 local, minute 1380.
  EXPECT_EQ(notice_terms::zone("Europe/Berlin").local_minute(utc(2026, 1, 10, 22, 0)), 23 * 60);

  // $TZDIR names the folder: a compiled zone copied there loads, a file
  // there that is no compiled zone does not.
  const std::filesystem::path dir = support::sandbox("tzdir");
  std::filesystem::create_directories(dir / "Test");
  // The copy comes from the system zone folder, so this part expects Berlin at
  // /usr/share/zoneinfo.
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", dir / "Test" / "Copied");
  std::ofstream(dir / "Test" / "Notes") << "not a zone\n";
  support::ScopedEnv tzdir("TZDIR", dir.string());
  EXPECT_EQ(loads_for("Test/Notes"), 0);
  EXPECT_EQ(loads_for("Test/Copied"), 1);
  // Test/Copied is Berlin's data, and in July 22:00 UTC is 00:00 CEST, so the minute is 0.
  EXPECT_EQ(notice_terms::zone("Test/Copied").local_minute(utc(2026, 7, 10, 22, 0)), 0);
  // Europe/Paris exists in the system database but not in the TZDIR folder, so lookups use only
  // the folder TZDIR names.
  EXPECT_EQ(loads_for("Europe/Paris"), 0);  // not in that folder
}

}  // namespace
