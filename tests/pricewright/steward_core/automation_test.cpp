// Automatic pricing: starting and stopping, the rotation and batch sizes of
// a cycle, per-rig failures, and a loop that fails as a whole.
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

Object automatic_policy() {
  return Object{
      {"power_watts", "0"}, {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},     {"minimum_net_usd_day", "0"},
      {"fee_percent", "3"}, {"premium_percent", "0"},     {"min_native_price", "0.00005"}, {"max_native_price", "1"},
      {"currency", "BTC"},  {"auto_enabled", true}};
}

class AutomationTest : public ServiceTest {
 protected:
  void SetUp() override {
    steward_core::ServiceOptions o = options();
    o.before_automation_start = [this] {
      if (before_start) before_start();
    };
    make(std::move(o));
    service->save_credentials(kKey, kSecret);
    refresh_with("[" + listing("1") + "," + listing("2") + "," + listing("3") + "," + listing("4") + "]");
    script->set("GET /pricing", R"({"conversion_rates":{"LTC":"0.002"}})");
    script->set("GET /rental", "[]");
    for (const char* id : {"1", "2", "3", "4"}) script->set(std::string("GET /rig/") + id, "[" + listing(id) + "]");
    quote_answer = quotes::ConsolidatedQuote{50000.0, "two-source", {}, std::nullopt};
  }
  // Runs inside start_automation, under the service lock, after its
  // shutdown check and before the thread is started.
  std::function<void()> before_start;
  void automate(const std::vector<std::string>& rigs) {
    for (const std::string& rig : rigs) service->save_policy(rig, Value(automatic_policy()), 0, true);
  }
  // The rigs whose listing a preview read, in order, since the last call.
  std::vector<std::string> previewed() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(script->mutex);
    for (const std::string& call : script->calls) {
      if (call.rfind("GET /rig/", 0) == 0 && call.rfind("GET /rig/mine", 0) != 0) {
        out.push_back(call.substr(9, call.find(' ', 9) - 9));
      }
    }
    script->calls.clear();
    return out;
  }
  // Starts the loop and waits until its first cycle has tried `rigs` rigs,
  // so the test's own cycles run while it waits out its 60 s.
  void start_and_settle(std::size_t rigs) {
    service->start_automation();
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> g(script->mutex);
        std::size_t seen = 0;
        for (const std::string& call : script->calls) {
          seen += call.rfind("GET /rig/", 0) == 0 && call.rfind("GET /rig/mine", 0) != 0 ? 1 : 0;
        }
        if (seen >= rigs) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service->view();  // the last preview has released the lock
  }
};

TEST_F(AutomationTest, StartNeedsAnAutomaticPolicyAndStartsOneThread) {
  EXPECT_EQ(code_of([&] { service->start_automation(); }), "automatic_policy_required");
  EXPECT_FALSE(service->automatic_pricing_running());
  service->save_policy("1", Value([] {
                         Object o = automatic_policy();
                         o.set("auto_enabled", false);
                         return o;
                       }()),
                       0);
  EXPECT_EQ(code_of([&] { service->start_automation(); }), "automatic_policy_required");
  automate({"2"});
  EXPECT_EQ(core::json::write_compact(Value(service->start_automation())), R"({"running":true})");
  EXPECT_EQ(core::json::write_compact(Value(service->start_automation())), R"({"running":true})");
  EXPECT_TRUE(service->automatic_pricing_running());
  EXPECT_EQ(core::json::write_compact(Value(service->stop())), R"({"stopped":true})");
  EXPECT_FALSE(service->automatic_pricing_running());
  EXPECT_FALSE(service->state().policies().back().at("auto_enabled").as_bool());
  // The stop paused every automatic policy.
  EXPECT_EQ(code_of([&] { service->start_automation(); }), "automatic_policy_required");
  // A stopped cycle does nothing.
  EXPECT_EQ(core::json::write_compact(Value(service->automatic_cycle())), R"({"running":false,"processed":0})");
}

