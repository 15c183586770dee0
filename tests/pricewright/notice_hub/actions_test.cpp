// Dashboard alert actions and the alerts view.
#include "fakes/fake_chat_webhook.hpp"
#include "pricewright/notice_hub/test_shared.hpp"
#include "pricewright/trust_settings.hpp"

namespace {

using namespace hub_test;

const std::string kWebhook = fakes::FakeChatWebhook::address();

// Builds the two-member payload the discord action takes. It defaults to the fake webhook and a
// boolean true consent, so each refusal case below changes only one member.
Object discord_data(Value webhook = Value(kWebhook), Value consent = Value(true)) {
  return Object{{"webhook", std::move(webhook)}, {"consent", std::move(consent)}};
}

// Member names are collected in the object's own iteration order, so comparing the result checks
// the order of the members as well as their presence.
std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

TEST(AlertsView, HoldsTheQueueViewTheCatalogueAndTheHubState) {
  Profile p;
  const auto hub = p.hub();
  const Object view = hub->view();
  // The expected list pins the exact order of the view's nine members, not just that each one is
  // present.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"destinations", "rules", "recent", "events", "managed_enabled",
                                                  "managed", "last_error", "account_url", "extras"}));
  const Object& events = view.at("events").as_object();
  EXPECT_EQ(events.size(), 9u);
  // The catalogue holds nine event codes, and the test-notification code is not one of them.
  EXPECT_FALSE(events.contains("test_notification"));
  EXPECT_EQ(keys(events).front(), "rental_started");
  EXPECT_EQ(keys(events).back(), "rental_hashrate_mismatch");
  // Compact output keeps member order, so this checks both the values and the order of one
  // catalogue entry.
  EXPECT_EQ(core::json::write_compact(events.at("uncertain_price_write")),
            R"({"severity":"critical","source":"Vantrel","title":"Price change needs review"})");
  EXPECT_EQ(view.at("managed_enabled"), Value(false));
  EXPECT_EQ(core::json::write_compact(view.at("managed")),
            R"({"destinations":[],"channels":{"email":false,"push":false}})");
  EXPECT_EQ(view.at("last_error"), Value(""));
  EXPECT_EQ(view.at("account_url"), Value(std::string(trust_settings::PUBLIC_BASE_URL) + "/account/vantrel/alerts"));
  EXPECT_EQ(view.at("extras"), Value("Nano 3S LED and firmware extras are unavailable in this application. "
                                     "Firmware emergency alerts remain independent."));
  hub->set_last_error(notice_hub::PASS_FAILED);
  // The view action ignores whatever data it is given. It returns the last error that was set
  // directly on the hub.
  EXPECT_EQ(hub->action("view", Object{{"anything", 1}}).at("last_error"), Value(notice_hub::PASS_FAILED));
}

TEST(AlertActions, DiscordRegistersTheSealedWebhookWithExplicitConsent) {
  Profile p;
  const auto hub = p.hub();
  // A valid registration sets wake so the worker runs a pass. The returned object is the fresh
  // queue view.
  const Object view = hub->action("discord", discord_data());
  EXPECT_TRUE(hub->wake.is_set());
  const Array& destinations = view.at("destinations").as_array();
  ASSERT_EQ(destinations.size(), 1u);
  const Object& d = destinations[0].as_object();
  EXPECT_EQ(d.at("channel"), Value("discord"));
  EXPECT_EQ(d.at("mask"), Value("Discord \u2026" + std::string("5678")));
  // The destination is confirmed at once. Its canary stays 0 until a test delivery is confirmed,
  // as the test-then-confirm case shows.
  EXPECT_EQ(d.at("confirmed"), Value(1));
  EXPECT_EQ(d.at("canary"), Value(0));
  // The sealed form is never placed in the view.
  EXPECT_FALSE(d.contains("cipher"));
  // The address exists only sealed.
  const std::string cipher = p.text("SELECT cipher FROM vantrel_alert_destinations");
  // The stored cipher holds no clear copy of the address. Opening it with tag_open gives back a
  // JSON object whose only member is the webhook.
  EXPECT_EQ(cipher.find(kWebhook), std::string::npos);
  EXPECT_EQ(core::json::write_compact(Value(tag_open(Value(cipher)))), R"({"webhook":")" + kWebhook + "\"}");
  EXPECT_EQ(core::json::write_compact(Value(view)).find(kWebhook), std::string::npos);

  // With one Discord destination already present on this profile, a second registration is refused
  // with the capacity code.
  EXPECT_EQ(code_of([&] { hub->action("discord", discord_data()); }), "alert_destination_capacity");
}

