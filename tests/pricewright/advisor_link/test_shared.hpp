#pragma once
// What the advisor_link tests share: the refusal code reader and a valid
// context and policy that tests vary one member at a time.
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "pricewright/advisor_link.hpp"
#include "support/refusal.hpp"

namespace advisor_link_tests {

namespace json = core::json;

// The TrustLinkError code `f` raises ("" when none); what() must be the code.
template <typename F>
std::string code_of(F&& f) {
  return support::bare_refusal_code<advisor_link::TrustLinkError>(std::forward<F>(f));
}

inline json::Value parse(std::string_view text) { return json::parse(text); }
inline json::Object parse_object(std::string_view text) { return json::parse(text).as_object(); }

inline constexpr const char* kContext = R"({
  "provider": "miningrigrentals",
  "algorithm_source": "authenticated_rig_mine",
  "algorithm": "sha256",
  "catalog_revision": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "region": "eu-west",
  "capacity_unit": "TH",
  "rate_unit": "TH",
  "currency": "BTC",
  "price_unit": "BTC/TH/day",
  "period_seconds": 86400,
  "advertised_capacity": "100",
  "current_price": "0.0001",
  "enabled_currencies": ["BCH", "BTC"],
  "own_listing_ids": ["9", "10", "123"]
})";

inline constexpr const char* kPolicy = R"({
  "revision": "rev-7",
  "protected_floor": "0.00005",
  "permitted_min": "0.00006",
  "permitted_max": "0.0002",
  "premium_fraction": "0.1",
  "step_up": "0.00001",
  "step_down": "0.00001",
  "cooldown_seconds": 600,
  "last_price_change_at": 1700000000,
  "delivery_ok": true,
  "booking_safe": true,
  "uncertain_write": false
})";

}  // namespace advisor_link_tests
