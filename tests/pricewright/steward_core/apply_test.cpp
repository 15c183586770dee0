// The price apply and the before-send check end to end: the real gateway's
// exact write against the fake marketplace, the fake advisor's permit, the
// intent's life in the profile store and the history event.
#include "pricewright/advisor_link.hpp"
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

// Drives the service's price apply end to end against the fake marketplace and the fake advisor.
// It checks the exact routes and write body, the intent records in the profile store and the
// history lines. ApplyTest takes a fresh preview token for rig 12 in BTC and flattens history
// events into comparable strings. chain_of folds a refusal and the failure nested in it into one
// "code <- cause" string. The cases fall into three groups: refusals before the token is spent
// leave no write, no intent and the preview kept. Failures after the token is spent leave exactly
// one uncertain intent and allow no retry. The last group covers the automatic loop's writes.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The code of a refusal and of the failure nested in it ("code <- cause").
std::string chain_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Refusal& e) {
    std::string out = e.code();
    try {
      // This rethrows the stored cause only when the refusal was thrown with a nested exception;
      // otherwise it does nothing and the result is the outer code alone. Only one level of
      // nesting is read.
      std::rethrow_if_nested(e);
    } catch (const core::Refusal& cause) {
      out += " <- " + cause.code();
    } catch (const std::exception& cause) {
      // A cause that is not a refusal contributes its what() text instead of a code.
      out += std::string(" <- ") + cause.what();
    }
    return out;
  }
  return "<none>";
}

class ApplyTest : public PricingTest {
 protected:
  // Each call previews rig 12 in BTC and so creates a new pending preview. Tests take it before
  // clear_calls so the preview's own reads are not counted in routes().
  std::string token() { return service->preview("12", "BTC").at("preview_token").as_string(); }
  std::vector<std::string> history_lines() {
    std::vector<std::string> out;
    // Absent rig or currency become empty strings, so an event without them reads as the kind,
    // three spaces and the code.
    for (const auto& event : service->state().history()) {
      out.push_back(event.kind + " " + event.rig_id.value_or("") + " " + event.currency.value_or("") + " " +
                    event.detail_code);
    }
    return out;
  }
};

TEST_F(ApplyTest, AConfirmedApplyWritesOnceReadsBackAndVerifiesTheIntent) {
  const std::string t = token();
  market.clear_calls();
  // The true argument is the owner's confirmation. Without it the apply is refused before any
  // read, as the refusal cases show.
  const Object receipt = service->apply(t, true);
  // The apply rereads the account's rigs, the rig, the algorithms, the pricing and the rentals
  // before its single batch write, then reads rig 12 back once.
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /rig/mine", "GET /rig/12", "GET /info/algos", "GET /pricing",
                                                "GET /rental", "POST /rig/batch", "GET /rig/12"}));
  EXPECT_EQ(bodies("POST /rig/batch"),
            std::vector<std::string>{R"({"rigs":[{"id":12,"price":{"type":"th","BTC":{"price":"0.000102"}}}]})"});
  // This records what the fixture saw while the write was in flight: the intent already exists as
  // pending before the send.
  EXPECT_EQ(pending_during_write, std::vector<std::string>{"pending BTC"});
  const std::string execution_id = receipt.at("execution_id").as_string();
  // Only the length is pinned, at 32 characters. The value itself is then spliced into the
  // expected receipt.
  EXPECT_EQ(execution_id.size(), 32u);
  EXPECT_EQ(core::json::write_compact(Value(receipt)),
            R"({"status":"verified","rig_id":"12","currency":"BTC","price":"0.000102","execution_id":")" +
                execution_id + R"("})");
  // The intent list is empty once the read-back has verified the price.
  EXPECT_EQ(intents(), std::vector<std::string>{});
  EXPECT_GT(service->state().last_verified_at("12", "BTC"), 0);
  EXPECT_EQ(history_lines().front(), "price 12 BTC normalized_price_readback_verified");
  // The token is spent: a second apply is refused and nothing is sent again.
  EXPECT_EQ(code_of([&] { service->apply(t, true); }), "preview_expired");
  EXPECT_EQ(bodies("POST /rig/batch").size(), 1u);
}

TEST_F(ApplyTest, AReadBackOfTrailingZerosVerifiesWithThePlainPrice) {
  // The advisor now proposes 0.0001, so the price the write sends equals the listing's text before
  // padding.
  advisor.set_answer(fakes::FakeAdvisor::Answer{"price", Value("0.0001"), "cohort_median", "0.75"});
  // The read-back spells the same price with a trailing zero. The apply must compare the numbers
  // rather than the text and still report the plain form.
  readback_reply = fakes::FakeMarketplace::envelope_text("[" + [this] {
    std::string text = listing_text();
    // Replacing 6 characters at the first "0.0001" swaps it for the 7-character "0.00010".
    return text.replace(text.find("0.0001"), 6, "0.00010");
  }() + "]");
  EXPECT_EQ(service->apply(token(), true).at("price"), Value("0.0001"));
}

