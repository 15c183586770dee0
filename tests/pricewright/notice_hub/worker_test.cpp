// The alert worker: managed mirroring against the managed-alerts fake,
// collection, floor signals and deliveries through the chat-webhook fake and
// an in-process marketplace read client.
#include <chrono>

#include "fakes/fake_chat_webhook.hpp"
#include "fakes/fake_managed_alerts.hpp"
#include "fakes/fake_rental_client.hpp"
#include "pricewright/notice_hub/test_shared.hpp"

namespace {

using namespace hub_test;
using fakes::FakeRentalClient;

// A profile whose hub talks to the HTTPS fakes of the chat webhook and the
// managed-alerts service, and reads rentals from in-process listings.
struct World : Profile {
  // The fake is given the profile's manual clock as its time source, so advance() moves its time
  // along with the hub's. The init-capture copies the shared_ptr from the Profile base, which is
  // constructed before this member.
  fakes::FakeManagedAlerts service{[clock = clock] { return clock->wall(); }};
  fakes::FakeChatWebhook chat;
  // Shared with every FakeRentalClient the factory builds, so a test can change the active rentals
  // between cycles and the next client reads the new list.
  std::shared_ptr<FakeRentalClient::Listings> listings = std::make_shared<FakeRentalClient::Listings>();
  // Optional hook run on each new client before the hub receives it; StoppingDuringRentalReads
  // uses it to install a per-request override.
  std::function<void(FakeRentalClient&)> prepare_client;
  // A second relay, built on the HTTPS fake's transport; Profile::managed stays on ManagedDouble,
  // and only this one is handed to worker hubs.
  std::shared_ptr<notice_relay::ManagedAlerts> relay = std::make_shared<notice_relay::ManagedAlerts>(
      identity, notice_relay::ManagedAlerts::Options{service.transport(), clock});

  // Builds the options for a hub wired to the fakes. hub() only fills fields still unset, so
  // snapshot, clock and seal come from the profile, and the worker thread is not started.
  std::shared_ptr<NoticeHub> worker_hub(std::function<void(HubOptions&)> adjust = {}) {
    HubOptions options;
    options.managed = relay;
    // Requests go to the chat fake through its opener, and tag_open unseals the webhook record
    // that ready_discord sealed with tag_seal.
    options.discord = std::make_shared<const notice_courier::DiscordWebhook>(
        notice_courier::DiscordWebhook::Options{chat.opener(), tag_open});
    // Each call is counted in `clients`, so tests can check how many marketplace clients a pass
    // asked for, including none.
    options.client_factory = [this]() -> std::unique_ptr<api::MrrApiClient> {
      ++clients;
      auto client = std::make_unique<FakeRentalClient>(listings);
      if (prepare_client) prepare_client(*client);
      return client;
    };
    // Runs after the defaults so it can replace any of them, as ASenderThatRaises does with the
    // Discord sender.
    if (adjust) adjust(options);
    return hub(std::move(options));
  }

  // A Discord destination that receives ordinary alerts, and rules for codes.
  std::string ready_discord(NoticeHub& h, std::initializer_list<const char*> codes) {
    // Adds a consenting Discord destination whose sealed record holds the fake's webhook address.
    const Object d =
        h.queue.add_destination("local", "discord", "Discord \u20265678",
                                tag_seal(Value(Object{{"webhook", fakes::FakeChatWebhook::address()}})), true);
    // Confirming is what makes it ready; an added but unconfirmed row is not enough, as
    // NothingIsCollectedWithoutAReadyDestination shows.
    h.queue.confirm("local", d.at("id").as_string(), true);
    // One enabled Discord rule per code, each with a 60-second cooldown.
    for (const char* code : codes)
      h.queue.configure_rule("local", Value(code), Value("discord"), Value(true), Value(60));
    return d.at("id").as_string();
  }

