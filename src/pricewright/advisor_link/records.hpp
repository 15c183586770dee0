#pragma once
// The advisor records: value patterns and code sets, the context and policy
// the service sends to the advisor, their normalisers and digests.
// Threads: stateless (policy_defaults() is built once, thread-safely); any
// call may run from any thread at once.
// Throws: TrustLinkError "premium_response_invalid" (fail()),
// "premium_context_invalid", "premium_policy_invalid", "rig_id_invalid".
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/trust_link.hpp"

namespace advisor_link {

using trust_link::TrustLinkError;

// Value patterns; each must match the whole text, and only a text matches.
enum class Pattern {
  amount,  // 0, or 1-18 integer digits without a leading zero, optional 1-12 decimals not ending in 0
  digest,  // 64 lower-case hex digits
  label,   // 1-80 of A-Z a-z 0-9 _ . : / -
  rig,     // 1-20 digits without a leading zero
  token,   // 16-128 of A-Z a-z 0-9 _ -
};

bool match(Pattern pattern, std::string_view text);
bool match(Pattern pattern, const core::json::Value& value);
inline bool match(Pattern pattern, const std::string& text) { return match(pattern, std::string_view(text)); }
inline bool match(Pattern pattern, const char* text) { return match(pattern, std::string_view(text)); }

inline constexpr auto CURRENCIES = std::to_array<std::string_view>({"BTC", "LTC", "ETH", "DOGE", "BCH"});
inline constexpr auto UNITS = std::to_array<std::string_view>({"H", "KH", "MH", "GH", "TH", "PH", "EH"});

inline constexpr auto CONTEXT_FIELDS = std::to_array<std::string_view>({
    "provider",
    "algorithm_source",
    "algorithm",
    "catalog_revision",
    "region",
    "capacity_unit",
    "rate_unit",
    "currency",
    "price_unit",
    "period_seconds",
    "advertised_capacity",
    "current_price",
    "enabled_currencies",
    "own_listing_ids",
});

inline constexpr auto POLICY_FIELDS = std::to_array<std::string_view>({
    "revision",
    "protected_floor",
    "economic_floor",
    "opportunity_floor",
    "visibility_floor",
    "permitted_min",
    "permitted_max",
    "premium_fraction",
    "step_up",
    "step_down",
    "hysteresis_fraction",
    "daily_lower",
    "daily_upper",
    "cooldown_seconds",
    "last_price_change_at",
    "delivery_ok",
    "booking_safe",
    "uncertain_write",
});

// The members a policy may leave out, with their values, in this order:
// economic_floor, opportunity_floor, visibility_floor, daily_lower,
// daily_upper, hysteresis_fraction.
const core::json::Object& policy_defaults();

inline constexpr std::string_view RIG_IDENTITY_PREFIX = "orbisk:tariff_pilot:rig:v1:miningrigrentals:";

// TrustLinkError "premium_response_invalid".
[[noreturn]] void fail();

// True for a JSON integer (never a boolean or a number with a fraction) not
// below `minimum`, of any size.
bool is_int(const core::json::Value& value, std::int64_t minimum = 0);

// SHA-256 hex of the canonical JSON of `value` (keys sorted at every level,
// top-level "signature" left out).
std::string digest_value(const core::json::Object& value);

// SHA-256 hex of RIG_IDENTITY_PREFIX + rig_id. "rig_id_invalid" unless
// rig_id is a rig id text.
std::string rig_identity(std::string_view rig_id);

// A copy of a valid advisor context; "premium_context_invalid" otherwise.
core::json::Object normalize_context(const core::json::Value& value);

// The policy merged over policy_defaults() (given members win; the defaults'
// members come first); "premium_policy_invalid" unless valid.
core::json::Object normalize_policy(const core::json::Value& value);

}  // namespace advisor_link