TEST(AlertActions, RefusalsWithTheirCodesChangeNothing) {
  Profile p;
  const auto hub = p.hub();
  // A managed email destination is added straight through the queue. It gives the revoke, test and
  // email-rule cases a target that only the account side may change.
  const Object email = hub->queue.add_destination("local", "email", "Managed email x", "managed", true);
  const std::string email_id = email.at("id").as_string();
  // Each case gives a label for failure messages, an action, its data and the error code it must
  // raise.
  struct Case {
    const char* name;
    std::string action;
    Object data;
    const char* code;
  };
  // A third member makes the payload fail with the consent code rather than the webhook code, so
  // the payload must hold exactly its two members.
  Object extra = discord_data();
  extra.set("note", Value("x"));
  // A valid five-member rule. Each copy below alters one member so that it hits a single refusal.
  const Object rule{{"code", Value("rental_started")},
                    {"channel", Value("discord")},
                    {"enabled", Value(true)},
                    {"cooldown", Value(300)},
                    {"quiet", Value()}};
  Object rule_email = rule;
  rule_email.set("channel", Value("email"));
  Object rule_extra = rule;
  rule_extra.set("extra", Value(1));
  Object rule_bad = rule;
  // A cooldown of 5 is refused, while 300 and 600 are accepted elsewhere. The exact lower bound is
  // not pinned here.
  rule_bad.set("cooldown", Value(5));
  // Consent must be the boolean true: the text "true" and the number 1 are refused just like
  // false. Action names are case-sensitive, so "View" is refused.
  const std::vector<Case> cases = {
      {"discord consent text", "discord", discord_data(Value(kWebhook), Value("true")),
       "alert_explicit_consent_required"},
      {"discord consent 1", "discord", discord_data(Value(kWebhook), Value(1)), "alert_explicit_consent_required"},
      {"discord consent false", "discord", discord_data(Value(kWebhook), Value(false)),
       "alert_explicit_consent_required"},
      {"discord extra member", "discord", extra, "alert_explicit_consent_required"},
      {"discord webhook elsewhere", "discord", discord_data(Value("https://example.com/api/webhooks/1/x")),
       "alert_discord_webhook_invalid"},
      {"discord webhook not text", "discord", discord_data(Value(5)), "alert_discord_webhook_invalid"},
      {"managed consent 1", "managed", Object{{"consent", Value(1)}}, "alert_explicit_consent_required"},
      {"managed no consent", "managed", Object{}, "alert_explicit_consent_required"},
      {"rule email", "rule", rule_email, "alert_managed_rules_use_account"},
      {"rule sixth member", "rule", rule_extra, "alert_rule_invalid"},
      {"rule bad cooldown", "rule", rule_bad, "alert_rule_invalid"},
      {"test without id", "test", Object{}, "alert_data_invalid"},
      {"revoke extra member", "revoke", Object{{"destination_id", Value(email_id)}, {"x", Value(1)}},
       "alert_data_invalid"},
      {"confirm unknown id", "confirm", Object{{"destination_id", Value("f00")}}, "alert_destination_not_found"},
      {"test id not text", "test", Object{{"destination_id", Value(5)}}, "alert_destination_not_found"},
      {"revoke email", "revoke", Object{{"destination_id", Value(email_id)}}, "alert_managed_consent_use_account"},
      {"test email", "test", Object{{"destination_id", Value(email_id)}}, "alert_managed_consent_use_account"},
      {"pairing not opted in", "pairing", Object{}, "alert_managed_opt_in_required"},
      {"View", "View", Object{}, "alert_action_invalid"},
      {"empty action", "", Object{}, "alert_action_invalid"},
  };
  // The queue view is taken before any case runs. Comparing it again afterwards shows the refusals
  // left nothing behind.
  const std::string before = core::json::write_compact(Value(hub->queue.view("local")));
  for (const Case& c : cases) {
    // Wake is cleared before every case, so any single refused action that still woke the worker
    // would be caught.
    hub->wake.clear();
    EXPECT_EQ(code_of([&] { hub->action(c.action, c.data); }), c.code) << c.name;
    EXPECT_FALSE(hub->wake.is_set()) << c.name;
  }
  EXPECT_EQ(core::json::write_compact(Value(hub->queue.view("local"))), before);
  // No preference row was written and no managed call was made by any refusal.
  EXPECT_EQ(p.count("vantrel_alert_local_preferences"), 0);
  EXPECT_TRUE(p.managed_double.operations.empty());
}

TEST(AlertActions, EveryActionRefusesOnceStopping) {
  Profile p;
  const auto hub = p.hub();
  hub->begin_shutdown();
  // The unknown action "x" also yields the stopping code, not the invalid-action code, so the
  // stopping check comes before the action name is looked at.
  for (const char* action : {"view", "discord", "managed", "rule", "test", "revoke", "confirm", "pairing", "x"})
    EXPECT_EQ(code_of([&] { hub->action(action, Object{}); }), "alert_service_stopping") << action;
  // Calling view() directly still works after shutdown begins; only the action entry point
  // refuses.
  EXPECT_NO_THROW(hub->view());
}