TEST_F(ApplyTest, RefusalsBeforeTheTokenIsSpentLeaveNoIntentAndKeepThePreview) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& token)> run;
    std::string expected;
    bool reads;  // whether the marketplace was read
  };
  // Each case returns the refusal code its call produced. The reads flag says whether that refusal
  // comes only after the marketplace was read.
  const std::vector<Case> cases = {
      {"no confirmation", [&](const std::string& t) { return code_of([&] { service->apply(t, false); }); },
       "approval_required_or_changed", false},
      {"automatic while stopped", [&](const std::string& t) { return code_of([&] { service->apply(t, true, true); }); },
       "approval_required_or_changed", false},
      {"unknown token", [&](const std::string&) { return code_of([&] { service->apply("nope", true); }); },
       "preview_expired", false},
      {"61 s old",
       [&](const std::string& t) {
         // 61 s is one second past the 60 s window that AnApplyAtSixtySecondsIsStillInTime shows
         // is still accepted.
         clock->advance(61);
         return code_of([&] { service->apply(t, true); });
       },
       "preview_expired", false},
      {"a changed listing",
       [&](const std::string& t) {
         set(name, "Rig A ");  // any member of the listing object
         const std::string out = code_of([&] { service->apply(t, true); });
         set(name, "Rig A");
         return out;
       },
       "provider_context_changed", true},
      {"no advisor session",
       [&](const std::string& t) {
         clock->advance(60);  // still inside the preview's 60 s, past the session's last reuse
         // The premium session is cleared, so the apply cannot reuse one and is refused after its
         // marketplace reads (reads is true).
         advisor.set_ttl(fakes::FakeAdvisor::Route::session, 300);
         service->premium().clear();
         return code_of([&] { service->apply(t, true); });
       },
       "premium_session_expired", true},
  };
  // Each case takes its own token, so an earlier case's spent or expired preview cannot affect it.
  for (const Case& c : cases) {
    const std::string t = token();
    market.clear_calls();
    EXPECT_EQ(c.run(t), c.expected) << c.name;
    // Refusals decided by the token or the confirmation alone never touch the marketplace. The
    // changed listing and the missing session are found only after the reads.
    EXPECT_EQ(market.call_count() > 0, c.reads) << c.name;
    EXPECT_EQ(bodies("POST /rig/batch").size(), 0u) << c.name;
    EXPECT_EQ(intents(), std::vector<std::string>{}) << c.name;
    // An unknown token has no preview to keep, so that case skips the check.
    if (c.name != "unknown token") {
      EXPECT_TRUE(service->pending_preview(t).has_value()) << c.name;
    }
  }
}

TEST_F(ApplyTest, AnApplyAtSixtySecondsIsStillInTime) {
  const std::string t = token();
  // Exactly 60 s after the preview is still accepted, so the window's end is inclusive.
  clock->advance(60);
  EXPECT_EQ(service->apply(t, true).at("status"), Value("verified"));
}