  // State of the newest delivery for a code: deliveries join their notice by event_id, rowid DESC
  // puts the latest first, and text() reads only the first row.
  std::string delivery_state(const std::string& code) const {
    return text(
        "SELECT d.state FROM vantrel_alert_deliveries d JOIN vantrel_notices e ON e.event_id=d.event_id "
        "WHERE e.code='" +
        code + "' ORDER BY d.rowid DESC");
  }
  // Revision of the single rule row for a code and channel; tests use it to tell whether a sync
  // rewrote the rule.
  std::int64_t revision(const std::string& code, const std::string& channel) const {
    return number("SELECT revision FROM vantrel_alert_rules WHERE code='" + code + "' AND channel='" + channel + "'");
  }
  // Counts status requests the fake recorded, which is one per managed sync that reached the
  // service.
  std::size_t status_calls() const {
    const auto ops = service.operations();
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "status"));
  }
};

// Builds what the hub's snapshot callback returns: known listings, the local device view and
// unresolved executions.
Object snapshot(Array known, Array unresolved = {}, Object devices_view = {}) {
  return Object{{"known_rigs", Value(std::move(known))},
                {"local_devices", Value(std::move(devices_view))},
                {"unresolved", Value(std::move(unresolved))}};
}

// The email channel is always reported as on. `rules` is set only when given, so a reply can omit
// the member instead of sending an empty list.
Object status(Array destinations, std::optional<Array> rules = std::nullopt) {
  Object out{{"destinations", Value(std::move(destinations))}, {"channels", Value(Object{{"email", true}})}};
  if (rules) out.set("rules", Value(std::move(*rules)));
  return out;
}

// A server rule record; enabled and cooldown are passed as raw Values so tests can send 1 where
// true is stored.
Value server_rule(const std::string& code, const std::string& channel, Value enabled, Value cooldown,
                  std::optional<Value> quiet = std::nullopt) {
  Object rule{{"code", Value(code)},
              {"channel", Value(channel)},
              {"enabled", std::move(enabled)},
              {"cooldown", std::move(cooldown)}};
  // With no argument `quiet` is absent; passing Value() sends an explicit null instead, and
  // AnUnchangedAccount compares these two forms.
  if (quiet) rule.set("quiet", *quiet);
  return Value(std::move(rule));
}

// One string per consenting row of the channel, oldest first. confirmed and canary are joined
// without a space, so "11" means both are set; tests slice after the 32-character id and its
// space.
std::vector<std::string> consenting(const World& w, const std::string& channel) {
  auto c = w.raw();
  sq::Statement st(c,
                   "SELECT id || ' ' || mask || ' ' || cipher || ' ' || confirmed || canary FROM "
                   "vantrel_alert_destinations WHERE consent=1 AND channel=? ORDER BY created_at, rowid");
  st.bind_text(1, channel);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// ---- managed mirroring -------------------------------------------------------------

TEST(ManagedSync, NotOptedInMakesNoCallAndFailsManagedDeliveriesPermanently) {
  // Without the managed consent action, nothing may reach the service, even with a confirmed
  // managed destination and an enabled rule.
  World w;
  const auto hub = w.worker_hub();
  const Object email = hub->queue.add_destination("local", "email", "Managed email x", "managed", true);
  hub->queue.confirm("local", email.at("id").as_string(), true);
  hub->queue.configure_rule("local", Value("rental_ended"), Value("email"), Value(true), Value(60));
  // An event for code rental_ended, rig "7" and subject "r1", stamped at the clock's current whole
  // second.
  hub->queue.emit("local", Value(notice_terms::event("rental_ended", "7", Value("r1"), w.clock->wall_whole())));
  hub->cycle();
  EXPECT_TRUE(w.service.operations().empty());
  // A delivery that can never be made through the managed service ends permanently, not pending.
  EXPECT_EQ(w.delivery_state("rental_ended"), "permanent_failure");
}

// After consent the first cycle syncs; 30 s later is too soon; at 60 s in total the second sync
// runs.
TEST(ManagedSync, RunsAtMostEverySixtySeconds) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  hub->cycle();
  EXPECT_EQ(w.status_calls(), 1u);
  w.advance(30);
  hub->cycle();
  EXPECT_EQ(w.status_calls(), 1u);
  w.advance(30);
  hub->cycle();
  EXPECT_EQ(w.status_calls(), 2u);
}

