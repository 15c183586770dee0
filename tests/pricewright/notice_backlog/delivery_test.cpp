// The delivery worker protocol, quiet rules that can no longer be evaluated, and
// two processes leasing from one file.
#include "pricewright/notice_backlog.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pricewright/notice_backlog/test_shared.hpp"
#include "support/process.hpp"

namespace {

using namespace backlog_test;

// ======================================================================================
// Delivery protocol
// ======================================================================================

TEST(AlertDelivery, LeaseHandsOutTheJobAndRecordsTheReservation) {
  // The destination id from ready is what deliveries_of and the job's destination member refer
  // back to. A lease with nothing queued yields no job.
  Store s;
  const std::string id = s.ready("discord");
  EXPECT_FALSE(s.queue.lease());
  ASSERT_TRUE(s.emit("7", "a"));
  // Leasing at kNoon+2 gives the times checked below: lease_until is kNoon+32, and the reservation
  // row and clock row are stamped kNoon+2.
  s.advance(2);
  const auto job = s.queue.lease();
  ASSERT_TRUE(job);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the expected list also fixes the member order of a
  // job.
  for (const auto& [k, v] : *job) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "scope", "event_id", "destination_id", "destination_generation",
                                            "rule_revision", "is_test", "state", "attempts", "due_at", "expires_at",
                                            "lease_until", "lease_token", "last_code", "created_at", "destination",
                                            "event", "notification"}));
  EXPECT_EQ(job->at("state"), Value("pending"));  // as read before the lease
  EXPECT_EQ(job->at("lease_until"), Value(0));
  // The job shows the pre-lease state and lease_until, yet its attempt count is already the
  // incremented one.
  EXPECT_EQ(job->at("attempts"), Value(1));
  // The token is 48 lowercase hex characters.
  const std::string token = job->at("lease_token").as_string();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(job->at("destination").as_object().at("cipher"), Value("sealed-secret"));
  EXPECT_EQ(job->at("destination").as_object().at("id"), Value(id));
  // The event must round-trip to the stored notice body, and notification is the message rendered
  // from that same event.
  EXPECT_EQ(notice_terms::canonical(job->at("event")), s.text("SELECT body_json FROM vantrel_notices"));
  EXPECT_EQ(job->at("notification"), Value(notice_terms::message(job->at("event"))));

  const std::string d = job->at("id").as_string();
  // The stored row differs from the job: it is leased, with lease_until 30 s after the lease time.
  EXPECT_EQ(s.delivery(d, "state || '/' || attempts || '/' || lease_until || '/' || lease_token"),
            "leased/1/" + std::to_string(kNoon + 32) + "/" + token);
  // Each lease writes one dispatch_reserved attempt row, with provider status and retry_after 0.
  EXPECT_EQ(s.text("SELECT delivery_id || '/' || attempt || '/' || outcome || '/' || provider_status || '/' || "
                   "retry_after || '/' || created_at FROM vantrel_alert_attempts"),
            d + "/1/dispatch_reserved/0/0/" + std::to_string(kNoon + 2));
  EXPECT_EQ(s.clock_row(), kNoon + 2);
  // Committed before returning: another writer gets the file at once.
  auto other = s.raw();
  other.exec("BEGIN IMMEDIATE");
  other.exec("ROLLBACK");
  EXPECT_FALSE(s.queue.lease());  // leased rows are not handed out twice
}

