/*
 * Decides whether a listing read back from the marketplace shows a stored price intent as written.
 * The price in the listing's current unit must equal the intent's candidate, and the provider
 * payload rebuilt from the intent must hash to the stored item digest.
 */
#include "pricewright/steward_core/readback.hpp"

#include "pricewright/advisor_link.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/steward_core/floors.hpp"
#include "pricewright/units.hpp"

namespace steward_core {

bool readback_settles(const core::json::Value& listing, const customer_state::PriceIntent& intent) {
  const core::json::Value* price = listing.is_object() ? listing.as_object().find("price") : nullptr;
  // A listing without a price map carrying "type" throws instead of returning false, which ends a
  // reconcile pass.
  if (price == nullptr || !price->is_object() || !price->as_object().contains("type")) {
    throw StewardCoreError("provider_price_unit_changed");
  }
  std::string unit;
  try {
    // The listing's own unit of the moment, so a changed unit is compared
    // rather than refused.
    unit = units::normalize_unit(price->as_object().at("type"));
    const core::Decimal listed = native_price(listing, intent.currency, unit);
    if (listed != core::Decimal::parse(intent.candidate_price)) return false;
  } catch (const StewardCoreError&) {
    return false;
  } catch (const core::ValueError&) {
    return false;
  }
  core::json::Object item;
  try {
    // The unit text is the currency, the advisor form of the listing unit, and "/day". A payload
    // whose digest differs from the stored one gives false.
    item = advisor_link::provider_price_payload(intent.rig_id, intent.candidate_price, intent.currency,
                                                intent.currency + "/" + advisor_unit(unit) + "/day");
  } catch (const advisor_link::TrustLinkError&) {
    return false;  // no item of that form was ever written
  }
  return digest(core::json::Value(std::move(item))) == intent.item_digest;
}

}  // namespace steward_core
