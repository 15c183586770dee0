/*
 * Assembles the service's read view under the service lock. It holds the rigs sorted by id, the
 * stored policies, local devices, alerts, UI preferences, the count of unresolved writes and
 * whether automatic pricing is running.
 */
#define PW_STEWARD_CORE_INTERNAL
#include <algorithm>

#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

core::json::Object CustomerOptimizerService::view() {
  internal::ServiceLock lock(lock_);
  // Copies the snapshot's rig list, so the sort never touches the shared snapshot.
  std::vector<std::pair<std::string, core::json::Object>> ordered = snapshot()->rigs;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return internal::compare_digits(a.first, b.first) < 0; });
  core::json::Array rigs;
  for (auto& entry : ordered) rigs.emplace_back(std::move(entry.second));
  const bool configured = credentials_configured();
  core::json::Array policies;
  for (core::json::Object& policy : state_->policies()) policies.emplace_back(std::move(policy));
  core::json::Object local = local_device_view();
  core::json::Value alerts = alert_view();
  core::json::Object preferences = state_->ui_preferences().to_json();
  const std::size_t unresolved = state_->unresolved_count();
  core::json::Object out;
  out.set("product", std::string(PRODUCT_NAME));
  out.set("version", std::string(PRODUCT_VERSION));
  out.set("credential_configured", configured);
  out.set("rigs", std::move(rigs));
  out.set("policies", std::move(policies));
  out.set("local_devices", std::move(local));
  out.set("alerts", std::move(alerts));
  out.set("ui_preferences", std::move(preferences));
  out.set("unresolved_writes", static_cast<std::uint64_t>(unresolved));
  // Running while the stop flag is unset.
  out.set("automatic_pricing_running", !stop_->is_set());
  return out;
}

}  // namespace steward_core