// A lapsed lease is swept to unknown only by a later lease call. Pending rows expire by expires_at
// alone.
TEST(AlertDelivery, LapsedLeasesBecomeUnknownAndPendingRowsExpire) {
  Store s;
  const std::string id = s.ready("discord");
  ASSERT_TRUE(s.emit("1", "a"));
  const auto first = s.queue.lease();
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.emit("2", "b"));  // stays pending
  // deliveries_of lists the destination's deliveries in creation order, so index 1 is event 2's
  // row.
  const std::string pending = s.deliveries_of(id)[1];

  s.advance(29);
  EXPECT_TRUE(s.queue.still_authorized(*first));
  s.advance(1);                                   // lease_until reached, but no lease call yet
  EXPECT_TRUE(s.queue.still_authorized(*first));  // it does not look at lease_until

  // A finish after lease_until but before any sweep still counts.
  Store t;
  t.ready("discord");
  ASSERT_TRUE(t.emit("1", "a"));
  const auto late = t.queue.lease();
  t.advance(45);
  EXPECT_TRUE(t.queue.finish(*late, "accepted"));
  EXPECT_EQ(t.delivery(late->at("id").as_string(), "state"), "provider_accepted");

  // The next lease sweeps the lapsed one and leases the pending one.
  const auto second = s.queue.lease();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("id"), Value(pending));
  const std::string d = first->at("id").as_string();
  EXPECT_EQ(s.delivery(d, "state || '/' || last_code || '/' || lease_token"), "unknown/worker_interrupted/");
  EXPECT_FALSE(s.queue.still_authorized(*first));
  const std::int64_t attempts_rows = s.count("vantrel_alert_attempts");
  // The swept job's token no longer matches, so finish is refused and writes no attempt row.
  EXPECT_FALSE(s.queue.finish(*first, "accepted"));
  EXPECT_EQ(s.count("vantrel_alert_attempts"), attempts_rows);
  EXPECT_EQ(s.delivery(d, "state"), "unknown");

  // Expiry: pending rows at or past expires_at, whatever they wait for; leased rows never.
  Store e;
  const std::string dest = e.ready("discord");
  ASSERT_TRUE(e.emit("1", "a"));
  const auto held = e.queue.lease();
  ASSERT_TRUE(held);
  ASSERT_TRUE(e.emit("2", "b"));
  ASSERT_TRUE(e.emit("3", "c"));
  const auto rows = e.deliveries_of(dest);
  // Event 3's row is pushed far into the future with a quota code, to show that expiry ignores
  // due_at and last_code.
  e.exec("UPDATE vantrel_alert_deliveries SET due_at=" + std::to_string(kNoon + 99999) +
         ",last_code='daily_quota' "
         "WHERE id='" +
         rows[2] + "'");
  // Extending the held lease keeps the sweep from turning it to unknown, isolating the rule that
  // leased rows do not expire.
  e.exec("UPDATE vantrel_alert_deliveries SET lease_until=" + std::to_string(kNoon + 99999) + " WHERE state='leased'");
  // Six hours after intake both pending rows are expired. The one due now and the one due much
  // later both count, giving the count of 2.
  e.at(kNoon + 21600);
  EXPECT_FALSE(e.queue.lease());
  EXPECT_EQ(e.count("vantrel_alert_deliveries", "state='expired' AND last_code='event_expired'"), 2);
  EXPECT_EQ(e.delivery(held->at("id").as_string(), "state"), "leased");
}

// Quiet 22:00 to 23:00 UTC is a plain window. kNoon is 12:00 UTC, so before is 21:59.
TEST(AlertDelivery, QuietHoursAtLeasePostponeOrdinaryDeliveriesNotTests) {
  const std::int64_t before = kNoon + 10 * 3600 - 60;  // 21:59:00 UTC
  Store s(before);
  const std::string id = s.ready("discord", "rental_started", Value(quiet("UTC", "22:00", "23:00", true)));
  ASSERT_TRUE(s.emit("7", "a"));
  const std::string d = s.deliveries_of(id)[0];
  // Emitted one minute before quiet starts, so intake sets no delay.
  ASSERT_EQ(s.delivery(d, "due_at"), std::to_string(before));
  s.advance(90);  // 22:00:30
  // A test delivery queued at 22:00:30, inside the quiet window.
  s.queue.test(kScope, id);
  const auto job = s.queue.lease();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("is_test"), Value(1));  // the test goes out at once
  // Quiet hours are checked again at lease time. The ordinary row stays pending with due_at moved
  // to 23:00 and no last_code, while the test row is leased.
  EXPECT_EQ(s.delivery(d, "state || '/' || due_at || '/' || last_code"),
            "pending/" + std::to_string(kNoon + 11 * 3600) + "/");
  EXPECT_FALSE(s.queue.lease());
  // At 23:00 exactly the postponed row is due and leases.
  s.at(kNoon + 11 * 3600);
  const auto after = s.queue.lease();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("id"), Value(d));
}