TEST(ManagedSync, AReplyWithoutADestinationListFailsTheSyncOnly) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // `destinations` is an object where a list is expected, so the reply is rejected.
  w.service.set_status(Object{{"destinations", Value(Object{})}});
  hub->cycle();
  EXPECT_EQ(hub->last_error(), notice_hub::MANAGED_FAILED);
  // A failed sync leaves the relay without a session token.
  EXPECT_EQ(w.relay->token(), "");
  // managed_state falls back to no destinations and both channels off, rather than keeping a
  // partial reply.
  EXPECT_EQ(core::json::write_compact(Value(hub->managed_state())),
            R"({"destinations":[],"channels":{"email":false,"push":false}})");
  // A later good sync clears the text.
  w.service.set_status(status({}));
  // 60 s is needed before the next sync may run at all.
  w.advance(60);
  hub->cycle();
  EXPECT_EQ(hub->last_error(), "");
}

TEST(ManagedSync, MirrorsAvailableDestinationsAsOneVerifiedRowPerChannel) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // An older managed push row; the reply lists push only as unavailable, so this row must lose its
  // consent.
  hub->queue.add_destination("local", "push", "Managed push old", "managed", true);
  const Object reply =
      status(Array{server_destination("a", "email", 1, true), server_destination("p", "push", 4, false)});
  w.service.set_status(reply);
  hub->cycle();
  EXPECT_EQ(hub->last_error(), "");
  // managed_state is the reply exactly as received.
  EXPECT_EQ(hub->managed_state(), reply);
  const auto email = consenting(w, "email");
  ASSERT_EQ(email.size(), 1u);
  // The mask comes from the digest of the (id, generation) pairs, here [["a", 1]].
  const std::string mask = mirrored_mask("email", Array{Value(Array{Value("a"), Value(1)})});
  // 26 = "Managed email " (14 characters) plus 12 digest characters.
  EXPECT_EQ(mask.size(), 26u);
  // Past the id: the mask, the cipher "managed", then "11" for confirmed and canary.
  EXPECT_EQ(email[0].substr(33), mask + " managed 11");
  EXPECT_TRUE(consenting(w, "push").empty());

  // The same account again: nothing is revoked, added or rewritten.
  w.advance(60);
  hub->cycle();
  EXPECT_EQ(consenting(w, "email"), email);
  // Two rows in all: the revoked push row and the one email row, so the repeated sync added
  // nothing.
  EXPECT_EQ(w.count("vantrel_alert_destinations"), 2);

  // A new generation replaces the row.
  w.service.set_status(status(Array{server_destination("a", "email", 2, true)}));
  w.advance(60);
  hub->cycle();
  const auto replaced = consenting(w, "email");
  ASSERT_EQ(replaced.size(), 1u);
  // Generation 2 changes the digest, so a new row with a new id takes the place of the old one.
  EXPECT_NE(replaced[0].substr(0, 32), email[0].substr(0, 32));
  EXPECT_EQ(replaced[0].substr(33), mirrored_mask("email", Array{Value(Array{Value("a"), Value(2)})}) + " managed 11");
  // Both the push row and the generation-1 email row are now kept with consent=0.
  EXPECT_EQ(w.count("vantrel_alert_destinations", "consent=0"), 2);
}

// A mirrored row whose add committed but whose confirm did not (busy file,
// a clock step back, the process killed between the two) is confirmed by the
// next sync; left alone it would never receive an alert.
TEST(ManagedSync, ARowLeftUnconfirmedByAnInterruptedMirrorIsRepaired) {
  // The unconfirmed row already carries exactly the mask the sync would compute for ("a", 1).
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  const std::string mask = mirrored_mask("email", Array{Value(Array{Value("a"), Value(1)})});
  const Object half = hub->queue.add_destination("local", "email", mask, "managed", true);
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)}));
  hub->cycle();
  // The sync confirms this row and keeps its id instead of adding a second one.
  EXPECT_EQ(consenting(w, "email"), std::vector<std::string>{half.at("id").as_string() + " " + mask + " managed 11"});
}

