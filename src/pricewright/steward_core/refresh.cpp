/*
 * Rebuilds the rig snapshot from the marketplace under the service lock. It reads the algorithm
 * catalogue and the owner's listings, turns each listing into a rig record, then swaps in the new
 * snapshot and returns the fresh view.
 */
#define PW_STEWARD_CORE_INTERNAL
#include <set>

#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

core::json::Object CustomerOptimizerService::refresh() {
  ensure_running();
  internal::ServiceLock lock(lock_);
  ensure_running();
  const ClientPtr market = client();
  // The catalogue first: without it no listing is read.
  algorithms::Catalog catalog = algorithms::parse_algorithm_catalog(market->algorithm_catalog().payload);
  const core::json::Array listings = rows(market->own_rigs().payload);
  auto next = std::make_shared<RigSnapshot>();
  std::set<std::string> seen;
  for (const core::json::Value& row : listings) {
    core::json::Object record = rig(row, &catalog);
    std::string rig_id = record.at("rig_id").as_string();
    // A rig id seen twice aborts the whole refresh before replace_snapshot(), so the previous
    // snapshot stays in place.
    if (!seen.insert(rig_id).second) throw StewardCoreError("duplicate_provider_listing");
    next->rigs.emplace_back(std::move(rig_id), std::move(record));
  }
  next->catalog = std::move(catalog);
  next->catalog_at = clock_->wall_whole();
  replace_snapshot(std::move(next));
  return view();
}

}  // namespace steward_core
