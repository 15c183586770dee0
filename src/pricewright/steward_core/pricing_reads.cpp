/*
 * Reads the marketplace facts that pricing relies on: the exact listing of one own rig, with a
 * check of the whole own-rig set; whether the rig has bookings; and a BTC/USD quote.
 */
#define PW_STEWARD_CORE_INTERNAL
#include <algorithm>
#include <set>

#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

namespace {

std::string id_text(const core::json::Value& row) {
  const core::json::Value* id = row.is_object() ? row.as_object().find("id") : nullptr;
  // A non-map row, a missing id or a falsy id gives an empty text.
  if (id == nullptr || core::json::is_falsy(*id)) return {};
  return core::json::text_form(*id);
}

}  // namespace

std::pair<core::json::Object, std::vector<std::string>> CustomerOptimizerService::exact_listing(
    api::MrrApiClient& market, const std::string& rig_id) {
  std::vector<std::string> ids;
  for (const core::json::Value& row : rows(market.own_rigs().payload)) ids.push_back(id_text(row));
  const std::set<std::string> distinct(ids.begin(), ids.end());
  // The own ids must be distinct, must include rig_id and must all be digits; otherwise the
  // membership counts as changed.
  if (distinct.size() != ids.size() || distinct.count(rig_id) == 0 ||
      !std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return internal::all_digits(id); })) {
    throw StewardCoreError("provider_membership_changed");
  }
  const core::json::Array listing = rows(market.rigs_by_id({core::json::Value(rig_id)}).payload);
  // The direct lookup must return exactly one row with the same id.
  if (listing.size() != 1 || id_text(listing.front()) != rig_id) throw StewardCoreError("provider_listing_changed");
  // Only the returned id list is sorted, using internal::compare_digits; stable_sort keeps ties in
  // their read order.
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return internal::compare_digits(a, b) < 0; });
  return {listing.front().as_object(), std::move(ids)};
}

bool CustomerOptimizerService::bookings_clear(api::MrrApiClient& market, const std::string& rig_id) {
  const api::ApiResponse answer =
      market.rentals(core::json::Value(false), core::json::Value(0), core::json::Value(100), core::json::Value(rig_id));
  return rows(answer.payload).empty();
}

core::Decimal CustomerOptimizerService::quote() const {
  const quotes::ConsolidatedQuote consolidated = btc_quote_();
  // Only a two-source quote with a price is accepted, and amount() then refuses zero and negative
  // prices.
  if (consolidated.confidence != "two-source" || !consolidated.price) throw StewardCoreError("usd_quote_unavailable");
  return amount(core::json::Value(*consolidated.price), true);
}

}  // namespace steward_core