// Reservations count only if younger than 86400 s. With 30 of them the new lease is refused: the
// row stays pending, due_at moves 3600 s ahead and last_code becomes daily_quota. A reservation
// exactly 86400 s old no longer counts, but one 86399 s old still does.
TEST(AlertDelivery, DailyQuotaCountsReservationsOfTheLastDay) {
  struct Case {
    const char* name;
    int reservations;
    std::int64_t age;  // of the reservations
    bool leased;
  };
  const Case cases[] = {{"29 in the last day", 29, 100, true},
                        {"30 in the last day", 30, 100, false},
                        {"30, exactly a day old", 30, 86400, true},
                        {"30, a second under a day", 30, 86399, false}};
  for (const Case& k : cases) {
    Store s;
    const std::string id = s.ready("discord");
    // Earlier dispatches of a test delivery to the same destination count.
    s.queue.test(kScope, id);
    const std::string earlier = s.deliveries_of(id)[0];
    // Marking the test delivery unknown keeps it from being leased itself, while its reservation
    // rows still count against the destination.
    s.exec("UPDATE vantrel_alert_deliveries SET state='unknown' WHERE id='" + earlier + "'");
    for (int i = 0; i < k.reservations; ++i)
      s.exec("INSERT INTO vantrel_alert_attempts VALUES ('r" + std::to_string(i) + "','" + earlier + "'," +
             std::to_string(i + 1) + ",'dispatch_reserved',0,0," + std::to_string(kNoon - k.age) + ")");
    ASSERT_TRUE(s.emit("7", "a"));
    const auto job = s.queue.lease();
    EXPECT_EQ(job.has_value(), k.leased) << k.name;
    if (!k.leased) {
      const std::string d = s.deliveries_of(id)[1];
      EXPECT_EQ(s.delivery(d, "state || '/' || due_at || '/' || last_code"),
                "pending/" + std::to_string(kNoon + 3600) + "/daily_quota")
          << k.name;
    }
  }
}

// At lease time an ordinary delivery needs its destination present, with the same generation,
// consent, confirmation and canary, and its rule present, enabled and at the same revision. A test
// delivery is checked only for generation, consent and confirmation. Failing rows become revoked
// with code consent_changed.
TEST(AlertDelivery, RevalidationAtLeaseRevokesDeliveriesThatNoLongerMatch) {
  struct Case {
    const char* name;
    const char* spoil;  // SQL run after intake
    bool test;          // a test delivery instead of an ordinary one
    bool revoked;
  };
  const Case cases[] = {
      {"unchanged", "SELECT 1", false, false},
      {"destination missing", "DELETE FROM vantrel_alert_destinations", false, true},
      {"other generation", "UPDATE vantrel_alert_destinations SET generation=2", false, true},
      {"no consent", "UPDATE vantrel_alert_destinations SET consent=0", false, true},
      {"unconfirmed", "UPDATE vantrel_alert_destinations SET confirmed=0", false, true},
      {"no canary", "UPDATE vantrel_alert_destinations SET canary=0", false, true},
      {"rule missing", "DELETE FROM vantrel_alert_rules", false, true},
      {"rule disabled", "UPDATE vantrel_alert_rules SET enabled=0", false, true},
      {"other revision", "UPDATE vantrel_alert_rules SET revision=5", false, true},
      {"test: no canary, no rule", "UPDATE vantrel_alert_destinations SET canary=0; DELETE FROM vantrel_alert_rules",
       true, false},
      {"test: unconfirmed", "UPDATE vantrel_alert_destinations SET confirmed=0", true, true},
      {"test: other generation", "UPDATE vantrel_alert_destinations SET generation=2", true, true},
      {"test: no consent", "UPDATE vantrel_alert_destinations SET consent=0", true, true},
  };
  for (const Case& k : cases) {
    Store s;
    const std::string id = s.ready("push");
    if (k.test)
      s.queue.test(kScope, id);
    else
      ASSERT_TRUE(s.emit("7", "a"));
    // Spoiled after intake, so the delivery row exists and only the lease-time check can reject
    // it.
    s.exec(k.spoil);
    const std::string d = s.deliveries_of(id)[0];
    const auto job = s.queue.lease();
    EXPECT_EQ(!job.has_value(), k.revoked) << k.name;
    if (k.revoked) {
      EXPECT_EQ(s.delivery(d, "state || '/' || last_code"), "revoked/consent_changed") << k.name;
    }
  }
}

