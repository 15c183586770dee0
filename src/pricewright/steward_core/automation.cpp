#define PW_STEWARD_CORE_INTERNAL
#include <algorithm>

#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

using core::json::Object;
using core::json::Value;

namespace {

std::vector<Object> automatic_policies(const customer_state::CustomerState& state) {
  std::vector<Object> out;
  for (Object& policy : state.policies()) {
    const Value* flag = policy.find("auto_enabled");
    if (flag != nullptr && flag->is_bool() && flag->as_bool()) out.push_back(std::move(policy));
  }
  return out;
}

}  // namespace

core::json::Object CustomerOptimizerService::start_automation() {
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  if (automatic_policies(*state_).empty()) throw StewardCoreError("automatic_policy_required");
  stop_->clear();
  if (shutdown_->is_set()) {
    stop_->set();
    ensure_running();
  }
  if (before_automation_start_) before_automation_start_();
  {
    // Shutdown passes this guard once it has begun and before it joins, so
    // a thread is either started here before that join or never.
    std::lock_guard<std::timed_mutex> guard(auto_thread_guard_);
    if (shutdown_->is_set()) {
      stop_->set();
      ensure_running();
    }
    if (!auto_thread_.is_alive()) start_automation_thread();
  }
  return Object{{"running", true}};
}

core::json::Object CustomerOptimizerService::stop() {
  stop_->set();
  state_->pause_all();
  drop_previews();
  premium_->clear();
  return Object{{"stopped", true}};
}

core::json::Object CustomerOptimizerService::automatic_cycle(std::int64_t maximum) {
  if (shutdown_->is_set() || stop_->is_set()) return Object{{"running", false}, {"processed", 0}};
  std::int64_t processed = 0;
  const std::vector<Object> policies = automatic_policies(*state_);
  std::vector<Object> batch;
  if (!policies.empty()) {
    const std::int64_t n = static_cast<std::int64_t>(policies.size());
    const std::int64_t start = auto_cursor_ % n;
    const std::int64_t size = std::min<std::int64_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(maximum, 3)), n);
    for (std::int64_t i = 0; i < size; ++i) batch.push_back(policies[static_cast<std::size_t>((start + i) % n)]);
    // The cursor moves before any rig is priced.
    auto_cursor_ = (start + size) % n;
  }
  for (const Object& policy : batch) {
    if (processed >= maximum || shutdown_->is_set() || stop_->is_set()) break;
    ++processed;
    const std::string rig_id = core::json::text_form(policy.at("rig_id"));
    const std::string currency = core::json::text_form(policy.at("currency"));
    try {
      const Object answer = preview(rig_id, currency);
      const Value& decision = answer.at("decision");
      if (decision.is_string() && decision.as_string() == "price") {
        apply(answer.at("preview_token").as_string(), false, true);
      }
    } catch (const core::Refusal&) {
      // This rig's turn ends (marketplace, unit, store, credential, advisor,
      // service and value refusals alike); the next policy goes on.
    } catch (const core::DecimalError&) {
      // Marketplace data past the decimal range fails one rig, not the loop.
    }
  }
  return Object{{"running", !stop_->is_set()}, {"processed", processed}};
}

}  // namespace steward_core