TEST(ManagedSync, RulesAreRewrittenOnlyWhenTheyDiffer) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // Quiet hours from 22:00 to 06:00 UTC; the next object has the same members in another order.
  const Object quiet{
      {"timezone", Value("UTC")}, {"start", Value("22:00")}, {"end", Value("06:00")}, {"enabled", Value(true)}};
  const Object quiet_reordered{
      {"enabled", Value(true)}, {"end", Value("06:00")}, {"start", Value("22:00")}, {"timezone", Value("UTC")}};
  // rental_started sends enabled as 1, rental_ended on push sends an explicit null quiet, and
  // miner_offline starts disabled.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("rental_started", "email", Value(1), Value(300), Value(quiet)),
                                    server_rule("rental_ended", "push", Value(true), Value(120), Value()),
                                    server_rule("miner_offline", "email", Value(false), Value(300), Value(quiet))}));
  hub->cycle();
  // The first sync writes each rule once, at revision 1.
  EXPECT_EQ(w.revision("rental_started", "email"), 1);
  EXPECT_EQ(w.number("SELECT enabled FROM vantrel_alert_rules WHERE code='rental_started'"), 1);
  EXPECT_EQ(w.revision("rental_ended", "push"), 1);
  EXPECT_EQ(w.revision("miner_offline", "email"), 1);

  // enabled 1 against a stored true, a quiet in another member order: equal.
  w.service.set_status(
      status(Array{server_destination("a", "email", 1, true)},
             Array{server_rule("rental_started", "email", Value(1), Value(300), Value(quiet_reordered)),
                   server_rule("miner_offline", "email", Value(true), Value(300), Value(quiet))}));
  w.advance(60);
  hub->cycle();
  // 1 equals a stored true and member order does not matter, so rental_started is not rewritten;
  // miner_offline changed enabled and moves to revision 2.
  EXPECT_EQ(w.revision("rental_started", "email"), 1);
  EXPECT_EQ(w.revision("miner_offline", "email"), 2);
  EXPECT_EQ(hub->last_error(), "");
}

// A server that leaves `quiet` out means the default rule, which is what is
// stored: several syncs of an unchanged account keep the revision and the
// deliveries already queued for that code.
TEST(ManagedSync, AnUnchangedAccountLeavesRevisionsAndQueuedDeliveriesAlone) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // rental_started leaves quiet out, while rental_ended sends null; both stand for the default
  // rule.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("rental_started", "email", Value(true), Value(300)),
                                    server_rule("rental_ended", "email", Value(true), Value(300), Value())}));
  hub->cycle();
  // From here on, a rewrite would show as a higher revision.
  ASSERT_EQ(w.revision("rental_started", "email"), 1);
  // Quiet hours hold the delivery, so it stays queued across the syncs.
  hub->queue.configure_rule(
      "local", Value("rental_started"), Value("email"), Value(true), Value(300),
      Value(Object{
          {"timezone", Value("UTC")}, {"start", Value("00:00")}, {"end", Value("23:59")}, {"enabled", Value(true)}}));
  // The server now echoes the all-day quiet hours that the local configure_rule set, so the next
  // sync finds them equal.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("rental_started", "email", Value(true), Value(300),
                                                Value(Object{{"timezone", Value("UTC")},
                                                             {"start", Value("00:00")},
                                                             {"end", Value("23:59")},
                                                             {"enabled", Value(true)}})),
                                    server_rule("rental_ended", "email", Value(true), Value(300), Value())}));
  w.advance(60);
  hub->cycle();
  // rental_ended now omits quiet instead of sending null; this reply is seen by the four syncs in
  // the loop below.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("rental_started", "email", Value(true), Value(300),
                                                Value(Object{{"timezone", Value("UTC")},
                                                             {"start", Value("00:00")},
                                                             {"end", Value("23:59")},
                                                             {"enabled", Value(true)}})),
                                    server_rule("rental_ended", "email", Value(true), Value(300))}));
  // Taken after the local change and one sync, so later syncs must leave this value alone.
  const std::int64_t started_revision = w.revision("rental_started", "email");
  hub->queue.emit("local", Value(notice_terms::event("rental_ended", "7", Value("r1"), w.clock->wall_whole())));
  hub->queue.emit("local", Value(notice_terms::event("rental_started", "7", Value("r2"), w.clock->wall_whole())));
  // The all-day quiet hours hold the rental_started delivery in pending.
  ASSERT_EQ(w.delivery_state("rental_started"), "pending");
  for (int i = 0; i < 4; ++i) {
    w.advance(60);
    hub->cycle();
  }
  // Six status calls: the syncs in the cycles after the two status changes, plus four in the loop.
  EXPECT_EQ(w.status_calls(), 6u);
  // Switching between null and absent quiet never rewrote rental_ended.
  EXPECT_EQ(w.revision("rental_ended", "email"), 1);
  EXPECT_EQ(w.revision("rental_started", "email"), started_revision);
  EXPECT_EQ(w.delivery_state("rental_started"), "pending");
  // No queued delivery was cancelled as rule_changed.
  EXPECT_EQ(w.count("vantrel_alert_deliveries", "last_code='rule_changed'"), 0);
  // Still only the mirrored email row; no destination was added or replaced.
  EXPECT_EQ(w.count("vantrel_alert_destinations"), 1);
}