// Each outcome maps to a state. last_code is set to the outcome, the token is cleared, and due_at
// becomes finish time plus 60 s for every outcome.
TEST(AlertDelivery, FinishMapsOutcomesToStates) {
  struct Case {
    const char* outcome;
    const char* state;
  };
  const Case cases[] = {{"accepted", "provider_accepted"},
                        {"submitted", "managed_queued"},
                        {"unknown", "unknown"},
                        {"permanent", "permanent_failure"},
                        {"transient", "pending"}};
  for (const Case& k : cases) {
    Store s;
    s.ready("push");
    ASSERT_TRUE(s.emit("7", "a"));
    const auto job = s.queue.lease();
    ASSERT_TRUE(job);
    s.advance(3);
    // The arguments after the outcome are the provider status, 202, and retry_after, 0. Both are
    // copied into the attempt row.
    ASSERT_TRUE(s.queue.finish(*job, k.outcome, 202, 0));
    const std::string d = job->at("id").as_string();
    EXPECT_EQ(s.delivery(d, "state || '/' || last_code || '/' || lease_token || '/' || due_at"),
              std::string(k.state) + "/" + k.outcome + "//" + std::to_string(kNoon + 3 + 60))
        << k.outcome;
    EXPECT_EQ(s.text("SELECT attempt || '/' || outcome || '/' || provider_status || '/' || retry_after || '/' || "
                     "created_at FROM vantrel_alert_attempts WHERE outcome<>'dispatch_reserved'"),
              std::string("1/") + k.outcome + "/202/0/" + std::to_string(kNoon + 3))
        << k.outcome;
    // The token was cleared by the first finish, so a second one is refused.
    EXPECT_FALSE(s.queue.finish(*job, k.outcome));  // finished already
  }

  Store s;
  s.ready("push");
  ASSERT_TRUE(s.emit("7", "a"));
  const auto job = s.queue.lease();
  const std::int64_t rows = s.count("vantrel_alert_attempts");
  // An unknown outcome raises alert_delivery_outcome_invalid before writing anything. The row
  // stays leased and no attempt row is added.
  EXPECT_EQ(outcome_of([&] { s.queue.finish(*job, "delivered"); }), "alert_delivery_outcome_invalid");
  EXPECT_EQ(s.count("vantrel_alert_attempts"), rows);
  EXPECT_EQ(s.delivery(job->at("id").as_string(), "state"), "leased");
  Object forged = *job;
  // Same id with a different token: authorization is bound to the token, not just the id.
  forged.set("lease_token", Value(std::string(48, '0')));
  EXPECT_FALSE(s.queue.still_authorized(forged));
  EXPECT_FALSE(s.queue.finish(forged, "accepted"));
  // An empty job object is refused rather than raising.
  EXPECT_FALSE(s.queue.finish(Object{}, "accepted"));
  EXPECT_EQ(s.delivery(job->at("id").as_string(), "state"), "leased");
}