TEST_F(AutomationTest, AShutdownThatBeginsWhileAStartIsUnderWayLeavesNoThreadStarted) {
  automate({"1"});
  core::threads::Event inside;
  core::threads::Event release;
  before_start = [&] {
    inside.set();
    release.wait(std::chrono::seconds(60));
  };
  std::string outcome;
  std::thread starter([&] {
    try {
      outcome = core::json::write_compact(Value(service->start_automation()));
    } catch (const steward_core::StewardCoreError& e) {
      outcome = e.code();
    }
  });
  ASSERT_TRUE(inside.wait(std::chrono::seconds(60)));
  // The start holds the service lock, so this shutdown cannot take it; it
  // must still settle the automation thread before it reports.
  const steward_core::ShutdownResult result = service->shutdown(0.0);
  EXPECT_TRUE(result.paused);
  EXPECT_FALSE(result.drained);
  release.set();
  starter.join();
  EXPECT_EQ(outcome, "application_shutting_down");
  EXPECT_FALSE(service->automatic_pricing_running());
  // A second shutdown finds nothing left running.
  EXPECT_TRUE(service->shutdown(30.0).drained);
}

TEST_F(AutomationTest, BatchesRotateThroughTheAutomaticPoliciesAndFailingRigsDoNotStopTheOthers) {
  automate({"1", "2", "3", "4"});
  // Every preview fails at the advisor (it is unreachable); each still counts.
  start_and_settle(3);
  EXPECT_EQ(previewed(), (std::vector<std::string>{"1", "2", "3"}));
  const std::vector<std::vector<std::string>> expected = {
      {"4", "1", "2"}, {"3", "4", "1"}, {"2", "3", "4"}, {"1", "2", "3"}};
  for (const auto& batch : expected) {
    EXPECT_EQ(core::json::write_compact(Value(service->automatic_cycle())), R"({"running":true,"processed":3})");
    EXPECT_EQ(previewed(), batch);
  }
  // maximum 0 moves the cursor by one and prices nothing; 5 is still 3.
  EXPECT_EQ(core::json::write_compact(Value(service->automatic_cycle(0))), R"({"running":true,"processed":0})");
  EXPECT_EQ(previewed(), std::vector<std::string>{});
  EXPECT_EQ(core::json::write_compact(Value(service->automatic_cycle(5))), R"({"running":true,"processed":3})");
  EXPECT_EQ(previewed(), (std::vector<std::string>{"1", "2", "3"}));
  service->stop();
}

TEST_F(AutomationTest, DecimalAndValueErrorsFailOneRigOnly) {
  automate({"1", "2"});
  // Rig 1's price is past the wire form's range: a decimal error, no code.
  script->set("GET /rig/mine",
              "[" + listing("1").replace(listing("1").find("0.0001"), 6, "1E+20") + "," + listing("2") + "]");
  script->set("GET /rig/1", "[" + listing("1").replace(listing("1").find("0.0001"), 6, "1E+20") + "]");
  script->set("GET /rig/2", "[" + listing("2") + "]");
  start_and_settle(2);
  EXPECT_EQ(previewed(), (std::vector<std::string>{"1", "2"}));
  // Rig 2 reached the advisor after rig 1 failed.
  bool advised = false;
  for (const std::string& line : log->lines()) advised = advised || line.rfind("advisor ", 0) == 0;
  EXPECT_TRUE(advised);
  EXPECT_TRUE(service->automatic_pricing_running());
  service->stop();
}

TEST_F(AutomationTest, AFailureThatEscapesTheCycleEndsTheLoopAndTheViewSaysSo) {
  automate({"1"});
  // Not one of the refusals a rig's turn absorbs.
  {
    std::lock_guard<std::mutex> g(script->mutex);
    script->routes["GET /rig/mine"] = []() -> Value { throw std::runtime_error("disk I/O error"); };
  }
  service->start_automation();
  for (int i = 0; i < 6000 && service->automatic_pricing_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(service->automatic_pricing_running());
  EXPECT_FALSE(service->view().at("automatic_pricing_running").as_bool());
  // Policies are unchanged, so automation can start again.
  EXPECT_TRUE(service->state().policies().front().at("auto_enabled").as_bool());
  EXPECT_EQ(core::json::write_compact(Value(service->start_automation())), R"({"running":true})");
  service->stop();
}

}  // namespace
}  // namespace service_test
