// Event intake, fan-out, tests and incident memory.
#include "pricewright/notice_backlog.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pricewright/notice_backlog/test_shared.hpp"

namespace {

using namespace backlog_test;

// Observe options naming listing 7 only: every change emits.
notice_backlog::ObserveOptions listing_7() {
  // Only rig_id is set, so emitted events name listing 7 and the other options keep their
  // defaults.
  notice_backlog::ObserveOptions options;
  options.rig_id = "7";
  return options;
}

// ======================================================================================
// Intake and fan-out
// ======================================================================================

TEST(AlertIntake, OccurrenceWindowBoundsAreInclusive) {
  // offset is added to the store clock to give occurred_at.
  struct Case {
    std::int64_t offset;
    const char* result;
  };
  // The window runs from six hours back (21600 s) to five seconds ahead, with both ends accepted:
  // -21600 and 5 pass, while -21601 and 6 fail.
  const Case cases[] = {
      {-21600, "<accepted>"}, {5, "<accepted>"}, {-21601, "alert_event_expired"}, {6, "alert_event_expired"}};
  Store s;
  int n = 0;
  for (const Case& k : cases) {
    // Value(n++) gives each case a different payload, so no case repeats an earlier one.
    const Value e(notice_terms::event("rental_started", "7", Value(n++), s.now() + k.offset));
    EXPECT_EQ(outcome_of([&] { s.queue.emit(kScope, e); }), k.result) << k.offset;
  }
  // Already stored and now out of the window: still refused.
  const Value stored(notice_terms::event("rental_started", "7", Value(0), s.now() - 21600));
  // One second later the stored event is 21601 s old. The window check refuses it even though the
  // same event is already stored.
  s.advance(1);
  EXPECT_EQ(outcome_of([&] { s.queue.emit(kScope, stored); }), "alert_event_expired");
  EXPECT_EQ(outcome_of([&] {
              // An event missing its other fields is refused as a whole.
              s.queue.emit(kScope, Value(Object{{"code", "rental_started"}}));
            }),
            "alert_event_fields_invalid");
}

TEST(AlertIntake, SameEventTwiceIsQuietAndAChangedBodyConflicts) {
  Store s;
  const std::string id = s.ready("discord");
  // s.event builds a rental_started event for listing 7 at the current clock time.
  const Value e = s.event("rental_started", "7", Value("a"));
  EXPECT_TRUE(s.queue.emit(kScope, e));
  // A byte-identical repeat returns false and adds no delivery.
  EXPECT_FALSE(s.queue.emit(kScope, e));
  EXPECT_EQ(s.deliveries_of(id).size(), 1u);
  s.advance(1);
  const Value later = s.event("rental_started", "7", Value("a"));  // same id, other occurred_at
  ASSERT_EQ(later.as_object().at("event_id"), e.as_object().at("event_id"));
  // The same event id with a different body is a conflict, and the first body stays stored
  // unchanged.
  EXPECT_EQ(outcome_of([&] { s.queue.emit(kScope, later); }), "alert_event_identity_conflict");
  EXPECT_EQ(s.text("SELECT body_json FROM vantrel_notices"), notice_terms::canonical(e));
  // The same event in another scope is its own.
  EXPECT_TRUE(s.queue.emit("elsewhere", later));
}

TEST(AlertIntake, RateLimitsCountStoredEventsByOccurrence) {
  // Events are stored directly with chosen occurrence times, spread so that
  // only the window under test is full.
  struct Case {
    const char* name;
    int count;
    std::int64_t first_age;  // occurred_at of the first = now - first_age
    // Seconds between successive stored occurrences.
    std::int64_t step;
    const char* result;
  };
  // The limits are 60 events an hour and 5 a minute, and an event exactly 3600 or 60 s old has
  // left its window. Example: first_age 3599 with step 60 stores 59 events from now-3599 to
  // now-119, so the new one is the 60th and passes.
  const Case cases[] = {
      {"59 in the last hour", 59, 3599, 60, "<accepted>"},
      {"60 in the last hour", 60, 3599, 60, "alert_event_rate_limited"},
      {"60 but one is an hour old", 60, 3600, 60, "<accepted>"},
      {"4 in the last minute", 4, 59, 1, "<accepted>"},
      {"5 in the last minute", 5, 59, 1, "alert_event_rate_limited"},
      {"5 but one is a minute old", 5, 60, 1, "<accepted>"},
  };
  for (const Case& k : cases) {
    Store s;
    // The first stored event gets a known id so it can be re-emitted below.
    const std::string repeat_id = std::string(64, 'a');
    for (int i = 0; i < k.count; ++i) {
      char id[65];
      // The others get a 64-digit zero-padded index; index 0 is replaced by repeat_id.
      std::snprintf(id, sizeof id, "%064d", i);
      const std::int64_t at = s.now() - k.first_age + i * k.step;
      const Object body{{"event_id", std::string(i == 0 ? repeat_id : id)},
                        {"code", "rental_started"},
                        {"rig_id", "1"},
                        {"occurred_at", static_cast<long long>(at)}};
      // Rows go in through a raw connection, bypassing emit and its limits, so the chosen
      // occurred_at values stand.
      auto c = s.raw();
      sq::Statement st(c, "INSERT INTO vantrel_notices VALUES ('local',?, 'rental_started','1',?,?)");
      st.bind_text(1, body.at("event_id").as_string())
          .bind_int64(2, at)
          .bind_text(3, notice_terms::canonical(Value(body)));
      st.step();
    }
    // The stored rows are on listing 1 while this event is on listing 7, so the limits count
    // events of every listing.
    EXPECT_EQ(outcome_of([&] { s.emit("7", "new"); }), k.result) << k.name;
    // An identical re-emission is answered before the counts.
    if (k.count > 0) {
      const Value again =
          core::json::parse(s.text("SELECT body_json FROM vantrel_notices WHERE event_id='" + repeat_id + "'"));
      // This starts true, so the check below shows emit really returned false.
      bool stored = true;
      EXPECT_EQ(outcome_of([&] { stored = s.queue.emit(kScope, again); }), "<accepted>") << k.name;
      EXPECT_FALSE(stored) << k.name;
    }
  }
}

TEST(AlertIntake, FanOutReachesOnlyConsentingConfirmedCanaryDestinationsWithAnEnabledRule) {
  struct Case {
    const char* name;
    // spoil breaks one condition after the destination has been made ready.
    std::function<void(Store&, const std::string&)> spoil;
  };
  // Each case removes exactly one requirement: consent, any rule, an enabled rule, a rule for this
  // code, confirmation, or the canary.
  const Case cases[] = {
      {"qualifies", [](Store&, const std::string&) {}},
      {"revoked", [](Store& s, const std::string& id) { s.queue.revoke(kScope, id); }},
      {"no rule", [](Store& s, const std::string&) { s.exec("DELETE FROM vantrel_alert_rules"); }},
      {"rule disabled",
       [](Store& s, const std::string&) {
         s.queue.configure_rule(kScope, Value("rental_started"), Value("push"), Value(false));
       }},
      {"rule for another code",
       [](Store& s, const std::string&) { s.exec("UPDATE vantrel_alert_rules SET code='rental_ended'"); }},
      {"unconfirmed",
       [](Store& s, const std::string&) { s.exec("UPDATE vantrel_alert_destinations SET confirmed=0"); }},
      {"no canary", [](Store& s, const std::string&) { s.exec("UPDATE vantrel_alert_destinations SET canary=0"); }},
  };
  for (const Case& k : cases) {
    Store s;
    // Ready with no quiet hours and a cooldown of 120 s.
    const std::string id = s.ready("push", "rental_started", Value(), 120);
    k.spoil(s, id);
    s.advance(10);
    // The spoiled cases stop here; the event is still stored but makes no delivery.
    EXPECT_TRUE(s.emit("7", "a")) << k.name;  // the event is stored either way
    EXPECT_EQ(s.count("vantrel_notices"), 1) << k.name;
    const auto rows = s.deliveries_of(id);
    if (std::string(k.name) != "qualifies") {
      EXPECT_TRUE(rows.empty()) << k.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    auto c = s.raw();
    sq::Statement st(c, "SELECT * FROM vantrel_alert_deliveries");
    ASSERT_TRUE(st.step());
    // advance(10) put the clock at kNoon + 10, which is both due_at and created_at; expires_at is
    // six hours later.
    const std::string t = std::to_string(kNoon + 10);
    std::string row;
    // Column 0 is the random id, checked for 32 characters below. The rest are joined with "|" so
    // the row compares as one string.
    for (int i = 1; i < st.column_count(); ++i)
      row +=
          (st.column_type(i) == sq::ColumnType::integer ? std::to_string(st.column_int64(i)) : st.column_text(i)) + "|";
    const std::string event_id = s.text("SELECT event_id FROM vantrel_notices");
    EXPECT_EQ(row, "local|" + event_id + "|" + id + "|1|1|0|pending|0|" + t + "|" + std::to_string(kNoon + 10 + 21600) +
                       "|0|||" + t + "|");
    EXPECT_EQ(st.column_text(0).size(), 32u);
    // The stored body is already canonical: parsing it and writing it again changes nothing.
    EXPECT_EQ(s.text("SELECT body_json FROM vantrel_notices"),
              notice_terms::canonical(core::json::parse(s.text("SELECT body_json FROM vantrel_notices"))));
  }
}

TEST(AlertIntake, CooldownIsPerDestinationCodeAndListing) {
  Store s;
  // Destination a has a rental_started rule with a 300 s cooldown; its first delivery is at kNoon.
  const std::string a = s.ready("push", "rental_started", Value(), 300);
  ASSERT_TRUE(s.emit("7", "1"));
  s.advance(10);
  // b joins at kNoon + 10 and is confirmed with canary, so the same push rule reaches it.
  const std::string b = s.queue.add_destination(kScope, "push", "second", "c", true).at("id").as_string();
  s.queue.confirm(kScope, b, true);
  s.advance(90);  // kNoon + 100
  // At kNoon + 100, listing 7 is still cooling down for a but new for b, so only b gets this one.
  ASSERT_TRUE(s.emit("7", "2"));
  ASSERT_TRUE(s.emit("8", "3"));  // another listing is not held back
  // a has listing 7 from kNoon plus listing 8; b has listings 7 and 8 from kNoon + 100.
  EXPECT_EQ(s.deliveries_of(a).size(), 2u);
  EXPECT_EQ(s.deliveries_of(b).size(), 2u);
  s.advance(200);  // kNoon + 300: a's first delivery is exactly one cooldown old
  // Exactly 300 s after a's first delivery the cooldown is over, so the boundary is inclusive.
  ASSERT_TRUE(s.emit("7", "4"));
  EXPECT_EQ(s.deliveries_of(a).size(), 3u);
  EXPECT_EQ(s.deliveries_of(b).size(), 2u);  // b's came 200 s ago
  // Every event is stored, even when no destination takes it.
  EXPECT_EQ(s.count("vantrel_notices"), 4);
  // Any state counts: a finished delivery holds back as well.
  s.exec("UPDATE vantrel_alert_deliveries SET state='permanent_failure'");
  s.advance(1);
  // At kNoon + 301, b's listing-8 delivery is 201 s old, still within 300, so the failed row holds
  // it back.
  ASSERT_TRUE(s.emit("8", "5"));
  EXPECT_EQ(s.deliveries_of(b).size(), 2u);
}

TEST(AlertIntake, QuietHoursSetTheDueTimeOfOrdinaryDeliveriesOnly) {
  const std::int64_t late = kNoon + 11 * 3600 + 15 * 60 + 30;  // 23:15:30 UTC
  Store s(late);
  // Quiet hours run from 22:00 to 07:00 UTC, so the event at 23:15:30 falls inside them.
  const std::string id = s.ready("discord", "rental_started", Value(quiet("UTC", "22:00", "07:00", true)));
  ASSERT_TRUE(s.emit("7", "a"));
  EXPECT_EQ(s.delivery(s.deliveries_of(id)[0], "due_at"), std::to_string(kNoon + 19 * 3600));  // 07:00 next day
  // Expiry counts six hours from the event time, not from the deferred due time, so here it comes
  // before due_at.
  EXPECT_EQ(s.delivery(s.deliveries_of(id)[0], "expires_at"), std::to_string(late + 21600));
}

TEST(AlertIntake, TestGoesOnlyToTheChosenDestinationAtOnce) {
  const std::int64_t late = kNoon + 11 * 3600;  // 23:00 UTC, inside quiet hours
  Store s(late);
  // This destination's quiet hours cover 23:00, yet a test still goes out at once.
  const std::string chosen = s.ready("push", "rental_started", Value(quiet("UTC", "22:00", "07:00", true)));
  const std::string other = s.ready("email");
  s.advance(5);
  const std::string event_id = s.queue.test(kScope, chosen);
  // Test event ids are 64 characters long.
  EXPECT_EQ(event_id.size(), 64u);
  const auto rows = s.deliveries_of(chosen);
  ASSERT_EQ(rows.size(), 1u);
  // due_at is the moment of the call, late + 5, and ignores quiet hours.
  EXPECT_EQ(s.delivery(rows[0], "due_at"), std::to_string(late + 5));
  // rule_revision 0 and is_test 1 mark a delivery that no rule produced.
  EXPECT_EQ(s.delivery(rows[0], "rule_revision"), "0");
  EXPECT_EQ(s.delivery(rows[0], "is_test"), "1");
  EXPECT_TRUE(s.deliveries_of(other).empty());
  // The test notice has code test_notification and an empty rig_id.
  EXPECT_EQ(s.text("SELECT code || '/' || rig_id FROM vantrel_notices"), "test_notification/");
  // Every test is a new event.
  EXPECT_NE(s.queue.test(kScope, chosen), event_id);

  // No canary and no rule needed.
  const std::string bare = s.queue.add_destination(kScope, "push", "bare", "c", true).at("id").as_string();
  // bare is confirmed but has no canary.
  EXPECT_EQ(outcome_of([&] { s.queue.test(kScope, bare); }), "<accepted>");
}

TEST(AlertIntake, RefusedTestsStoreNothing) {
  Store s;
  const std::string ok = s.ready("push");
  // Unconfirmed, revoked and foreign-scope destinations, each a different reason to refuse a test.
  const std::string unconfirmed = s.queue.add_destination(kScope, "push", "u", "c").at("id").as_string();
  const std::string revoked = s.queue.add_destination(kScope, "email", "r", "c", true).at("id").as_string();
  s.queue.revoke(kScope, revoked);
  const std::string foreign = s.queue.add_destination("elsewhere", "push", "f", "c", true).at("id").as_string();
  for (int i = 0; i < 3; ++i) {
    s.advance(20);  // keeps under five events a minute
    // Three tests, at kNoon + 20, 40 and 60, use up ok's allowance for the hour.
    s.queue.test(kScope, ok);
  }
  // Snapshot of the clock row, notices and deliveries; a refused test must change none of them.
  const std::int64_t clock = s.clock_row();
  const std::int64_t events = s.count("vantrel_notices");
  const std::int64_t deliveries = s.count("vantrel_alert_deliveries");
  struct Case {
    std::string id;
    const char* result;
  };
  const Case cases[] = {{revoked, "alert_destination_not_found"},
                        {foreign, "alert_destination_not_found"},
                        {"feedfacefeedfacefeedfacefeedface", "alert_destination_not_found"},
                        {unconfirmed, "alert_destination_confirmation_required"},
                        {ok, "alert_test_rate_limited"}};
  // At kNoon + 80 all five refusals run.
  s.advance(20);
  for (const Case& k : cases) EXPECT_EQ(outcome_of([&] { s.queue.test(kScope, k.id); }), k.result) << k.id;
  EXPECT_EQ(s.count("vantrel_notices"), events);
  EXPECT_EQ(s.count("vantrel_alert_deliveries"), deliveries);
  // A refusal does not move even the stored clock row.
  EXPECT_EQ(s.clock_row(), clock);
  // An hour after the first test, the destination may be tested again.
  s.at(kNoon + 20 + 3600);
  // At kNoon + 3620 the first test is exactly an hour old and no longer counts.
  EXPECT_EQ(outcome_of([&] { s.queue.test(kScope, ok); }), "<accepted>");
}

TEST(AlertIntake, VerificationIntakeReachesAnUnconfirmedDestination) {
  Store s;
  const std::string id = s.queue.add_destination(kScope, "push", "u", "c").at("id").as_string();
  // transaction runs the lambda on one connection, and now() reads the queue's time through that
  // same connection.
  s.queue.transaction([&](sq::Connection& c) {
    const std::int64_t now = s.queue.now(c, kScope);
    const Value e(notice_terms::event("test_notification", "", Value("v"), now));
    // The destination id and true aim the event at that one destination, which reaches it even
    // though it is unconfirmed.
    EXPECT_TRUE(s.queue.emit(c, kScope, e, now, id, true));
  });
  const auto rows = s.deliveries_of(id);
  ASSERT_EQ(rows.size(), 1u);
  // is_test 2 marks this kind of delivery, apart from 1 for an ordinary test.
  EXPECT_EQ(s.delivery(rows[0], "is_test"), "2");
  const auto job = s.queue.lease();  // confirmation is not asked of it at lease either
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("id"), Value(rows[0]));
}

TEST(AlertIntake, EmitInsideTheCallersTransactionIsUndoneWithIt) {
  Store s;
  const std::string id = s.ready("push");
  // The caller throws after emit has written, so everything must roll back.
  EXPECT_THROW(s.queue.transaction([&](sq::Connection& c) {
    const std::int64_t now = s.queue.now(c, kScope);
    // A marker row from the caller itself, so the rollback of the caller's own work is checked
    // too.
    c.exec("INSERT INTO vantrel_alert_incidents VALUES ('local','marker','rental_started','1',0,0)");
    EXPECT_TRUE(s.queue.emit(c, kScope, s.event("rental_started", "7", Value("a")), now));
    throw std::runtime_error("a later step of the caller failed");
  }),
               std::exception);
  // Neither the notice, nor the incident marker, nor the delivery survived.
  EXPECT_EQ(s.count("vantrel_notices"), 0);
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 0);
  EXPECT_TRUE(s.deliveries_of(id).empty());
}