// Without a usable hint the delays are 60 s, then 120 s. A positive hint replaces both, capped at
// 3600 s. A negative hint counts as none. The third transient dispatch ends in permanent_failure.
TEST(AlertDelivery, TransientRetriesBackOffAndEndAfterTheThirdDispatch) {
  struct Case {
    const char* name;
    std::int64_t retry_after;
    std::vector<std::int64_t> delays;  // after dispatch 1 and 2
  };
  const Case cases[] = {{"no hint", 0, {60, 120}},
                        {"hint 300", 300, {300, 300}},
                        {"hint above the cap", 5000, {3600, 3600}},
                        {"negative hint", -5, {60, 120}}};
  for (const Case& k : cases) {
    Store s;
    s.ready("push");
    ASSERT_TRUE(s.emit("7", "a"));
    for (int dispatch = 1; dispatch <= 3; ++dispatch) {
      const auto job = s.queue.lease();
      ASSERT_TRUE(job) << k.name << " " << dispatch;
      EXPECT_EQ(job->at("attempts"), Value(dispatch));
      // Status 503 together with the case's retry_after hint.
      ASSERT_TRUE(s.queue.finish(*job, "transient", 503, k.retry_after));
      const std::string d = job->at("id").as_string();
      if (dispatch == 3) {
        EXPECT_EQ(s.delivery(d, "state || '/' || last_code"), "permanent_failure/transient") << k.name;
        break;
      }
      const std::int64_t delay = k.delays[static_cast<std::size_t>(dispatch - 1)];
      EXPECT_EQ(s.delivery(d, "state || '/' || due_at"), "pending/" + std::to_string(s.now() + delay)) << k.name;
      // The newest transient attempt row stores the hint clamped to 0 to 3600, so -5 is stored as
      // 0 and 5000 as 3600.
      EXPECT_EQ(s.number("SELECT retry_after FROM vantrel_alert_attempts WHERE outcome='transient' ORDER BY "
                         "created_at DESC, attempt DESC"),
                std::clamp<std::int64_t>(k.retry_after, 0, 3600));
      // One second before due, lease still finds nothing; the next second it does.
      s.advance(delay - 1);
      EXPECT_FALSE(s.queue.lease()) << k.name;
      s.advance(1);
    }
  }
}

// still_authorized fails after a revoke, a rule save, or a generation or consent change. After a
// revoke or rule save, finish records nothing. After a generation or consent change, finish still
// records the accepted attempt but sets the state to revoked. Confirmation, canary and rule
// enablement are not checked at this stage.
TEST(AlertDelivery, AuthorizationFollowsTheDestinationAndTheLease) {
  struct Case {
    const char* name;
    std::function<void(Store&, const std::string&)> change;
    bool authorized;
    const char* finished;  // state after finish "accepted"
  };
  const Case cases[] = {
      {"unchanged", [](Store&, const std::string&) {}, true, "provider_accepted"},
      {"revoked", [](Store& s, const std::string& id) { s.queue.revoke(kScope, id); }, false, ""},
      {"rule saved again",
       [](Store& s, const std::string&) {
         s.queue.configure_rule(kScope, Value("rental_started"), Value("push"), Value(true));
       },
       false, ""},
      {"other generation, still leased",
       [](Store& s, const std::string&) { s.exec("UPDATE vantrel_alert_destinations SET generation=9"); }, false,
       "revoked"},
      {"consent dropped, still leased",
       [](Store& s, const std::string&) { s.exec("UPDATE vantrel_alert_destinations SET consent=0"); }, false,
       "revoked"},
      {"unconfirmed, no canary, rule off: not looked at",
       [](Store& s, const std::string&) {
         s.exec(
             "UPDATE vantrel_alert_destinations SET confirmed=0, canary=0; UPDATE vantrel_alert_rules SET enabled=0");
       },
       true, "provider_accepted"},
  };
  for (const Case& k : cases) {
    Store s;
    const std::string id = s.ready("push");
    ASSERT_TRUE(s.emit("7", "a"));
    const auto job = s.queue.lease();
    ASSERT_TRUE(job);
    k.change(s, id);
    EXPECT_EQ(s.queue.still_authorized(*job), k.authorized) << k.name;
    const bool recorded = s.queue.finish(*job, "accepted", 204);
    // Cases with an empty finished state expect finish to return false.
    EXPECT_EQ(recorded, std::string(k.finished) != "") << k.name;
    if (recorded) {
      EXPECT_EQ(s.delivery(job->at("id").as_string(), "state || '/' || last_code"),
                std::string(k.finished) + "/accepted")
          << k.name;
      EXPECT_EQ(s.count("vantrel_alert_attempts", "outcome='accepted'"), 1) << k.name;
    } else {
      // Only the lease's reservation row exists, so a refused finish wrote no outcome.
      EXPECT_EQ(s.count("vantrel_alert_attempts", "outcome<>'dispatch_reserved'"), 0) << k.name;
    }
  }
}

