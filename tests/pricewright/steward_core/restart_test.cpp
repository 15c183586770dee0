// A process killed in the middle of a price write: the pending intent it
// leaves blocks every preview and apply of the rig after a restart, and the
// price is never written again.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "pricewright/api/testing.hpp"
#include "pricewright/steward_core/test_shared.hpp"
#include "support/process.hpp"

namespace service_test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);
const std::string kWriter = std::string(PW_HELPER_DIR) + "/steward_price_writer";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using RestartTest = ServiceTest;

TEST_F(RestartTest, AWriteKilledMidwayLeavesAPendingIntentThatBlocksTheRigAfterARestart) {
  const fs::path marker = dir / "marker";
  support::Process writer =
      support::Process::start({kWriter, root.string(), (dir / "locks").string(), (dir / "protect").string(),
                               (dir / "child-barrier").string(), marker.string()});
  ASSERT_GT(writer.pid(), 0);
  std::string seen;
  for (int i = 0; i < 12000; ++i) {
    seen = read_text(marker);
    if (!seen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen, "writing 1");
  ASSERT_TRUE(writer.signal(SIGKILL));
  writer.wait();
  ASSERT_NE(writer.ended_by(), 0);

  // The restart: the same profile, a marketplace that counts every request.
  make();
  service->save_credentials(kKey, kSecret);
  refresh_with("[" + listing("12") + "]");
  script->calls.clear();
  const auto open = service->state().unresolved("12");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].status, "pending");
  EXPECT_EQ(open[0].detail_code, "send_not_confirmed");
  EXPECT_EQ(open[0].candidate_price, "0.000102");
  EXPECT_EQ(service->view().at("unresolved_writes"), Value(1));

  // Every preview of the rig, in any currency, is refused before any request.
  Object ltc{{"power_watts", "0"},         {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},
             {"minimum_net_usd_day", "0"}, {"fee_percent", "3"},         {"premium_percent", "0"},
             {"min_native_price", "0.01"}, {"max_native_price", "1"},    {"currency", "LTC"},
             {"auto_enabled", false}};
  service->save_policy("12", Value(ltc), 0);
  for (const char* currency : {"BTC", "LTC"}) {
    EXPECT_EQ(code_of([&] { service->preview("12", currency); }), "unresolved_price_write") << currency;
  }
  // So is every apply: a pending preview of the rig held in another
  // currency is refused before anything is read or written.
  service->keep_preview("held", Object{{"created_at", clock->wall_whole()},
                                       {"recommendation_id", "r"},
                                       {"rig_id", "12"},
                                       {"currency", "LTC"},
                                       {"candidate", "0.05"},
                                       {"context", Object{}},
                                       {"policy", Object{}},
                                       {"record_hash", "0"},
                                       {"setting_revision", 1}});
  EXPECT_EQ(code_of([&] { service->apply("held", true); }), "unresolved_price_write");
  EXPECT_TRUE(script->call_list().empty());
  // The one write request the killed process sent is the only one ever.
  EXPECT_EQ(read_text(marker), "writing 1");
  EXPECT_EQ(service->state().unresolved("12").size(), 1u);
}

}  // namespace
}  // namespace service_test