TEST_F(ApplyTest, EveryFailureAfterTheTokenIsSpentLeavesAnUncertainIntentAndOneCode) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
    std::size_t writes;  // write requests that reached the marketplace
  };
  // Only the policy case's handler uses this counter. Its arrange resets it so the rewrite fires
  // on the first rentals read after the token was taken.
  int rental_reads = 0;
  const std::vector<Case> cases = {
      {"the marketplace refuses the write",
       [&] { market.queue_reply("POST", "/rig/batch", fakes::FakeMarketplace::rejected("Price too low")); },
       "provider_rejected", 1},
      {"the stored policy changed before the send",
       [&] {
         // The apply's own rentals read is its last before the permit; the
         // policy is rewritten behind the service's back right then.
         rental_reads = 0;
         market.set_handler("GET", "/rental", [&](const fakes::MarketCall&) {
           if (++rental_reads == 1) {
             // The stored policy is saved again under its current revision, so the authority the
             // permit is checked against has changed. The send is refused before any write, giving
             // 0 writes.
             const auto stored = service->state().policy("12", "BTC");
             EXPECT_TRUE(stored.has_value());
             if (stored)
               service->state().save_policy("12", Value(btc_setting()), stored->at("revision").as_int64().value());
           }
           return fakes::FakeMarketplace::envelope_text(R"({"rentals":[],"total":0})");
         });
       },
       "local_authority_changed", 0},
      {"the read-back lists no rig", [&] { readback_reply = fakes::FakeMarketplace::envelope_text("[]"); },
       "price_readback_missing", 1},
      {"the read-back shows another rig",
       [&] {
         std::string other = listing_text();
         // 9 is the exact length of "id":"12", so only the id is swapped and the rest of the
         // listing stays as written.
         other.replace(other.find(R"("id":"12")"), 9, R"("id":"13")");
         readback_reply = fakes::FakeMarketplace::envelope_text("[" + other + "]");
       },
       "price_readback_missing", 1},
      {"the read-back shows the old price", [&] { move_price_on_write = false; }, "price_readback_mismatch", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the service, because the previous case's uncertain intent would block
    // this case's preview.
    build();  // a fresh profile
    // These reset the fixture knobs that earlier cases changed.
    move_price_on_write = true;
    readback_reply.reset();
    written = false;
    set(price, "0.0001");
    const std::string t = token();
    c.arrange();
    market.clear_calls();
    // Every cause is wrapped in the same outer code, whether it happened before the send (0
    // writes) or after it (1 write).
    EXPECT_EQ(chain_of([&] { service->apply(t, true); }), "price_write_uncertain_no_retry <- " + c.cause);
    EXPECT_EQ(bodies("POST /rig/batch").size(), c.writes);
    const auto open = service->state().unresolved("12");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].status, "uncertain");
    EXPECT_EQ(open[0].detail_code, "readback_or_send_uncertain");
    // The candidate is the price the write carries. The previous price is the listing's price set
    // just above.
    EXPECT_EQ(open[0].candidate_price, "0.000102");
    EXPECT_EQ(open[0].previous_price, "0.0001");
    // Nothing is retried: the token is gone and the rig is blocked.
    EXPECT_EQ(code_of([&] { service->apply(t, true); }), "preview_expired");
    // While an uncertain intent is open, the rig refuses any new preview.
    EXPECT_EQ(code_of([&] { service->preview("12", "BTC"); }), "unresolved_price_write");
    EXPECT_EQ(bodies("POST /rig/batch").size(), c.writes);
    // This restores a plain rentals handler in place of the policy case's one, which refers to
    // this case's local counter.
    market.set_handler("GET", "/rental", [this](const fakes::MarketCall&) {
      std::lock_guard<std::mutex> g(mutex);
      return fakes::FakeMarketplace::envelope_text(rentals);
    });
  }
}

TEST_F(ApplyTest, BeforeSendRefusesAfterShutdownBeganOrWhenTheSessionWasCleared) {
  struct Case {
    std::string name;
    std::function<void()> during;  // runs while the apply reads the rentals
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a stop clears the advisor session of a manual write", [&] { service->premium().clear(); },
       "local_authority_changed"},
      {"shutdown began", [&] { service->begin_shutdown(); }, "application_shutting_down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    const std::string t = token();
    // The hook runs after the permit: move the world between the permit and the send.
    market.set_handler("POST", "/rig/batch", [&](const fakes::MarketCall&) {
      // Any write that reaches the marketplace fails the test, since both cases must refuse before
      // the send.
      ADD_FAILURE() << "the write was sent";
      return fakes::FakeMarketplace::envelope_text("[]");
    });
    // armed lets during() run only once, even if the permit route is used again.
    std::atomic<bool> armed{true};
    advisor.tamper_next(fakes::FakeAdvisor::Route::permit, [&](Object&) {
      if (armed.exchange(false)) c.during();
    });
    // The refusal comes after the permit, so unlike the refusals before the token is spent it
    // leaves an uncertain intent.
    EXPECT_EQ(chain_of([&] { service->apply(t, true); }), "price_write_uncertain_no_retry <- " + c.cause);
    EXPECT_EQ(intents(), std::vector<std::string>{"uncertain BTC"});
  }
}

TEST_F(ApplyTest, TheAutomaticLoopWritesWithoutConfirmationAndAStopDuringTheWriteRefusesIt) {
  service->save_policy("12", Value(btc_setting(true)), 1, true);
  // Polls up to 6000 times at 10 ms, about 60 s. It returns the final check, so a timeout fails
  // the ASSERT instead of hanging.
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  service->start_automation();
  ASSERT_TRUE(wait_for([&] { return service->state().last_verified_at("12", "BTC") > 0; }));
  EXPECT_EQ(bodies("POST /rig/batch").size(), 1u);
  service->stop();

  // A stop that arrives while the automatic apply waits for its permit.
  build();
  service->save_policy("12", Value(btc_setting(true)), 1, true);
  // The stop runs inside the permit hook, so the automatic apply already holds its permit when
  // automation ends. It must not send, and it leaves an uncertain intent.
  advisor.tamper_next(fakes::FakeAdvisor::Route::permit, [&](Object&) { service->stop(); });
  service->start_automation();
  ASSERT_TRUE(wait_for([&] { return intents() == std::vector<std::string>{"uncertain BTC"}; }));
  EXPECT_EQ(bodies("POST /rig/batch").size(), 0u);
  // The stop has ended the loop as well as refusing the write.
  EXPECT_FALSE(service->automatic_pricing_running());
  EXPECT_EQ(service->state().unresolved("12").at(0).detail_code, "readback_or_send_uncertain");
}

}  // namespace
}  // namespace service_test
