#pragma once
// The local price floors of one listing in one currency, and the two records
// the pricing advisor receives: the advisor context (listing, market, units,
// current price) and the advisor policy (floors, daily band, steps, timing and
// state flags within which the advisor may propose a price).
//
// Floors, all in currency per price unit per day, computed with exact
// decimals in SERVICE_CONTEXT (28 digits, half to even per operation):
//   economic   E = K / ((V * U) * (1 - F)), the price at which a day of the
//              whole capacity, after the fee and the exchange haircut, earns
//              the owner's daily cost K;
//   visibility B = MINIMUM_RENTAL_BTC / (((X * U) * H) / 24), the price at
//              which a rental of the listing's minimum hours is worth the
//              marketplace's minimum rental value;
//   protected  L = max(E, B, min_native_price).
// Floors and the band's lower edge are written rounded up to 12 decimals,
// steps and the band's upper edge rounded down, so the advisor never sees a
// bound looser than the exact one.
//
// Threads: a pure function of its arguments; any thread, no lock, no state.
// Its callers hold the service lock.
// Lifetimes: nothing is kept; the arguments are only read, never changed.
//
// Throws, first that applies:
//   StewardCoreError "rig_not_safe_for_pricing" (held, offline or rented rig,
//     or the currency not enabled on it), "booking_or_prior_write_unresolved";
//   the refusals of native_price() and fx() (steward_core/rig_records.hpp),
//     units::UnitError for a price unit that is no hash unit;
//   "usd_quote_unavailable" (quote not above 0); "provider_amount_invalid"
//     (capacity, setting amounts or "minhours" unusable); units::UnitError
//     for a capacity or price unit hash_factor does not know;
//     "capacity_unavailable"; "currency_conversion_unavailable" (no USD value
//     or a fee of 100 % or more); "configured_max_below_protected_floor";
//   trust_link::TrustLinkError "premium_context_invalid" and
//     "premium_policy_invalid" from the advisor client's normalisation;
//   core::DecimalInvalidOperation (no code) when a wire value would reach
//     10^16 (a current price of about 9.09e15 or more).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace steward_core {

// What the caller knows about the listing's situation beyond its records.
// Every member must be given.
struct ListingSituation {
  bool bookings_clear;                    // no active rental of the listing
  bool uncertain;                         // a price write of the rig is unresolved
  std::int64_t last_change_at;            // latest verified write, Unix seconds; 0 for none
  std::vector<std::string> observed_ids;  // the owner's listing ids, decimal digits
};

// The quantities behind the floors, exact (28 digits, half to even), each
// in currency per price unit per day unless said otherwise.
struct PriceFloors {
  std::string currency;           // the setting's currency
  core::Decimal current;          // C, the listing's current price
  core::Decimal conversion;       // X, BTC per currency unit
  core::Decimal capacity;         // U, advertised capacity in price units
  core::Decimal fee;              // F, fraction
  core::Decimal premium;          // P, fraction
  core::Decimal daily_cost;       // K, USD per day
  core::Decimal usd_value;        // V, USD per currency unit after the haircut
  core::Decimal economic;         // E
  core::Decimal hours;            // H, minimum rental hours
  core::Decimal visibility;       // B
  core::Decimal minimum;          // min_native_price
  core::Decimal protected_floor;  // L
  core::Decimal maximum;          // M, max_native_price
  core::Decimal step;             // S, largest move per change
};

// The floors of local_policy() without the advisor records: every refusal of
// local_policy() up to "configured_max_below_protected_floor", same order.
PriceFloors price_floors(const core::json::Value& record, const core::json::Object& rig,
                         const core::json::Object& setting, const core::json::Value& pricing,
                         const core::Decimal& btc_usd, const ListingSituation& situation);

struct AdvisorInputs {
  core::json::Object context;  // the 14 context members, normalised
  core::json::Object policy;   // the 18 policy members, normalised
};

// The advisor context and policy of `record` (the exact listing) priced in
// the setting's currency. `rig` is the rig record built from that listing,
// `setting` the stored rig policy with its integer "revision", `pricing` the
// marketplace pricing payload and `btc_usd` the consolidated quote.
AdvisorInputs local_policy(const core::json::Value& record, const core::json::Object& rig,
                           const core::json::Object& setting, const core::json::Value& pricing,
                           const core::Decimal& btc_usd, const ListingSituation& situation);

// "H" for the canonical unit "hash", else the unit in upper case ("th" gives
// "TH").
std::string advisor_unit(const std::string& canonical_unit);

}  // namespace steward_core