// Advancing 30 s lapses the "there" lease. A lease scoped to "here" finds nothing of its own but
// still sweeps that lease to unknown.
TEST(AlertDelivery, AScopedLeaseTakesOnlyItsScopeButSweepsEveryScope) {
  Store s;
  const std::string here = s.ready("push", "rental_started", Value(), 60, "here");
  const std::string there = s.ready("push", "rental_started", Value(), 60, "there");
  ASSERT_TRUE(s.emit("7", "a", "there"));
  const auto lapsed = s.queue.lease("there");
  ASSERT_TRUE(lapsed);
  ASSERT_TRUE(s.emit("8", "b", "there"));
  s.advance(30);
  EXPECT_FALSE(s.queue.lease("here"));
  EXPECT_EQ(s.delivery(lapsed->at("id").as_string(), "state"), "unknown");
  ASSERT_TRUE(s.emit("7", "c", "here"));
  const auto job = s.queue.lease("here");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("destination_id"), Value(here));
  // An unscoped lease takes the remaining "there" delivery, event 8's.
  const auto any = s.queue.lease();
  ASSERT_TRUE(any);
  EXPECT_EQ(any->at("destination_id"), Value(there));
}

// Event 2's row was created a second later, but its due_at is moved 10 s earlier, so it is leased
// first.
TEST(AlertDelivery, LeaseTakesTheEarliestDueFirst) {
  Store s;
  const std::string id = s.ready("push");
  ASSERT_TRUE(s.emit("1", "a"));
  s.advance(1);
  ASSERT_TRUE(s.emit("2", "b"));
  const auto rows = s.deliveries_of(id);
  s.exec("UPDATE vantrel_alert_deliveries SET due_at=due_at-10 WHERE id='" + rows[1] + "'");
  for (const std::string& expected : {rows[1], rows[0]}) {
    const auto leased = s.queue.lease();
    ASSERT_TRUE(leased.has_value());
    EXPECT_EQ(leased->at("id"), Value(expected));
  }
}

// The stored scope clock is set 100 s ahead. At +40 the wall time is behind it, so lease raises
// alert_clock_rollback. The sweep that would have made the lapsed lease unknown is undone with it.
TEST(AlertDelivery, LeaseRefusesAClockSetBackAndUndoesItsSweeps) {
  Store s;
  s.ready("push");
  ASSERT_TRUE(s.emit("1", "a"));
  const auto leased = s.queue.lease();
  ASSERT_TRUE(s.emit("2", "b"));
  s.exec("UPDATE vantrel_alert_clock SET last_clock=last_clock+100");
  s.advance(40);  // the lease lapsed, but the scope clock is ahead
  EXPECT_EQ(outcome_of([&] { (void)s.queue.lease(); }), "alert_clock_rollback");
  EXPECT_EQ(s.delivery(leased->at("id").as_string(), "state"), "leased");
}