TEST(AlertIntake, ObserveRemembersStateAndEmitsOnChanges) {
  Store s;
  const std::string id = s.ready("push", "miner_offline");
  s.queue.configure_rule(kScope, Value("miner_recovered"), Value("push"), Value(true));
  // Listing 7, emit when the state becomes true, and emit miner_recovered when it leaves that
  // state.
  const notice_backlog::ObserveOptions offline{"7", Value(true), std::string("miner_recovered")};
  // Reads one column expression from miner-a's incident row.
  const auto incident = [&](const std::string& column) {
    return s.text("SELECT " + column + " FROM vantrel_alert_incidents WHERE subject='miner-a'");
  };

  EXPECT_FALSE(s.queue.observe(kScope, "miner-a", "miner_offline", Value(false), offline));  // silent baseline
  // Baseline row: sequence 0, the state as JSON text, and time kNoon.
  EXPECT_EQ(incident("sequence || '/' || state_json || '/' || updated_at"), "0/false/" + std::to_string(kNoon));
  s.advance(5);
  EXPECT_FALSE(s.queue.observe(kScope, "miner-a", "miner_offline", Value(false), offline));
  EXPECT_EQ(incident("updated_at"), std::to_string(kNoon));  // unchanged row
  EXPECT_EQ(s.clock_row(), kNoon + 5);                       // only the clock moved

  s.advance(5);
  // The change to true matches emit_on, so an event goes out and sequence rises to 1.
  EXPECT_TRUE(s.queue.observe(kScope, "miner-a", "miner_offline", Value(true), offline));
  EXPECT_EQ(incident("sequence || '/' || state_json"), "1/true");
  // The event's payload is the subject followed by the new sequence.
  const Value expected(notice_terms::event("miner_offline", "7", Value(Array{Value("miner-a"), Value(1)}), s.now()));
  EXPECT_EQ(s.text("SELECT body_json FROM vantrel_notices"), notice_terms::canonical(expected));

  s.advance(70);
  // Leaving the emit_on state with a recovery code set emits that code instead; sequence reaches
  // 2.
  EXPECT_TRUE(s.queue.observe(kScope, "miner-a", "miner_offline", Value(false), offline));
  EXPECT_EQ(s.text("SELECT code FROM vantrel_notices ORDER BY occurred_at DESC"), "miner_recovered");
  EXPECT_EQ(incident("code || '/' || sequence"), "miner_offline/2");  // the key keeps the observed code
  // Both codes have push rules, so the destination got the offline delivery and the recovered one.
  EXPECT_EQ(s.deliveries_of(id).size(), 2u);

  // emit_on without a recovery code: a change away is recorded only.
  const notice_backlog::ObserveOptions hot{"7", Value(true), std::nullopt};
  s.queue.observe(kScope, "miner-b", "miner_temperature", Value(false), hot);
  s.advance(70);
  // Entering the emit_on state emits an event.
  EXPECT_TRUE(s.queue.observe(kScope, "miner-b", "miner_temperature", Value(true), hot));
  s.advance(70);
  // Leaving it without a recovery code raises the sequence but emits nothing, so observe returns
  // false.
  EXPECT_FALSE(s.queue.observe(kScope, "miner-b", "miner_temperature", Value(false), hot));
  s.advance(70);
  EXPECT_TRUE(s.queue.observe(kScope, "miner-b", "miner_temperature", Value(true), hot));
  // Three changes after the baseline, two of which emitted.
  EXPECT_EQ(s.number("SELECT sequence FROM vantrel_alert_incidents WHERE subject='miner-b'"), 3);
  EXPECT_EQ(s.count("vantrel_notices", "code='miner_temperature'"), 2);

  // Without emit_on every change emits the code.
  s.queue.observe(kScope, "miner-c", "miner_rejects", Value(1), listing_7());
  s.advance(70);
  // listing_7 sets no emit_on, so the change from 1 to 2 emits miner_rejects.
  EXPECT_TRUE(s.queue.observe(kScope, "miner-c", "miner_rejects", Value(2), listing_7()));
}

TEST(AlertIntake, ObserveForgetsAChangeWhoseEventIsRefused) {
  Store s;
  // A first observation only records a baseline and emits nothing, so it uses none of the minute's
  // five events.
  s.queue.observe(kScope, "miner-a", "miner_offline", Value(false), listing_7());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.emit("9", std::to_string(i)));  // the minute is full
  // The emit inside observe is refused, and its error reaches the caller.
  EXPECT_EQ(outcome_of([&] { s.queue.observe(kScope, "miner-a", "miner_offline", Value(true), listing_7()); }),
            "alert_event_rate_limited");
  // The incident row is still at the baseline, so the same change will be seen again next time.
  EXPECT_EQ(s.text("SELECT state_json || '/' || sequence FROM vantrel_alert_incidents"), "false/0");
  s.advance(61);
  // 61 s later the five events are out of the minute window, and the same change now emits.
  EXPECT_TRUE(s.queue.observe(kScope, "miner-a", "miner_offline", Value(true), listing_7()));
}

}  // namespace
