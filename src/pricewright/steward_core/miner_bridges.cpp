/*
 * Connects the local miner component to the service. It works out which listings are fresh enough
 * to pair against, builds the device view with a delivery check for each rig aggregate, and routes
 * named device actions. Listing ids come from the rig snapshot only while its catalog is fresh,
 * and pair, refresh and unpair receive those ids so local_miners_ can hold them to current
 * listings. Errors raised by this bridge go through raise_local_miner_error, which tells the
 * optional collaborator before throwing.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/steward_core/internal.hpp"
#include "pricewright/units.hpp"

namespace steward_core {

namespace {

using core::json::Object;
using core::json::Value;

// Shared null that field() returns for a missing member, so callers always get a reference that
// outlives the call.
const Value kNull;

const Value& field(const Object& data, std::string_view name) {
  const Value* found = data.find(name);
  return found ? *found : kNull;
}

// Only a JSON boolean true counts. The string "true" or the number 1 reads as false, so consent
// and confirm must be sent as real booleans.
bool exactly_true(const Object& data, std::string_view name) {
  const Value& value = field(data, name);
  return value.is_bool() && value.as_bool();
}

// The delivery check of one aggregate against the rig record of its listing.
std::string delivery_check(const Object& aggregate, const Object* record) {
  // A record that exists but is not marked rented with a boolean true reports not-rented before
  // any hashrate is looked at. A missing record falls through to unavailable.
  if (record != nullptr) {
    const Value* rented = record->find("rented");
    if (rented == nullptr || !rented->is_bool() || !rented->as_bool()) return CHECK_NOT_RENTED;
  }
  if (record == nullptr) return CHECK_UNAVAILABLE;
  try {
    const Value* rate = aggregate.find("hashrate_hs");
    const Value* algorithm = aggregate.find("algorithm");
    const Value* record_algorithm = record->find("algorithm");
    // Unavailable unless a hashrate is reported and both sides name the same algorithm as strings.
    if (rate == nullptr || rate->is_null() || algorithm == nullptr || record_algorithm == nullptr ||
        !algorithm->is_string() || !record_algorithm->is_string() ||
        algorithm->as_string() != record_algorithm->as_string()) {
      return CHECK_UNAVAILABLE;
    }
    const Value* capacity = record->find("capacity");
    const Value* capacity_unit = record->find("capacity_unit");
    if (capacity == nullptr || capacity_unit == nullptr || !capacity->is_string() || capacity->as_string().empty()) {
      return CHECK_UNAVAILABLE;
    }
    // Exact: a power of ten never rounds.
    const core::Decimal advertised =
        core::Decimal::parse(capacity->as_string()).mul(units::hash_factor(*capacity_unit), core::CONTEXT60);
    const core::Decimal reported = core::Decimal::parse(core::json::text_form(*rate));
    // A zero or negative advertised capacity cannot be compared against, so it is unavailable
    // rather than at-or-above. Example: capacity "5" with a unit factor of 10^12 gives 5×10^12. A
    // reported 4.9×10^12 gives CHECK_BELOW, and exactly 5×10^12 gives CHECK_AT_OR_ABOVE.
    if (!advertised.is_finite() || !reported.is_finite() || advertised <= core::Decimal()) return CHECK_UNAVAILABLE;
    return reported < advertised ? CHECK_BELOW : CHECK_AT_OR_ABOVE;
  } catch (const std::exception&) {
    return CHECK_UNAVAILABLE;
  }
}

}  // namespace

ListingIds CustomerOptimizerService::listing_ids_of(const RigSnapshot& rigs) const {
  // Catalog age in seconds; a catalog_at of zero means no catalog was taken. Example: wall 1000
  // and catalog_at 900 give age 100, and the ids are kept only if 100 is within
  // LISTING_FRESH_SECONDS. A negative age, with the clock behind the catalog, also yields no ids.
  const double age = clock_->wall() - static_cast<double>(rigs.catalog_at);
  ListingIds ids;
  if (rigs.catalog_at == 0 || age < 0.0 || age > LISTING_FRESH_SECONDS) return ids;
  for (const auto& entry : rigs.rigs) ids.insert(entry.first);
  return ids;
}

// Takes no lock itself; local_monitor_ids and local_device_action call it with lock_ held.
ListingIds CustomerOptimizerService::local_listing_ids() const { return listing_ids_of(*snapshot()); }

ListingIds CustomerOptimizerService::local_monitor_ids() {
  internal::ServiceLock lock(lock_);
  return local_listing_ids();
}

// The collaborator hook, when set, sees the code first. The throw happens either way, so this
// never returns.
void CustomerOptimizerService::raise_local_miner_error(const std::string& code) const {
  if (collaborators_.raise_local_miner_error) collaborators_.raise_local_miner_error(code);
  throw StewardCoreError(code);
}

Object CustomerOptimizerService::local_device_view() {
  // Without a local miner component, the answer is an empty read-only view carrying an error text
  // instead of a throw.
  if (!local_miners_) {
    return Object{{"devices", core::json::Array{}},
                  {"aggregates", Object{}},
                  {"read_only", true},
                  {"error", DEVICES_UNAVAILABLE_TEXT}};
  }
  // One snapshot for the ids and the records, so they always agree.
  const std::shared_ptr<const RigSnapshot> rigs = snapshot();
  Object view = local_miners_->view(listing_ids_of(*rigs));
  // Each map-shaped aggregate, keyed by rig id, gets the delivery check against that rig's record
  // from the same snapshot, plus the fixed limit text. Entries that are not maps are left as they
  // are.
  if (Value* aggregates = view.find("aggregates"); aggregates != nullptr && aggregates->is_object()) {
    for (auto& [rig_id, aggregate] : aggregates->as_object()) {
      if (!aggregate.is_object()) continue;
      const std::string check = delivery_check(aggregate.as_object(), rigs->find(rig_id));
      aggregate.as_object().set("rental_delivery_check", check);
      aggregate.as_object().set("delivery_limit", DELIVERY_LIMIT_TEXT);
    }
  }
  return view;
}

Value CustomerOptimizerService::local_device_action(const std::string& action, const Object& data) {
  // The ids are read under lock_, and the lock is released before the action runs, so
  // local_miners_ is called without it.
  ensure_running();
  if (!local_miners_) raise_local_miner_error("local_mapping_unavailable");
  ListingIds ids;
  {
    internal::ServiceLock lock(lock_);
    ids = local_listing_ids();
  }
  // view ignores these ids and takes its own snapshot.
  if (action == "view") return local_device_view();
  if (action == "inspect") {
    return local_miners_->inspect(field(data, "adapter"), field(data, "address"), exactly_true(data, "consent"));
  }
  if (action == "discover") {
    return local_miners_->discover(field(data, "adapter"), field(data, "cidr"), exactly_true(data, "consent"));
  }
  if (action == "pair") {
    return local_miners_->pair(field(data, "candidate_token"), field(data, "rig_id"), ids,
                               exactly_true(data, "confirm"));
  }
  if (action == "refresh") return local_miners_->refresh(field(data, "physical_id"), ids);
  if (action == "unpair") {
    return local_miners_->unpair(field(data, "physical_id"), ids, exactly_true(data, "confirm"));
  }
  // An unknown action name ends here by throwing.
  raise_local_miner_error("local_device_action_invalid");
}

}  // namespace steward_core
