// Destinations, rules and the queue view.
#include "pricewright/notice_backlog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pricewright/notice_backlog/test_shared.hpp"

namespace {

using namespace backlog_test;

// ======================================================================================
// Destinations, rules, view
// ======================================================================================

TEST(AlertDestinations, CapacityPerChannelCountsOnlyConsentingDestinations) {
  // Each Store starts empty with its clock at kNoon; kScope is the scope most calls use, and
  // "elsewhere" stands for a second scope.
  Store s;
  // The trailing true marks the destination confirmed (compare the last check of the next test).
  // Discord takes one consenting destination per scope, so the next add is refused.
  const Object first = s.queue.add_destination(kScope, "discord", "hook", "sealed", true);
  EXPECT_EQ(outcome_of([&] { s.queue.add_destination(kScope, "discord", "hook", "sealed"); }),
            "alert_destination_capacity");
  // Capacity is counted per scope: the same channel in "elsewhere" is accepted and starts at
  // generation 1.
  EXPECT_EQ(s.queue.add_destination("elsewhere", "discord", "hook", "sealed").at("generation"), Value(1));
  // Revoking drops consent to 0, which frees the discord slot. The replacement gets a new id
  // rather than the revoked row, and starts again at generation 1.
  s.queue.revoke(kScope, first.at("id").as_string());
  const Object second = s.queue.add_destination(kScope, "discord", "hook", "sealed");
  EXPECT_NE(second.at("id"), first.at("id"));
  EXPECT_EQ(second.at("generation"), Value(1));

  std::vector<std::string> push;
  // Push allows three consenting destinations per scope, so the fourth add below fails.
  for (int i = 0; i < 3; ++i) push.push_back(s.queue.add_destination(kScope, "push", "p", "c").at("id").as_string());
  EXPECT_EQ(outcome_of([&] { s.queue.add_destination(kScope, "push", "p", "c"); }), "alert_destination_capacity");
  // Revoking any one of the three, here the middle one, frees exactly one slot.
  s.queue.revoke(kScope, push[1]);
  EXPECT_EQ(outcome_of([&] { s.queue.add_destination(kScope, "push", "p", "c"); }), "<accepted>");
  // Email allows just one, so the second add is refused.
  s.queue.add_destination(kScope, "email", "e", "c");
  EXPECT_EQ(outcome_of([&] { s.queue.add_destination(kScope, "email", "e", "c"); }), "alert_destination_capacity");
}

TEST(AlertDestinations, AddValidatesBeforeOpeningAndStoresTheFullRecord) {
  struct Case {
    const char* channel;
    std::string mask;
    const char* cipher;
    const char* result;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // 100 code points, 200 bytes
  // The mask limit counts code points, not bytes: 100 two-byte points pass and 101 fail. Mask and
  // cipher must both be non-empty, channel names are matched case-sensitively, and the mask must
  // be valid UTF-8.
  const Case cases[] = {
      {"discord", hundred, "c", "<accepted>"},
      {"email", hundred + "x", "c", "alert_destination_invalid"},
      {"email", "", "c", "alert_destination_invalid"},
      {"email", "m", "", "alert_destination_invalid"},
      {"sms", "m", "c", "alert_destination_invalid"},
      {"Discord", "m", "c", "alert_destination_invalid"},
      {"email", "bad \xff utf-8", "c", "alert_destination_invalid"},
  };
  Store s;
  // Every case runs against the same store, so any row a refused case left behind would show up in
  // the count below.
  for (const Case& k : cases)
    EXPECT_EQ(outcome_of([&] { s.queue.add_destination(kScope, k.channel, k.mask, k.cipher); }), k.result)
        << k.channel << " " << k.mask;
  // Only the first case is stored; the six refused adds wrote no destination row.
  EXPECT_EQ(s.count("vantrel_alert_destinations"), 1);

  // This moves the clock to kNoon + 7, which both timestamps below must carry.
  s.advance(7);
  const Object d = s.queue.add_destination(kScope, "push", "phone", "sealed-x", true);
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so Object keeps insertion order and this pins the
  // record's field order.
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "scope", "channel", "generation", "consent", "confirmed", "canary",
                                            "mask", "cipher", "created_at", "updated_at"}));
  const std::string& id = d.at("id").as_string();
  // Ids are 32 lowercase hex characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d.at("scope"), Value(kScope));
  EXPECT_EQ(d.at("generation"), Value(1));
  EXPECT_EQ(d.at("consent"), Value(1));
  EXPECT_EQ(d.at("confirmed"), Value(1));
  // Confirming at add time does not raise the canary; only confirm with its flag does (see the
  // confirm test).
  EXPECT_EQ(d.at("canary"), Value(0));
  EXPECT_EQ(d.at("cipher"), Value("sealed-x"));
  EXPECT_EQ(d.at("created_at"), Value(static_cast<long long>(kNoon + 7)));
  EXPECT_EQ(d.at("updated_at"), d.at("created_at"));
  // Without the trailing flag a new destination starts unconfirmed.
  EXPECT_EQ(s.queue.add_destination(kScope, "push", "p", "c").at("confirmed"), Value(0));
}

