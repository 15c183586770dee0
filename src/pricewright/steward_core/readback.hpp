#pragma once
// Whether a listing read back from the marketplace settles an open price
// intent (one left "pending" or "uncertain" by a write whose outcome was not
// confirmed): the listing must now show, in the intent's currency, exactly
// the intent's candidate price (numerically: 0.00010 settles 0.0001), and in
// the intent's unit. The unit is not stored on the intent, only inside the
// exact price item it digests, so the item is rebuilt from the intent's rig
// id, candidate and currency with the listing's current unit and must give
// the intent's item digest: 0.0001 BTC per TH per day is not settled by a
// listing that now asks 0.0001 per GH.
//
// Threads: a pure function of its arguments; any thread, no lock, no state.
// Lifetimes: nothing is kept; the arguments are only read, never changed.
//
// Throws: StewardCoreError "provider_price_unit_changed" when the listing has
// no price map or no price unit at all (nothing can be compared; the caller's
// pass ends); core::DecimalInvalidOperation when the intent's candidate is no
// decimal text. A listing that cannot show the intent's price (currency not
// enabled or another one named, price unusable or past 12 decimals, a unit
// that is no hash unit) does not settle it and raises nothing.
#include "core/json.hpp"
#include "pricewright/customer_state.hpp"

namespace steward_core {

// True when `listing` (the exact listing of the intent's rig) settles `intent`.
bool readback_settles(const core::json::Value& listing, const customer_state::PriceIntent& intent);

}  // namespace steward_core