// ======================================================================================
// Quiet rules that can no longer be evaluated
// ======================================================================================

TEST(AlertUnevaluableQuiet, ARuleWhoseZoneIsGoneDelaysNothingAndStallsNoOne) {
  // The third rule's quiet window, 08:00 to 09:00 UTC, is not active at noon.
  Store s;
  const std::string lost = s.ready("discord");
  const std::string other = s.ready("email", "rental_started", Value(quiet("UTC", "08:00", "09:00", true)));
  const std::string push = s.ready("push");
  // Queued while the discord rule's zone still resolved ...
  ASSERT_TRUE(s.emit("7", "a"));
  // ... then the zone is gone (a database update, another machine).
  const std::string rule = R"({"enabled":true,"end":"23:00","start":"01:00","timezone":"Mars/Olympus_Mons"})";
  // A zone name that quiet_until cannot resolve, written straight into the stored rule.
  s.exec("UPDATE vantrel_alert_rules SET quiet_json='" + rule + "' WHERE channel='discord'");
  ASSERT_EQ(outcome_of([&] { notice_terms::quiet_until(s.now(), core::json::parse(rule)); }),
            "alert_timezone_unavailable");

  // Intake: the event is kept and every destination is due as without quiet hours.
  s.advance(1);
  bool stored = false;
  // outcome_of reports "<accepted>" when nothing is raised, so intake does not fail on the
  // unresolved zone.
  EXPECT_EQ(outcome_of([&] { stored = s.emit("8", "b"); }), "<accepted>");
  EXPECT_TRUE(stored);
  EXPECT_EQ(s.count("vantrel_notices"), 2);
  for (const auto& id : {lost, other, push}) {
    const auto rows = s.deliveries_of(id);
    ASSERT_EQ(rows.size(), 2u);
    // The event emitted at kNoon+1 is due at once for every destination, the unresolved one
    // included.
    EXPECT_EQ(s.delivery(rows[1], "due_at"), std::to_string(kNoon + 1));
  }

  // Lease: both discord deliveries (the earlier one evaluated again now) and
  // all the others go out.
  std::multiset<std::string> leased;
  // Six leases: two events for each of three destinations. The earlier row of the unresolved rule
  // is rechecked at lease time and not held back.
  for (int i = 0; i < 6; ++i) {
    std::optional<Object> job;
    ASSERT_EQ(outcome_of([&] { job = s.queue.lease(); }), "<accepted>");
    ASSERT_TRUE(job);
    leased.insert(job->at("destination_id").as_string());
    EXPECT_TRUE(s.queue.finish(*job, "accepted"));
  }
  EXPECT_EQ(leased, (std::multiset<std::string>{lost, lost, other, other, push, push}));
  // Once all six are finished, nothing remains.
  EXPECT_FALSE(s.queue.lease());
}

