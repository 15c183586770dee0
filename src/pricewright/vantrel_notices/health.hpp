#pragma once
// The rules of paired-miner health over one listing's device rows, each on
// its own and free of storage, so AlertObservations::health only gathers the
// rows, keeps the share counters and records what the rules decide.
// Threads: pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace vantrel_notices {

// A measure (decimal text, integer, exact decimal or double) as a bounded
// decimal: magnitudes of 10^100 and more become 10^100, below 10^-100 zero,
// and only the first 60 significant digits are kept. DecimalInvalidOperation
// when it is not a number.
core::Decimal measure(const core::json::Value& value);

// The device rows of one listing, in the order the miners were listed.
using DeviceRows = std::vector<const core::json::Object*>;

struct ListingHealth {
  bool current = true;    // every row is mapped to the listing as it is now
  bool offline = false;   // some miner is unreachable or timed out
  bool all_fresh = true;  // every row is a fresh reading
};

ListingHealth listing_health(const DeviceRows& rows);

// The miner_offline observation: true when a miner is unreachable, false
// when every reading is fresh, nothing otherwise (or when the listing is not
// current).
std::optional<bool> offline_observation(const ListingHealth& health);

// The hottest temperature of the listing, only when every miner reports one.
// DecimalError when a temperature is not a number.
std::optional<core::Decimal> hottest_temperature(const DeviceRows& rows);

// Whether a miner's share counters moved in a way that counts: between 5 and
// 180 seconds since the previous reading and neither counter going back.
bool counted_share_delta(std::int64_t elapsed_seconds, const core::Decimal& accepted_delta,
                         const core::Decimal& rejected_delta);

// The miner_rejects observation over a listing's summed deltas: whether the
// rejected share is at least `reject_percent`; nothing below 10 shares.
std::optional<bool> rejects_observation(const core::Decimal& accepted, const core::Decimal& rejected,
                                        const core::Decimal& reject_percent);

// The rental_hashrate_mismatch observation from the service's delivery check
// text of the listing: whether the reported rate is below advertised; nothing
// when there is no such check.
std::optional<bool> rate_mismatch_observation(const core::json::Object& aggregates, std::string_view rig_id);

}  // namespace vantrel_notices