TEST(ManagedSync, ARuleTheQueueRefusesStopsTheMirroring) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // test_notification is a code the queue refuses as a rule, which fails the whole sync.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("test_notification", "email", Value(true), Value(300)),
                                    server_rule("rental_started", "email", Value(true), Value(300))}));
  hub->cycle();
  EXPECT_EQ(hub->last_error(), notice_hub::MANAGED_FAILED);
  // Not even rental_started, the acceptable rule in the same reply, stays stored.
  EXPECT_EQ(w.count("vantrel_alert_rules"), 0);
  EXPECT_EQ(w.relay->token(), "");
}

// ---- collection and floor signals ----------------------------------------------------

TEST(WorkerCollection, NothingIsCollectedWithoutAReadyDestination) {
  World w;
  const auto hub = w.worker_hub();
  // A rule exists, but the only destination below is never confirmed.
  hub->queue.configure_rule("local", Value("protected_floor_block"), Value("discord"), Value(true), Value(60));
  hub->queue.add_destination("local", "discord", "Discord x", "sealed", true);  // canary not raised
  w.snapshot_value = snapshot(Array{Value("7")});
  hub->signal_floor("7", "protected_floor");
  hub->cycle();
  // Collection does not even ask for a snapshot or a client, yet pending signals are drained and
  // no notice is written.
  EXPECT_EQ(w.snapshots, 0);
  EXPECT_EQ(w.clients, 0);
  EXPECT_TRUE(hub->signals.empty());
  EXPECT_EQ(w.count("vantrel_notices"), 0);
}

// snapshot_value is empty by default, so the callback returns nothing.
TEST(WorkerCollection, ASnapshotThatGivesNothingWaitsTheFullMinute) {
  World w;
  const auto hub = w.worker_hub();
  w.ready_discord(*hub, {"rental_started"});
  hub->cycle();
  EXPECT_EQ(w.snapshots, 1);
  // 59 s later no snapshot is taken; at 60 s the next one is.
  w.advance(59);
  hub->cycle();
  EXPECT_EQ(w.snapshots, 1);
  w.advance(1);
  hub->cycle();
  EXPECT_EQ(w.snapshots, 2);
}

