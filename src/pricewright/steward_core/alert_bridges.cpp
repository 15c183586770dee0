/*
 * Connects the service to the alert hub. The hub's worker gets a snapshot of the known rigs, the
 * local devices and the open price intents, but only when the service lock frees up within a short
 * wait. The view falls back to {"unavailable": true} on any failure. Actions refuse when alerts
 * are off, and floor signals swallow their own failures.
 */
#define PW_STEWARD_CORE_INTERNAL
#include <chrono>

#include "pricewright/notice_terms.hpp"
#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

namespace {
// The alert worker never waits longer than this for pricing.
constexpr std::chrono::milliseconds SNAPSHOT_LOCK_WAIT{50};
}  // namespace

std::optional<core::json::Object> CustomerOptimizerService::alert_snapshot() {
  if (shutdown_->is_set()) return std::nullopt;
  internal::ServiceLock lock(lock_, std::defer_lock);
  // The wait for the service lock is capped at 50 ms. During a long refresh or apply, the worker
  // gets nullopt and skips this snapshot instead of blocking pricing.
  if (!lock.try_lock_for(SNAPSHOT_LOCK_WAIT)) return std::nullopt;
  core::json::Array known;
  for (const auto& entry : snapshot()->rigs) known.emplace_back(entry.first);
  core::json::Object local = local_device_view();
  core::json::Array unresolved;
  // Each open intent goes out as its execution id and rig id only.
  for (const customer_state::PriceIntent& intent : state_->unresolved()) {
    unresolved.emplace_back(core::json::Object{{"execution_id", intent.execution_id}, {"rig_id", intent.rig_id}});
  }
  return core::json::Object{
      {"known_rigs", std::move(known)}, {"local_devices", std::move(local)}, {"unresolved", std::move(unresolved)}};
}

core::json::Value CustomerOptimizerService::alert_view() const {
  const core::json::Object unavailable{{"unavailable", true}};
  if (!alerts_) return unavailable;
  try {
    return alerts_->view();
  } catch (...) {
    return unavailable;
  }
}

core::json::Value CustomerOptimizerService::alert_action(const std::string& action, const core::json::Object& data) {
  ensure_running();
  if (!alerts_) throw notice_terms::AlertError("alert_local_state_unavailable");
  return alerts_->action(action, data);
}

void CustomerOptimizerService::alert_floor(const std::string& rig_id) const {
  try {
    if (alerts_) alerts_->signal_floor(rig_id, "protected_floor");
  } catch (...) {
    // A floor signal never stops pricing.
  }
}

}  // namespace steward_core