TEST(AlertDestinations, RevokeEndsConsentAndQueuedDeliveriesOnly) {
  Store s;
  // Each of the three emits below makes one delivery for this ready destination.
  const std::string id = s.ready("discord");
  ASSERT_TRUE(s.emit("1", "a"));
  ASSERT_TRUE(s.emit("2", "b"));
  ASSERT_TRUE(s.emit("3", "c"));
  const auto ids = s.deliveries_of(id);
  ASSERT_EQ(ids.size(), 3u);
  auto job = s.queue.lease();  // first becomes leased
  ASSERT_TRUE(job);
  // Finishing with "accepted" moves the delivery to provider_accepted, a state that revoke leaves
  // alone.
  ASSERT_TRUE(s.queue.finish(*job, "accepted"));
  // A second delivery is now leased and in flight; the third stays queued.
  auto leased = s.queue.lease();
  ASSERT_TRUE(leased);
  const std::string leased_id = leased->at("id").as_string();

  s.advance(3);
  // Revoke at kNoon + 3. Leased and pending deliveries both turn revoked with last_code
  // destination_revoked, and their lease token is cleared.
  s.queue.revoke(kScope, id);
  EXPECT_EQ(s.delivery(job->at("id").as_string(), "state"), "provider_accepted");
  for (const auto& d : ids) {
    if (d == job->at("id").as_string()) continue;
    EXPECT_EQ(s.delivery(d, "state"), "revoked");
    EXPECT_EQ(s.delivery(d, "last_code"), "destination_revoked");
    EXPECT_EQ(s.delivery(d, "lease_token"), "");
  }
  EXPECT_EQ(s.delivery(leased_id, "attempts"), "1");  // attempts, due_at, lease_until stay
  // The lease taken at kNoon still ends at kNoon + 30, so revoke clears the token but keeps the
  // lease window.
  EXPECT_EQ(s.delivery(leased_id, "lease_until"), std::to_string(kNoon + 30));

  // The revoked row stays readable in its own scope, with every flag zeroed and the cipher
  // emptied; its generation went from 1 to 2.
  const Object revoked = s.queue.destination(kScope, id);
  EXPECT_EQ(revoked.at("consent"), Value(0));
  EXPECT_EQ(revoked.at("confirmed"), Value(0));
  EXPECT_EQ(revoked.at("canary"), Value(0));
  EXPECT_EQ(revoked.at("cipher"), Value(""));
  EXPECT_EQ(revoked.at("generation"), Value(2));
  EXPECT_EQ(revoked.at("updated_at"), Value(static_cast<long long>(kNoon + 3)));

  s.queue.revoke(kScope, id);  // again: generation rises once more
  EXPECT_EQ(s.queue.destination(kScope, id).at("generation"), Value(3));
  // An id that was never added is not found.
  EXPECT_EQ(outcome_of([&] { s.queue.revoke(kScope, "0123456789abcdef0123456789abcdef"); }),
            "alert_destination_not_found");
  // A real id asked for in another scope is not found either, both for revoke and for reading.
  EXPECT_EQ(outcome_of([&] { s.queue.revoke("elsewhere", id); }), "alert_destination_not_found");
  EXPECT_EQ(outcome_of([&] { s.queue.destination("elsewhere", id); }), "alert_destination_not_found");
  // Confirm refuses a revoked destination as if it did not exist.
  EXPECT_EQ(outcome_of([&] { s.queue.confirm(kScope, id); }), "alert_destination_not_found");
}

