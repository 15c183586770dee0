// The price preview end to end: the real gateway against the fake
// marketplace, the fake advisor and an injected quote.
#include <future>

#include "core/crypto.hpp"
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Registers the shared ServiceEnvironment with gtest, which takes ownership of it. The constant
// exists only so that the registration runs during static initialization.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Returns the member names of a JSON object in iteration order, so a test checks both which fields
// an answer has and their order. For example, {"a":1,"b":2} gives {"a","b"}.
std::vector<std::string> keys(const Object& record) {
  std::vector<std::string> out;
  for (const auto& member : record) out.push_back(member.first);
  return out;
}

using PreviewTest = PricingTest;

// Covers a priced preview end to end. It makes the five reads in kPreviewRoutes order and answers
// with exactly thirteen fields in a fixed order. Its token leads to a kept record, and a later
// policy save discards every kept record.
TEST_F(PreviewTest, APriceProposalReadsFiveTimesInOrderAndIsKeptUnderAToken) {
  const std::int64_t now = clock->wall_whole();
  const Object answer = service->preview("12", "BTC");
  EXPECT_EQ(routes(), kPreviewRoutes);
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"decision", "preview_token", "rig_id", "name", "algorithm",
                                                    "currency", "candidate_price", "current_price", "protected_floor",
                                                    "premium_percent", "expires_at", "market_coverage", "reason"}));
  const std::string token = answer.at("preview_token").as_string();
  // Requires exactly 32 characters that decode as strict base64url, which fixes the token's form
  // without depending on its content.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(core::crypto::base64url_decode_strict(token).has_value());
  // The advisor's fixture answer (0.000102, cohort_median, 0.75) passes through unchanged.
  // expires_at is the whole-second clock plus 60 here; the next test shows a shorter
  // recommendation lifetime taking its place.
  EXPECT_EQ(core::json::write_compact(Value(answer)),
            R"({"decision":"price","preview_token":")" + token +
                R"(","rig_id":"12","name":"Rig A","algorithm":"sha256","currency":"BTC","candidate_price":"0.000102",)"
                R"("current_price":"0.0001","protected_floor":"0.00005","premium_percent":"10","expires_at":)" +
                std::to_string(now + 60) + R"(,"market_coverage":"0.75","reason":"cohort_median"})");
  const std::optional<Object> kept = service->pending_preview(token);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(keys(*kept), (std::vector<std::string>{"created_at", "recommendation_id", "rig_id", "currency", "candidate",
                                                   "context", "policy", "record_hash", "setting_revision"}));
  // created_at is the same whole-second reading the expiry was built from. setting_revision 1 is
  // the revision left by the single policy save in build().
  EXPECT_EQ(kept->at("created_at"), Value(now));
  EXPECT_EQ(kept->at("setting_revision"), Value(1));
  // Only the length of the record hash is pinned here, not its content.
  EXPECT_EQ(kept->at("record_hash").as_string().size(), 64u);
  // An ordinary price decision must leave the log empty; the floor-signal test below expects a
  // line only for holds and floor refusals.
  EXPECT_EQ(log->lines(), std::vector<std::string>{});  // no floor signal

  // Two previews: two tokens, both kept; a policy save drops them.
  const std::string second = service->preview("12", "BTC").at("preview_token").as_string();
  // Each preview mints a new token even for the same rig and currency, so kept previews accumulate
  // instead of replacing each other.
  EXPECT_NE(second, token);
  EXPECT_EQ(service->pending_preview_count(), 2u);
  // The 1 is the revision this save expects to replace. After the save succeeds, the count drops
  // from 2 to 0, so no token minted under the old policy survives.
  service->save_policy("12", Value(btc_setting()), 1);
  EXPECT_EQ(service->pending_preview_count(), 0u);
}

TEST_F(PreviewTest, TheExpiryIsTheRecommendationsWhenThatComesFirst) {
  // When the recommendation lifetime (30 s) is shorter than the 60-second preview window, the
  // earlier time becomes expires_at.
  advisor.set_ttl(fakes::FakeAdvisor::Route::recommendation, 30);
  EXPECT_EQ(service->preview("12", "BTC").at("expires_at"), Value(clock->wall_whole() + 30));
}

// Each refusal comes from the refreshed list or local state alone, so the marketplace call count
// stays 0 in every case and no preview is kept.
TEST_F(PreviewTest, RefusalsBeforeAnyMarketplaceRequest) {
  // Writes an LTC policy for rig 12 straight into the state store with revision 0, so the third
  // case has a second currency on the same rig.
  service->state().save_policy("12", Value([] {
                                 Object o = btc_setting();
                                 o.set("currency", "LTC");
                                 o.set("min_native_price", "0.02");
                                 o.set("max_native_price", "1");
                                 return o;
                               }()),
                               0);
  struct Case {
    std::string rig, currency, expected;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"99", "BTC", "rig_policy_required", {}},  // not listed by the refresh
      {"12", "ETH", "rig_policy_required", {}},  // no policy for the currency
      {"12", "BTC", "unresolved_price_write",    // an uncertain write in another currency
       [this] {
         // Reserving the intent and then finishing it as uncertain leaves an unresolved LTC write
         // on rig 12, and that write blocks a BTC preview too.
         customer_state::IntentReservation r{"exec-ltc", "12", "LTC", "d", "0.05", "0.051", "c", 1};
         service->state().reserve_intent(r);
         service->state().finish_intent("exec-ltc", "uncertain", "readback_or_send_uncertain");
       }},
  };
  for (const Case& c : cases) {
    // The arrangement runs before the call log is cleared, so only requests made by preview itself
    // are counted. Cases run in order, and state from earlier cases stays.
    if (c.before) c.before();
    market.clear_calls();
    EXPECT_EQ(code_of([&] { service->preview(c.rig, c.currency); }), c.expected) << c.rig << " " << c.currency;
    EXPECT_EQ(market.call_count(), 0u);
  }
  EXPECT_EQ(service->pending_preview_count(), 0u);
}

