/*
 * Builds the real steward service through the customer web factory on a sandboxed profile and
 * checks that each dashboard operation reaches it. The view and saved preferences come back from
 * the service. Operations whose setup is missing refuse with their own codes. After
 * begin_shutdown, new work is refused, and shutdown reports that it both paused and drained.
 */
#include "pricewright/customer_web/steward_service.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/errors.hpp"
#include "platform/data_protection.hpp"
#include "support/refusal.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

using core::json::Object;
using core::json::Value;

// The real service on a fresh profile, everything it keeps in test folders,
// with local miners, alerts and the uplink off.
steward_core::ServiceOptions options_in(const std::filesystem::path& dir) {
  steward_core::ServiceOptions o;
  o.profile_lock.folder = dir / "objects";
  o.data_protection = std::make_shared<platform::UserDataProtection>(dir / "keys");
  // Each collaborator factory returns nullptr for its hook set, so the service runs with no local
  // miners, alerts or uplink behind it.
  o.collaborators.local_miners = [](const steward_core::LocalMinerHooks&) { return nullptr; };
  o.collaborators.alert_hub = [](const steward_core::AlertHubHooks&) { return nullptr; };
  o.collaborators.uplink = [](const steward_core::UplinkHooks&) { return nullptr; };
  return o;
}

TEST(StewardService, TheDashboardOperationsReachTheService) {
  const auto dir = support::sandbox("steward-service");
  // LOCALAPPDATA points into the sandbox while the test runs, so anything the service resolves
  // through it stays under the test folder.
  support::ScopedEnv appdata("LOCALAPPDATA", (dir / "appdata").string());
  const auto factory = customer_web::steward_service_factory(options_in(dir));
  std::shared_ptr<customer_web::DashboardService> service = factory(dir / "profile");

  const Object view = service->view();
  EXPECT_EQ(view.at("product"), Value("Orbisk Vantrel"));
  EXPECT_EQ(view.at("credential_configured"), Value(false));
  const Value saved = service->save_ui_preferences("cards", "compact");
  EXPECT_EQ(saved["ui_preferences"]["rig_layout"], Value("cards"));
  // The layout "grid" is refused by the service's own validation, while "cards" above was accepted
  // with the same appearance.
  EXPECT_EQ(support::refusal_code([&] { service->save_ui_preferences("grid", "compact"); }), "appearance_invalid");
  EXPECT_EQ(support::refusal_code([&] { service->save_policy("1", Object{}, 0, false); }), "rig_not_discovered");
  EXPECT_EQ(support::refusal_code([&] { service->local_device_action("view", Object{}); }),
            "local_mapping_unavailable");

  // The pricing, market and automation operations reach the service too.
  EXPECT_EQ(support::refusal_code([&] { service->preview("1", "BTC"); }), "rig_policy_required");
  EXPECT_EQ(support::refusal_code([&] { service->apply("token", true); }), "preview_expired");
  EXPECT_EQ(support::refusal_code([&] { service->market("1", "BTC"); }), "rig_market_unavailable");
  EXPECT_EQ(support::refusal_code([&] { service->rentals(false); }), "mrr_credentials_required");
  EXPECT_EQ(support::refusal_code([&] { service->start_automation(); }), "automatic_policy_required");
  EXPECT_EQ(service->history(), Value(core::json::Array{}));
  EXPECT_EQ(service->stop(), Value(Object{{"stopped", true}}));

  // begin_shutdown comes first: from then on ensure_running refuses. shutdown, called with 10.0,
  // must then report both paused and drained.
  service->begin_shutdown();
  EXPECT_EQ(support::refusal_code([&] { service->ensure_running(); }), "application_shutting_down");
  const customer_web::ShutdownResult r = service->shutdown(10.0);
  EXPECT_TRUE(r.paused);
  EXPECT_TRUE(r.drained);
}

}  // namespace