TEST(AlertDestinations, ConfirmRaisesFlagsAndNeverLowersTheCanary) {
  Store s;
  const std::string id = s.queue.add_destination(kScope, "push", "p", "c").at("id").as_string();
  s.advance(4);
  // Confirm without the flag sets confirmed and updated_at (kNoon + 4) but leaves canary at 0.
  s.queue.confirm(kScope, id);
  Object d = s.queue.destination(kScope, id);
  EXPECT_EQ(d.at("confirmed"), Value(1));
  EXPECT_EQ(d.at("canary"), Value(0));
  EXPECT_EQ(d.at("updated_at"), Value(static_cast<long long>(kNoon + 4)));
  // Passing true raises the canary. The false that follows does not take it back down, so canary
  // stays 1.
  s.queue.confirm(kScope, id, true);
  s.queue.confirm(kScope, id, false);
  EXPECT_EQ(s.queue.destination(kScope, id).at("canary"), Value(1));
  EXPECT_EQ(outcome_of([&] { s.queue.confirm("elsewhere", id); }), "alert_destination_not_found");
}

TEST(AlertRules, ConfigureRuleRefusesBadFieldsBeforeOpeningTheStore) {
  struct Case {
    const char* name;
    // Each field is a Value so that a case can pass the wrong JSON type; an empty quiet means the
    // argument is left out.
    Value code, channel, enabled, cooldown;
    std::optional<Value> quiet;
    const char* result;
  };
  const Value code("rental_started"), push("push"), yes(true);
  // Cooldown must be an integer from 60 to 86400 (true, 300.0 and "300" are all refused). Enabled
  // must be a boolean, code a known text code other than test_notification, and channel a known
  // name. Quiet errors each have their own code.
  const Case cases[] = {
      {"cooldown 59", code, push, yes, Value(59), {}, "alert_rule_invalid"},
      {"cooldown 86401", code, push, yes, Value(86401), {}, "alert_rule_invalid"},
      {"cooldown true", code, push, yes, Value(true), {}, "alert_rule_invalid"},
      {"cooldown 300.0", code, push, yes, Value(300.0), {}, "alert_rule_invalid"},
      {"cooldown text", code, push, yes, Value("300"), {}, "alert_rule_invalid"},
      {"enabled 1", code, push, Value(1), Value(300), {}, "alert_rule_invalid"},
      {"test code", Value("test_notification"), push, yes, Value(300), {}, "alert_rule_invalid"},
      {"unknown code", Value("rental_paused"), push, yes, Value(300), {}, "alert_rule_invalid"},
      {"code not text", Value(1), push, yes, Value(300), {}, "alert_rule_invalid"},
      {"unknown channel", code, Value("sms"), yes, Value(300), {}, "alert_rule_invalid"},
      {"quiet not a rule", code, push, yes, Value(300), Value("22:00"), "alert_quiet_hours_invalid"},
      {"quiet equal", code, push, yes, Value(300), Value(quiet("UTC", "22:00", "22:00", true)),
       "alert_quiet_hours_equal"},
      {"quiet zone unknown", code, push, yes, Value(300), Value(quiet("Nowhere/Atlantis", "22:00", "07:00", true)),
       "alert_timezone_unavailable"},
  };
  Store s;
  for (const Case& k : cases)
    EXPECT_EQ(outcome_of([&] { s.queue.configure_rule(kScope, k.code, k.channel, k.enabled, k.cooldown, k.quiet); }),
              k.result)
        << k.name;
  // Neither the rules table nor the clock table gained a row, so every refusal came before
  // anything was written.
  EXPECT_EQ(s.count("vantrel_alert_rules"), 0);
  EXPECT_EQ(s.count("vantrel_alert_clock"), 0);  // the store was never written

  // Both boundaries, 60 and 86400, are accepted. Both saves address the same code and channel, and
  // the cooldown read back follows each save.
  for (const std::int64_t ok : {60, 86400}) {
    s.queue.configure_rule(kScope, code, push, Value(false), Value(static_cast<long long>(ok)));
    EXPECT_EQ(s.number("SELECT cooldown FROM vantrel_alert_rules"), ok);
  }
}