TEST(WorkerCollection, NoKnownListingsMeansNoRentalReadsButTheOtherObservationsRun) {
  World w;
  const auto hub = w.worker_hub();
  w.ready_discord(*hub, {"rental_started", "miner_offline"});
  const Object device{{"physical_id", Value("m1")},
                      {"rig_id", Value("7")},
                      {"status", Value("fresh")},
                      {"fresh", Value(true)},
                      {"mapped_listing_current", Value(true)},
                      {"observed_at", Value(static_cast<long long>(kNoon))},
                      {"metrics", Value(Object{})}};
  // No known listings, one unresolved execution for rig 7, and a single device mapped to rig 7.
  w.snapshot_value = snapshot(Array{}, Array{Value(Object{{"execution_id", Value("e1")}, {"rig_id", Value("7")}})},
                              Object{{"devices", Value(Array{Value(device)})}, {"aggregates", Value(Object{})}});
  hub->cycle();
  // With no known listings no client is built, yet both incident kinds are still recorded.
  EXPECT_EQ(w.clients, 0);
  EXPECT_EQ(w.count("vantrel_alert_incidents", "subject='uncertain-initialized'"), 1);
  EXPECT_EQ(w.count("vantrel_alert_incidents", "subject='7' AND code='miner_offline'"), 1);
  // No rental baseline is stored, since rentals were never read.
  EXPECT_EQ(w.count("vantrel_alert_rental_baseline"), 0);
}

TEST(WorkerCollection, FloorSignalsBecomeEventsPerBucketAndReason) {
  World w;
  const auto hub = w.worker_hub();
  w.ready_discord(*hub, {"protected_floor_block"});
  w.chat.answer(fakes::Reply::text(204, ""));
  // Two identical signals in the same bucket make one notice.
  hub->signal_floor("123", "protected_floor");
  hub->signal_floor("123", "protected_floor");
  hub->cycle();
  EXPECT_EQ(w.count("vantrel_notices", "code='protected_floor_block'"), 1);
  // Floor events fall into 300-second buckets: 1780315200 / 300 = 5934384.
  const std::int64_t bucket = kNoon / 300;
  // The event id is the digest of [code, rig, [bucket, reason]], so a new reason in the same
  // bucket makes a new id.
  EXPECT_EQ(w.count("vantrel_notices",
                    "event_id='" +
                        notice_terms::digest(Value(
                            Array{Value("protected_floor_block"), Value("123"),
                                  Value(Array{Value(static_cast<long long>(bucket)), Value("protected_floor")})})) +
                        "'"),
            1);
  // Same rig and bucket, reason floor_block: a second protected_floor_block notice.
  hub->signal_floor("123", "floor_block");
  hub->cycle();
  EXPECT_EQ(w.count("vantrel_notices", "code='protected_floor_block'"), 2);
  // Each cycle drains the pending signals.
  EXPECT_TRUE(hub->signals.empty());
}

TEST(WorkerCollection, StoppingDuringRentalReadsEndsThePassAndTheLoop) {
  World w;
  std::shared_ptr<NoticeHub> hub = w.worker_hub();
  w.ready_discord(*hub, {"rental_started"});
  // 150 active rentals, so reading them takes more than one page.
  for (int i = 0; i < 150; ++i) w.listings->active.push_back(fakes::rental(std::to_string(100 + i), "7"));
  // A raw pointer lets the override reach the hub without the client owning a share of it.
  NoticeHub* raw = hub.get();
  w.prepare_client = [raw](FakeRentalClient& client) {
    // Every request the client makes begins shutdown first, so the read after the first page is
    // refused.
    client.set_override([raw](const Object&) -> std::optional<Value> {
      raw->begin_shutdown();
      return std::nullopt;
    });
  };
  w.snapshot_value = snapshot(Array{Value("7")});
  // run() ends after this one pass, because the loop finds the stop that was begun.
  hub->run();  // one pass: the second page is refused, the loop sees stop
  EXPECT_EQ(hub->last_error(), notice_hub::PASS_FAILED);
  EXPECT_EQ(w.clients, 1);
  // No rentals or baseline from the partial read were kept.
  EXPECT_EQ(w.count("vantrel_alert_rentals"), 0);
  EXPECT_EQ(w.count("vantrel_alert_rental_baseline"), 0);
}