TEST(AlertActions, ManagedOptInIsStoredAndAnOptOutRevokesManagedDestinations) {
  Profile p;
  const auto hub = p.hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  EXPECT_TRUE(hub->managed_enabled.load());
  EXPECT_EQ(p.number("SELECT managed FROM vantrel_alert_local_preferences WHERE id=1"), 1);
  // A second hub over the same profile reads the stored opt-in back.
  EXPECT_TRUE(p.hub()->managed_enabled.load());

  hub->action("discord", discord_data());
  hub->queue.add_destination("local", "email", "Managed email a", "managed", true);
  hub->queue.add_destination("local", "push", "Managed push a", "managed", true);
  // The status call gives the managed client a session token, so the opt-out below can be seen
  // dropping it.
  p.managed->call("status");
  ASSERT_FALSE(p.managed->token().empty());
  hub->wake.clear();
  const Object view = hub->action("managed", Object{{"consent", Value(false)}});
  EXPECT_TRUE(hub->wake.is_set());
  EXPECT_FALSE(hub->managed_enabled.load());
  EXPECT_EQ(view.at("managed_enabled"), Value(false));
  EXPECT_EQ(p.number("SELECT managed FROM vantrel_alert_local_preferences WHERE id=1"), 0);
  EXPECT_EQ(p.managed->token(), "");
  // Only the Discord destination keeps its consent; both managed destinations were revoked by the
  // opt-out.
  EXPECT_EQ(p.count("vantrel_alert_destinations", "consent=1"), 1);
  EXPECT_EQ(p.text("SELECT channel FROM vantrel_alert_destinations WHERE consent=1"), "discord");
  EXPECT_FALSE(p.hub()->managed_enabled.load());
}

TEST(AlertActions, RuleSavesADiscordRuleThroughTheQueue) {
  Profile p;
  const auto hub = p.hub();
  const Object quiet{
      {"timezone", Value("UTC")}, {"start", Value("23:00")}, {"end", Value("06:00")}, {"enabled", Value(true)}};
  const Object view = hub->action("rule", Object{{"code", Value("rental_started")},
                                                 {"channel", Value("discord")},
                                                 {"enabled", Value(true)},
                                                 {"cooldown", Value(600)},
                                                 {"quiet", Value(quiet)}});
  EXPECT_TRUE(hub->wake.is_set());
  const Array& rules = view.at("rules").as_array();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["cooldown"], Value(600));
  // The first save of a rule gives it revision 1.
  EXPECT_EQ(rules[0]["revision"], Value(1));
  EXPECT_EQ(rules[0]["quiet"]["start"], Value("23:00"));
}

TEST(AlertActions, TestThenConfirmAfterTheWebhookAcceptedIt) {
  Profile p;
  const auto hub = p.hub();
  hub->action("discord", discord_data());
  // Only one destination exists, so a query with no filter finds its id without ambiguity.
  const std::string id = p.text("SELECT id FROM vantrel_alert_destinations");
  const Object target{{"destination_id", Value(id)}};
  hub->wake.clear();
  hub->action("test", target);
  EXPECT_TRUE(hub->wake.is_set());
  // Confirming before the test delivery has been reported fails with the not-ready code.
  EXPECT_EQ(code_of([&] { hub->action("confirm", target); }), "alert_test_arrival_not_ready");

  // The test plays the worker's part: it leases the queued job for "local" and reports it accepted
  // with HTTP status 204.
  const auto job = hub->queue.lease(std::string("local"));
  ASSERT_TRUE(job);
  ASSERT_TRUE(hub->queue.finish(*job, "accepted", 204));
  const Object view = hub->action("confirm", target);
  EXPECT_EQ(view.at("destinations").as_array()[0]["canary"], Value(1));

  hub->action("revoke", target);
  // Revoking keeps the row but clears its consent and empties the cipher.
  EXPECT_EQ(p.count("vantrel_alert_destinations", "consent=0 AND cipher=''"), 1);
}

TEST(AlertActions, PairingReturnsTheManagedReplyUnchangedWhileOptedIn) {
  Profile p;
  const auto hub = p.hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // The reply carries markup and an unknown member. Getting it back equal shows the action returns
  // the managed reply without filtering or escaping it.
  const Object reply{{"pairing_code", Value("<b>A1</b>")}, {"expires_at", Value(5)}, {"more", Value(Array{1, 2})}};
  p.managed_double.replies["pairing"] = [reply] { return reply; };
  hub->wake.clear();
  EXPECT_EQ(hub->action("pairing", Object{}), reply);
  // Pairing does not wake the worker, and it records exactly one managed operation.
  EXPECT_FALSE(hub->wake.is_set());
  EXPECT_EQ(p.managed_double.operations, std::vector<std::string>{"pairing"});
  // Even while opted in, pairing data that carries any member is refused with the opt-in code.
  EXPECT_EQ(code_of([&] { hub->action("pairing", Object{{"x", Value(1)}}); }), "alert_managed_opt_in_required");

  // An error thrown by the managed side passes through with its own code.
  p.managed_double.replies["pairing"] = []() -> Object { throw AlertError("alert_managed_unavailable"); };
  EXPECT_EQ(code_of([&] { hub->action("pairing", Object{}); }), "alert_managed_unavailable");
}

}  // namespace