TEST(AlertUnevaluableQuiet, AQuietSpanTheClockChangeSwallowsDelaysNothingAndStallsNoOne) {
  // Quiet 03:00-02:00 in Berlin: the only open hour, 02:00-03:00, does not
  // exist on the night of 29 March 2026, so the 27-hour scan from Saturday
  // noon finds no open minute.
  const std::int64_t saturday = 1774699200;  // 2026-03-28 12:00:00 UTC, 13:00 CET
  // Intake and leases happen at this one instant until s.at moves the clock.
  Store s(saturday);
  const Object berlin = quiet("Europe/Berlin", "03:00", "02:00", true);
  ASSERT_EQ(outcome_of([&] { notice_terms::quiet_until(saturday, Value(berlin)); }), "alert_quiet_hours_unresolvable");
  const std::string swallowed = s.ready("discord", "rental_started", Value(berlin));
  // Quiet from 12:00 to 13:00 UTC, active at the Saturday instant, so that row is due an hour
  // later.
  const std::string held = s.ready("email", "rental_started", Value(quiet("UTC", "12:00", "13:00", true)));
  const std::string open = s.ready("push");

  ASSERT_EQ(outcome_of([&] { s.emit("7", "a"); }), "<accepted>");
  EXPECT_EQ(s.count("vantrel_notices"), 1);
  EXPECT_EQ(s.delivery(s.deliveries_of(swallowed)[0], "due_at"), std::to_string(saturday));
  EXPECT_EQ(s.delivery(s.deliveries_of(held)[0], "due_at"), std::to_string(saturday + 3600));  // its own quiet hour
  EXPECT_EQ(s.delivery(s.deliveries_of(open)[0], "due_at"), std::to_string(saturday));

  std::set<std::string> leased;
  // Leases and finishes until lease returns nothing. Only the unresolvable-quiet and open
  // destinations go out now.
  for (std::optional<Object> job; (job = s.queue.lease());) {
    leased.insert(job->at("destination_id").as_string());
    s.queue.finish(*job, "accepted");
  }
  EXPECT_EQ(leased, (std::set<std::string>{swallowed, open}));
  // At the end of the UTC quiet hour, the held destination's row leases.
  s.at(saturday + 3600);
  const auto last = s.queue.lease();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("destination_id"), Value(held));
}

// ======================================================================================
// Two processes, one file
// ======================================================================================

support::Process spawn_leaser(const fs::path& db, std::int64_t at, const fs::path& go, const fs::path& out) {
  // The child's standard output goes to the out file, which the test parses after it exits.
  support::Streams streams;
  streams.out_file = out;
  // The helper gets the database path, the lease time as seconds and the go file path.
  return support::Process::start(
      {std::string(PW_HELPER_DIR) + "/alert_lease_worker", db.string(), std::to_string(at), go.string()}, streams);
}

TEST(AlertProcesses, TwoProcessesLeasingOneFileNeverGetTheSameDelivery) {
  Store s;
  // 8 scopes x 4 events x 5 destinations = 160 deliveries, all due now.
  for (int scope = 0; scope < 8; ++scope) {
    const std::string name = "scope" + std::to_string(scope);
    for (const char* channel : {"push", "push", "push", "discord", "email"})
      s.ready(channel, "rental_started", Value(), 60, name);
    for (int e = 0; e < 4; ++e) ASSERT_TRUE(s.emit(std::to_string(e + 1), "x", name));
  }
  ASSERT_EQ(s.count("vantrel_alert_deliveries"), 160);

  // The go and output files sit next to the database file.
  const fs::path dir = s.path.parent_path();
  const fs::path go = dir / "go";
  std::vector<support::Process> children;
  // Both children are started before the go file is written.
  for (int i = 0; i < 2; ++i) children.push_back(spawn_leaser(s.path, s.now(), go, dir / ("out" + std::to_string(i))));
  std::ofstream(go) << "go";

  std::vector<std::string> all;
  for (support::Process& c : children) {
    // A non-zero exit fails the case, but the output is still parsed.
    EXPECT_EQ(c.wait(), 0);
    std::stringstream text;
    text << std::ifstream(c.out_file()).rdbuf();
    std::istringstream lines(text.str());
    std::string word, id;
    // Every output line must be the word leased followed by a delivery id.
    while (lines >> word >> id) {
      ASSERT_EQ(word, "leased") << text.str();
      all.push_back(id);
    }
  }
  // All 160 deliveries are leased, and no id appears twice after sorting.
  ASSERT_EQ(all.size(), 160u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Each delivery was finished as accepted on its first attempt, with exactly one reservation row
  // each.
  EXPECT_EQ(s.count("vantrel_alert_deliveries", "state='provider_accepted' AND attempts=1"), 160);
  EXPECT_EQ(s.count("vantrel_alert_attempts", "outcome='dispatch_reserved'"), 160);
}

}  // namespace