// A rental row naming rig 12 counts as a booking. All five reads still happen, but the refusal
// comes before the advisor receives a recommendation request.
TEST_F(PreviewTest, ABookingRefusesBeforeTheAdvisorIsAsked) {
  set(rentals, R"({"rentals":[{"id":"77","rig":{"id":"12"}}],"total":1})");
  EXPECT_EQ(code_of([&] { service->preview("12", "BTC"); }), "booking_or_prior_write_unresolved");
  EXPECT_EQ(routes(), kPreviewRoutes);
  EXPECT_EQ(advisor.count(fakes::FakeAdvisor::Route::recommendation), 0u);
  EXPECT_EQ(service->pending_preview_count(), 0u);
}

// Renaming the listing in the fake after the refresh makes the fresh single-listing read disagree
// with the refreshed identity. The preview therefore stops after the catalogue read, without
// /pricing or /rental.
TEST_F(PreviewTest, AListingRenamedSinceTheRefreshRefusesBeforePricingIsRead) {
  set(name, "Rig B");
  EXPECT_EQ(code_of([&] { service->preview("12", "BTC"); }), "listing_identity_changed_refresh_required");
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /rig/mine", "GET /rig/12", "GET /info/algos"}));
}

// For each outcome, checks the decision or refusal code, whether a floor signal is logged and,
// when one is, that the service lock is free while the hub sends it.
TEST_F(PreviewTest, FloorSignalsGoOutAfterTheLockIsReleasedAndNotForTheSafetyVeto) {
  // Whether another thread can take the service lock while the signal is sent.
  std::vector<std::string> lock_states;
  // The hook runs view() on another thread. If view() finishes within 30 seconds, the lock was not
  // held during the signal; otherwise "held" is recorded. The hook then waits so the thread never
  // outlives the case.
  hub->on_signal = [&] {
    auto other = std::async(std::launch::async, [this] { service->view(); });
    lock_states.push_back(other.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? "free" : "held");
    other.wait();
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;  // the decision or the refusal code
    bool signal;
  };
  const std::vector<Case> cases = {
      {"hold at a floor",
       [&] {
         advisor.set_answer({"hold", Value(), "protected_floor_hold", "0.5"});
       },
       "hold", true},
      {"insufficient data",
       [&] {
         advisor.set_answer({"insufficient_data", Value(), "thin_market", "0.1"});
       },
       "insufficient_data", false},
      {"maximum below the protected floor",  // a quote of 50 lifts the economic floor past 0.001
       [&] {
         advisor.set_answer({"price", Value("0.000102"), "cohort_median", "0.75"});
         quote_answer.price = 50.0;
       },
       "configured_max_below_protected_floor", true},
      {"safety veto",
       [&] {
         // Restores the quote to 50000 after the previous case set it to 50, and asks for 0.0005
         // instead. The resulting veto refusal must not signal a floor.
         quote_answer.price = 50000.0;
         advisor.set_answer({"price", Value("0.0005"), "cohort_median", "0.75"});
       },
       "local_price_safety_veto", false},
  };
  for (const Case& c : cases) {
    // Arrangements are never undone, so each case sets whatever it depends on. Cases one and two
    // still use the fixture's 50000 quote.
    c.arrange();
    log->clear();
    lock_states.clear();
    std::string got;
    Object answer;
    try {
      answer = service->preview("12", "BTC");
      got = answer.at("decision").as_string();
    } catch (const StewardCoreError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    if (c.signal) {
      EXPECT_EQ(log->lines(), std::vector<std::string>{"hub.signal_floor 12 protected_floor"}) << c.name;
      EXPECT_EQ(lock_states, std::vector<std::string>{"free"}) << c.name;
    } else {
      EXPECT_EQ(log->lines(), std::vector<std::string>{}) << c.name;
    }
    // Hold and insufficient-data answers carry only five fields: no token, prices or expiry.
    if (got == "hold" || got == "insufficient_data") {
      EXPECT_EQ(keys(answer),
                (std::vector<std::string>{"decision", "reason", "rig_id", "currency", "market_coverage"}));
    }
  }
  // None of the four outcomes keeps a preview.
  EXPECT_EQ(service->pending_preview_count(), 0u);
}

}  // namespace
}  // namespace service_test