TEST(AlertRules, ASaveRaisesTheRevisionAndRevokesTheRulesQueuedDeliveries) {
  Store s;
  // ready with a code also makes a rule for that code and channel, so push and email each get a
  // rental_started rule at revision 1.
  const std::string push = s.ready("push", "rental_started");
  const std::string email = s.ready("email", "rental_started");
  // A second rule sends rental_ended to push, so the push destination collects one delivery per
  // code.
  s.queue.configure_rule(kScope, Value("rental_ended"), Value("push"), Value(true));
  ASSERT_TRUE(s.emit("1", "a"));
  ASSERT_TRUE(s.queue.emit(kScope, s.event("rental_ended", "1", Value("b"))));
  const auto started_push = s.deliveries_of(push);
  ASSERT_EQ(started_push.size(), 2u);  // rental_started and rental_ended

  // Each save raises the revision by one even when the fields are unchanged, giving 2 and then 3.
  for (int round = 0; round < 2; ++round) {
    s.queue.configure_rule(kScope, Value("rental_started"), Value("push"), Value(true), Value(60));
    EXPECT_EQ(s.number("SELECT revision FROM vantrel_alert_rules WHERE code='rental_started' AND channel='push'"),
              2 + round);
  }
  EXPECT_EQ(s.number("SELECT revision FROM vantrel_alert_rules WHERE code='rental_started' AND channel='push'"), 3);
  // Only the queued push rental_started delivery was revoked, with last_code rule_changed; the
  // second save found nothing left to revoke.
  EXPECT_EQ(s.count("vantrel_alert_deliveries", "state='revoked' AND last_code='rule_changed'"), 1);
  // Other channels and other codes keep their deliveries.
  EXPECT_EQ(s.delivery(s.deliveries_of(email)[0], "state"), "pending");
  // Still pending are the email delivery and the push rental_ended delivery.
  EXPECT_EQ(s.count("vantrel_alert_deliveries", "state='pending'"), 2);

  // A test delivery is never touched by a rule save.
  const std::string test_event = s.queue.test(kScope, push);
  // This save matches rental_started on push, yet the test delivery to that same destination stays
  // pending.
  s.queue.configure_rule(kScope, Value("rental_started"), Value("push"), Value(true));
  EXPECT_EQ(s.count("vantrel_alert_deliveries", "event_id='" + test_event + "' AND state='pending'"), 1);
}

TEST(AlertRules, QuietAbsentOrEmptyStoresTheDefaultsCanonicalText) {
  Store s;
  // Canonical text sorts keys and writes them compactly, so the defaults become one fixed string
  // to compare stored rows with.
  const std::string expected = notice_terms::canonical(Value(notice_backlog::DEFAULT_QUIET()));
  EXPECT_EQ(expected, R"({"enabled":false,"end":"07:00","start":"22:00","timezone":"UTC"})");
  // Leaving quiet out, an empty object, a null Value and an empty string all fall back to the
  // defaults, as the count of four shows.
  s.queue.configure_rule(kScope, Value("rental_started"), Value("push"), Value(true));
  s.queue.configure_rule(kScope, Value("rental_ended"), Value("push"), Value(true), Value(300), Value(Object{}));
  s.queue.configure_rule(kScope, Value("miner_offline"), Value("push"), Value(true), Value(300), Value());
  s.queue.configure_rule(kScope, Value("miner_recovered"), Value("push"), Value(true), Value(300), Value(""));
  EXPECT_EQ(s.count("vantrel_alert_rules", "quiet_json='" + expected + "'"), 4);
  // A boolean is not an accepted way to say "none" and is refused.
  EXPECT_EQ(outcome_of([&] {
              s.queue.configure_rule(kScope, Value("miner_recovered"), Value("push"), Value(true), Value(300),
                                     Value(false));
            }),
            "alert_quiet_hours_invalid");
  // Keys given in any order are stored in canonical sorted order, as the read-back shows.
  s.queue.configure_rule(kScope, Value("miner_rejects"), Value("push"), Value(false), Value(300),
                         Value(Object{{"enabled", true}, {"timezone", "UTC"}, {"end", "06:30"}, {"start", "23:00"}}));
  EXPECT_EQ(s.text("SELECT quiet_json FROM vantrel_alert_rules WHERE code='miner_rejects'"),
            R"({"enabled":true,"end":"06:30","start":"23:00","timezone":"UTC"})");
}

