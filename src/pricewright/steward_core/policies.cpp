/*
 * Saves UI preferences and per-rig pricing policies. A policy is checked against the current rig
 * snapshot and against the currencies enabled on the listing before it is stored.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

core::json::Object CustomerOptimizerService::save_ui_preferences(const std::string& layout,
                                                                 const std::string& density) {
  // No lock and no running check here, unlike save_policy.
  state_->save_ui_preferences(layout, density);
  return view();
}

core::json::Object CustomerOptimizerService::save_policy(const std::string& rig_id, const core::json::Value& value,
                                                         std::int64_t expected_revision, bool confirm_automation) {
  ensure_running();
  internal::ServiceLock lock(lock_);
  // Checked again once the lock is held, since shutdown may begin while waiting for it.
  ensure_running();
  const std::shared_ptr<const RigSnapshot> rigs = snapshot();
  const core::json::Object* record = rigs->find(rig_id);
  if (record == nullptr) throw StewardCoreError("rig_not_discovered");
  if (!value.is_object()) throw customer_state::CustomerStateError("policy_fields_invalid");
  // On the posted value, before validation.
  const core::json::Value* automation = value.as_object().find("auto_enabled");
  // Any auto_enabled value that is not falsy needs confirm_automation, even a value that
  // validation would later reject.
  if (automation != nullptr && !core::json::is_falsy(*automation) && !confirm_automation) {
    throw StewardCoreError("automatic_pricing_confirmation_required");
  }
  const core::json::Object normalized = customer_state::validate_rig_policy(value);
  const std::string& currency = normalized.at("currency").as_string();
  bool enabled = false;
  // The validated currency must appear as a string in the record's currencies list.
  for (const core::json::Value& code : record->at("currencies").as_array()) {
    if (code.is_string() && code.as_string() == currency) enabled = true;
  }
  if (!enabled) throw StewardCoreError("currency_not_enabled_on_listing");
  // The raw posted value is stored against expected_revision; the normalized copy served only for
  // the checks.
  core::json::Object saved = state_->save_policy(rig_id, value, expected_revision);
  if (shutdown_->is_set()) {
    // A save that lands after shutdown began leaves no automation on.
    state_->pause_all();
    ensure_running();
  }
  // Reached only after a successful save, so kept previews and premium_ are cleared only when a
  // policy has changed.
  drop_previews();
  premium_->clear();
  return saved;
}

}  // namespace steward_core
