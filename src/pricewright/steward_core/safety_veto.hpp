#pragma once
// The local safety veto: whether a price the pricing advisor proposed may be
// written. The advisor recommends; the owner's limits decide. A candidate is
// accepted only inside the closed interval
//   [max(protected_floor, economic_floor, visibility_floor, permitted_min,
//        daily_lower, C - step_down),
//    min(permitted_max, daily_upper, C + step_up)]
// around the listing's current price C (read again from the listing, not
// from the context), and only while a day of the whole capacity at that
// price, after the fee and the exchange haircut, still earns the owner's
// daily cost at the quote and conversion rate given now.
//
// Exact decimals in SERVICE_CONTEXT (28 digits, half to even per operation);
// policy members are compared as written (the wire values of floors.hpp),
// the candidate exactly as written, never rounded.
//
// Threads: a pure check of its arguments; any thread, no lock, no state
// (it also runs inside the gateway's dispatch, before a price write leaves).
// Lifetimes: nothing is kept; the arguments are only read, never changed.
//
// Throws, first that applies:
//   StewardCoreError "provider_amount_invalid" (candidate not a finite
//     decimal above 0); the refusals of native_price()
//     (steward_core/rig_records.hpp) and units::UnitError for a listing price
//     unit that is no hash unit; "local_price_safety_veto" (outside the
//     interval); "local_cost_floor_veto" (below the daily cost).
//   Inputs of a shape floors.hpp never builds (a policy member, capacity or
//   setting amount that is no decimal text, an unknown unit) end in
//   core::DecimalInvalidOperation or units::UnitError, without a code.
#include <string>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace steward_core {

// Returns when `candidate` may be written; refuses otherwise. `context` and
// `policy` are the advisor inputs of local_policy(), `record` the exact
// listing, `btc_usd` the quote, `conversion` the BTC value of one unit of the
// context's currency (fx()), `setting` the stored rig policy.
void safe_candidate(const core::json::Value& candidate, const core::json::Object& context,
                    const core::json::Object& policy, const core::json::Value& record, const core::Decimal& btc_usd,
                    const core::Decimal& conversion, const core::json::Object& setting);

// The rig record's form of an advisor unit: "H" is "hash", others in lower
// case.
std::string canonical_unit(const std::string& advisor_unit);

}  // namespace steward_core