TEST(AlertView, ListsDestinationsWithoutSecretsRulesWithQuietAndRecentDeliveries) {
  Store s;
  // A scope with nothing in it still lists all three arrays, empty.
  const Object empty = s.queue.view(kScope);
  EXPECT_EQ(core::json::write_compact(Value(empty)), R"({"destinations":[],"rules":[],"recent":[]})");

  // This destination is revoked at once, yet the view still lists it, with generation 2 and zeroed
  // flags.
  const std::string old = s.queue.add_destination(kScope, "discord", "old hook", "secret-1").at("id").as_string();
  s.queue.revoke(kScope, old);
  s.advance(1);
  // Quiet hours are on and the cooldown is 60; both appear in the rule row below.
  const std::string id = s.ready("discord", "rental_started", Value(quiet("UTC", "22:00", "07:00", true)), 60);
  // A destination in another scope must not appear in this scope's view.
  s.queue.add_destination("elsewhere", "email", "other scope", "secret-3");
  ASSERT_TRUE(s.emit("42", "a"));
  s.advance(1);
  const std::string test_event = s.queue.test(kScope, id);

  const Object v = s.queue.view(kScope);
  const std::string text = core::json::write_compact(Value(v));
  // Every cipher here contains "secret", so finding none shows the view leaves ciphers out.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  const Array& dests = v.at("destinations").as_array();
  ASSERT_EQ(dests.size(), 2u);
  // A listed destination keeps only its id, channel, generation, the three flags and the mask;
  // scope, cipher and timestamps are dropped.
  EXPECT_EQ(core::json::write_compact(dests[0]),
            R"({"id":")" + old +
                R"(","channel":"discord","generation":2,"consent":0,"confirmed":0,"canary":0,)"
                R"("mask":"old hook"})");
  EXPECT_EQ(dests[1].as_object().at("id"), Value(id));

  const Array& rules = v.at("rules").as_array();
  ASSERT_EQ(rules.size(), 1u);
  // A rule carries both the stored quiet_json text and the same settings parsed into a quiet
  // object.
  EXPECT_EQ(core::json::write_compact(rules[0]),
            R"({"scope":"local","code":"rental_started","channel":"discord","revision":1,"enabled":1,"cooldown":60,)"
            R"("quiet_json":"{\"enabled\":true,\"end\":\"07:00\",\"start\":\"22:00\",\"timezone\":\"UTC\"}",)"
            R"("quiet":{"enabled":true,"end":"07:00","start":"22:00","timezone":"UTC"}})");

  const Array& recent = v.at("recent").as_array();
  // There are two deliveries, the emitted one and the later test, listed newest first.
  ASSERT_EQ(recent.size(), 2u);
  const Object& newest = recent[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, val] : newest) keys.push_back(k);
  // Each recent entry adds the event's code and rig_id to the delivery's own fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_id", "destination_id", "state", "attempts", "last_code",
                                            "created_at", "code", "rig_id"}));
  EXPECT_EQ(newest.at("event_id"), Value(test_event));
  EXPECT_EQ(newest.at("code"), Value("test_notification"));
  // A test event names no listing, so its rig_id is empty.
  EXPECT_EQ(newest.at("rig_id"), Value(""));
  EXPECT_EQ(recent[1].as_object().at("rig_id"), Value("42"));
  EXPECT_EQ(recent[1].as_object().at("attempts"), Value(0));
}

TEST(AlertView, RecentHoldsTheFiftyNewestDeliveries) {
  Store s;
  const std::string id = s.ready("push");
  // One notice row for event 'e', so the sixty deliveries below point at an existing event.
  s.exec("INSERT INTO vantrel_notices VALUES ('local','e','rental_started','1',0,'{}')");
  // Rows d0 to d59 get created_at 1000 to 1059, all already in the expired state.
  for (int i = 0; i < 60; ++i)
    s.exec("INSERT INTO vantrel_alert_deliveries VALUES ('d" + std::to_string(i) + "','local','e','" + id + "',1," +
           std::to_string(i) + ",0,'expired',0,0,0,0,'','event_expired'," + std::to_string(1000 + i) + ")");
  const Object view = s.queue.view(kScope);
  const Array& recent = view.at("recent").as_array();
  // With created_at rising along with i, the fifty newest run from d59 down to d10, and d0 to d9
  // are cut. A text sort by id would have put d9 above d59.
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().as_object().at("id"), Value("d59"));
  EXPECT_EQ(recent.back().as_object().at("id"), Value("d10"));
}

}  // namespace