TEST(WorkerDelivery, ASenderThatRaisesEndsThePassWithTheJobUnfinished) {
  World w;
  const auto hub = w.worker_hub([](HubOptions& options) {
    // The opener throws on every request instead of returning a response.
    options.discord = std::make_shared<const notice_courier::DiscordWebhook>(notice_courier::DiscordWebhook::Options{
        [](const core::http::Request&, std::chrono::milliseconds) -> core::http::Response {
          throw std::runtime_error("sender broke");
        },
        tag_open});
  });
  w.ready_discord(*hub, {"protected_floor_block"});
  hub->signal_floor("123", "protected_floor");
  // pass() is called directly, without the cycle's other steps.
  hub->pass();
  EXPECT_EQ(hub->last_error(), notice_hub::PASS_FAILED);
  // The job taken for sending is left leased, not settled, when the sender throws.
  EXPECT_EQ(w.delivery_state("protected_floor_block"), "leased");
}

// ---- end to end ------------------------------------------------------------------------

TEST(WorkerEndToEnd, TestConfirmThenRentalAlertsAreDeliveredAndRetried) {
  World w;
  const auto hub = w.worker_hub();
  w.chat.answer(fakes::Reply::text(204, ""));
  // The discord action adds a consenting destination for the fake's address; it is the only row,
  // which the query below relies on.
  hub->action("discord", Object{{"webhook", Value(fakes::FakeChatWebhook::address())}, {"consent", Value(true)}});
  const std::string id = w.text("SELECT id FROM vantrel_alert_destinations");
  hub->action("test", Object{{"destination_id", Value(id)}});
  // The test notification is sent before the destination is confirmed.
  hub->cycle();
  ASSERT_EQ(w.chat.request_count(), 1u);
  EXPECT_EQ(w.delivery_state("test_notification"), "provider_accepted");
  hub->action("confirm", Object{{"destination_id", Value(id)}});
  // The rule is set with an explicit null quiet.
  hub->action("rule", Object{{"code", Value("rental_started")},
                             {"channel", Value("discord")},
                             {"enabled", Value(true)},
                             {"cooldown", Value(60)},
                             {"quiet", Value()}});

  // The first collection is the silent baseline of the live rentals.
  w.listings->active = {fakes::rental("11", "7"), fakes::rental("12", "8")};
  // Rig 8 is given as a number and rig 7 as a string.
  w.snapshot_value = snapshot(Array{Value("7"), Value(8)});
  w.advance(1);
  // This first collection only records the two live rentals and sends nothing: the request count
  // stays at 1.
  hub->cycle();
  EXPECT_EQ(w.clients, 1);
  EXPECT_EQ(w.count("vantrel_alert_rentals"), 2);
  EXPECT_EQ(w.chat.request_count(), 1u);

  // A new rental: raised and delivered in the same pass, the provider asks to retry.
  w.listings->active.push_back(fakes::rental("13", "7"));
  // The provider answers 503 with Retry-After set to 120 seconds.
  w.chat.answer(fakes::Reply::text(503, "", {{"Retry-After", "120"}}));
  // 60 s opens the next collection, which finds rental 13.
  w.advance(60);
  hub->cycle();
  EXPECT_EQ(w.chat.request_count(), 2u);
  // The new rental is raised and sent in the same pass; the 503 puts it back to pending.
  EXPECT_EQ(w.delivery_state("rental_started"), "pending");
  // A cycle before Retry-After has run out sends nothing.
  hub->cycle();
  EXPECT_EQ(w.chat.request_count(), 2u);
  w.chat.answer(fakes::Reply::text(204, ""));
  // The 120 s asked for by Retry-After.
  w.advance(120);
  hub->cycle();
  EXPECT_EQ(w.chat.request_count(), 3u);
  EXPECT_EQ(w.delivery_state("rental_started"), "provider_accepted");
  // The message body names the event.
  EXPECT_NE(w.chat.requests().back().body.find("Rental started"), std::string::npos);
  EXPECT_EQ(hub->last_error(), "");
}

