#pragma once
// The service's own view of one marketplace listing (the rig record) and the
// two reads of a listing's prices: a currency's BTC value and the current
// price in one currency.
// Threads: pure functions, any thread, no lock, no state.
// Throws: StewardCoreError "provider_rig_identity_invalid",
// "currency_conversion_unavailable", "provider_amount_invalid",
// "provider_price_unit_changed", "provider_currency_unavailable",
// "provider_currency_mismatch", "provider_precision_unsupported";
// units::UnitError (a sentence) from native_price() for a price unit that is
// missing or no hash unit.
#include <array>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "pricewright/algorithms.hpp"

namespace steward_core {

// Settlement currencies a listing may carry, in sorted order.
inline constexpr auto ALLOWED_CURRENCIES = std::to_array<std::string_view>({"BCH", "BTC", "DOGE", "ETH", "LTC"});
inline constexpr const char* HOLD_UNIT_UNAVAILABLE = "algorithm_or_native_unit_unavailable";

// The text form of a member: the text itself, an integer's digits, another
// value's printed form; a missing or falsy member is the empty text.
std::string member_text(const core::json::Object& record, std::string_view name);

// The 14-member rig record of a listing object. `catalog` null: no fresh
// catalogue (the record is held).
core::json::Object rig(const core::json::Value& record, const algorithms::Catalog* catalog);

// BTC value of one unit of `currency` from the pricing payload; exactly 1 for BTC.
core::Decimal fx(const core::json::Value& pricing, std::string_view currency);

// The listing's current price in `currency` (upper case), quoted per
// `expected_unit`; returned as written (at most 12 decimals).
core::Decimal native_price(const core::json::Value& record, std::string_view currency, std::string_view expected_unit);

// True for the "enabled" spellings the marketplace uses: true, the number 1,
// the texts "1" and "true".
bool enabled_flag(const core::json::Value& value);

}  // namespace steward_core
