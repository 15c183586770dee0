/*
 * Builds a coarse telemetry sample from the current view and sends it once the stored next-send
 * time has passed. The sample carries only counts and health words, taken from the view and the
 * catalogue's age.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/steward_core/internal.hpp"
#include "pricewright/uplink_beacon.hpp"

namespace steward_core {

using core::json::Object;

namespace {

constexpr std::int64_t MARKET_FRESH_SECONDS = 1200;
constexpr std::uint64_t MAX_PENDING_ACTIONS = 1000;

}  // namespace

core::json::Object CustomerOptimizerService::telemetry_sample() {
  const Object v = view();
  // A missing count reads as 0. Any nonzero count marks the queue, the last action and the error
  // as uncertain.
  const std::uint64_t u = static_cast<std::uint64_t>(v.at("unresolved_writes").as_int64().value_or(0));
  const std::int64_t now = clock_->wall_whole();
  const bool unresolved = u != 0;
  Object out;
  out.set("app_version", std::string(PRODUCT_VERSION));
  out.set("protocol_version", 2);
  out.set("provider_health", v.at("credential_configured").as_bool() ? "ok" : "unknown");
  // Fresh while the catalogue is under 1200 seconds old; exactly 1200 seconds is stale.
  out.set("market_health", now - catalog_at() < MARKET_FRESH_SECONDS ? "fresh" : "stale");
  out.set("queue_state", unresolved ? "uncertain" : "idle");
  out.set("last_action", unresolved ? "uncertain" : "none");
  out.set("last_error_code", unresolved ? "readback_uncertain" : "none");
  out.set("rig_count", static_cast<std::uint64_t>(v.at("rigs").as_array().size()));
  // Capped at 1000, so 1500 unresolved writes report 1000.
  out.set("pending_action_count", std::min(u, MAX_PENDING_ACTIONS));
  out.set("provider_latency_ms", 0);
  out.set("server_latency_ms", 0);
  return out;
}

// Never throws: an unparsable stored time, a stopped service or any error all give false.
bool CustomerOptimizerService::send_telemetry() {
  try {
    ensure_running();
    const std::int64_t now = clock_->wall_whole();
    std::int64_t next = 0;
    const std::optional<std::string> stored = state_->get_meta("telemetry_next_at");
    // A missing or empty stored time means the sample is due now (next stays 0).
    if (stored && !stored->empty()) {
      const std::optional<std::int64_t> parsed = uplink_beacon::parse_integer_text(*stored);
      if (!parsed) return false;
      next = *parsed;
    }
    // Not due: nothing else is read or built.
    if (now < next) return false;
    ensure_running();
    if (!edge_) return false;  // the telemetry feature left off by the wiring
    return edge_->send_telemetry(telemetry_sample());
  } catch (...) {
    return false;
  }
}

}  // namespace steward_core