TEST(WorkerEndToEnd, DeliveriesFailAfterTheirDispatchesAndExpireWithTheirEvent) {
  World w;
  const auto hub = w.worker_hub();
  w.ready_discord(*hub, {"protected_floor_block"});
  // A 503 with no Retry-After.
  w.chat.answer(fakes::Reply::text(503, ""));
  hub->signal_floor("123", "protected_floor");
  hub->cycle();
  // Two more attempts an hour apart; after the third dispatch fails, the delivery is failed
  // permanently.
  for (int i = 0; i < 2; ++i) {
    w.advance(3600);
    hub->cycle();
  }
  EXPECT_EQ(w.chat.request_count(), 3u);
  EXPECT_EQ(w.delivery_state("protected_floor_block"), "permanent_failure");

  // A new rig, so a new event.
  hub->signal_floor("124", "protected_floor");
  hub->cycle();  // first dispatch fails, the retry is due later
  EXPECT_EQ(w.chat.request_count(), 4u);
  // 21601 s is six hours and one second after the event; the delivery expires with its event and
  // is never sent again.
  w.advance(21601);
  hub->cycle();
  EXPECT_EQ(w.chat.request_count(), 4u);
  EXPECT_EQ(w.text("SELECT d.state FROM vantrel_alert_deliveries d JOIN vantrel_notices e ON e.event_id=d.event_id "
                   "WHERE e.rig_id='124'"),
            "expired");
}

TEST(WorkerEndToEnd, ManagedDeliveriesAreSubmittedToTheService) {
  World w;
  const auto hub = w.worker_hub();
  hub->action("managed", Object{{"consent", Value(true)}});
  // The mirrored rule routes floor blocks to the managed email destination.
  w.service.set_status(status(Array{server_destination("a", "email", 1, true)},
                              Array{server_rule("protected_floor_block", "email", Value(true), Value(60))}));
  hub->signal_floor("123", "protected_floor");
  // One cycle syncs, collects the signal and submits it to the service as an events request.
  hub->cycle();
  EXPECT_EQ(w.delivery_state("protected_floor_block"), "managed_queued");
  const auto events = w.service.envelopes("events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("data")["event"]["code"], Value("protected_floor_block"));

  // Only the next events request gets a 500.
  w.service.answer_next("events", fakes::Reply::text(500, ""));
  // 300 s moves to the next floor bucket, so the same signal makes a new event.
  w.advance(300);
  hub->signal_floor("123", "protected_floor");
  hub->cycle();
  // A failed submission leaves the delivery's fate unknown without marking the pass as failed.
  EXPECT_EQ(w.delivery_state("protected_floor_block"), "unknown");
  EXPECT_EQ(hub->last_error(), "");
}

TEST(WorkerEndToEnd, TheThreadDeliversWhenASignalWakesIt) {
  World w;
  // The client_factory is left to hub()'s default, which throws if any client is asked for.
  HubOptions options;
  options.discord = std::make_shared<const notice_courier::DiscordWebhook>(
      notice_courier::DiscordWebhook::Options{w.chat.opener(), tag_open});
  options.managed = w.relay;
  // A hub without a worker is used only to write the destination and rule to the shared database.
  w.ready_discord(*w.hub(), {"protected_floor_block"});
  core::threads::Event delivered;
  // The handler records that a request arrived and accepts it.
  w.chat.answer([&](const fakes::RecordedRequest&) {
    delivered.set();
    return fakes::Reply::text(204, "");
  });
  // This hub starts its worker thread.
  const auto hub = w.hub(options, true);
  hub->signal_floor("123", "protected_floor");
  // Waits up to 60 s of real time, not the manual clock.
  EXPECT_TRUE(delivered.wait(std::chrono::seconds(60)));
  // shutdown returns true when the worker stopped within 60 s.
  EXPECT_TRUE(hub->shutdown(60));
}

}  // namespace
