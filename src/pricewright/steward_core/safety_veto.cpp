/*
 * The safety veto checks the candidate price against the tightest policy bounds and the step
 * limits around the listing's current price. It then compares the day's net income at that price
 * with the day's cost. All arithmetic is exact Decimal in SERVICE_CONTEXT. The first failing check
 * throws, and a normal return means the candidate passed.
 */
#include "pricewright/steward_core/safety_veto.hpp"

#include <array>
#include <string_view>

#include "core/text.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/units.hpp"

namespace steward_core {

namespace {

using core::Decimal;
using core::json::Object;
using core::json::Value;

// A member read as the exact decimal it spells; the veto trusts its inputs'
// shapes, so anything else is the decimal conversion failure.
Decimal exact(const Object& map, std::string_view name) {
  const Value* value = map.find(name);
  if (value != nullptr) {
    if (value->is_string()) return Decimal::parse(value->as_string());
    if (value->is_integer()) return Decimal::from_integer_text(value->integer_digits());
    if (value->is_decimal()) return value->as_decimal();
  }
  throw core::DecimalInvalidOperation("conversion of " + std::string(name));
}

// A missing or non-text member becomes the empty text rather than throwing here.
std::string text(const Object& map, std::string_view name) {
  const Value* value = map.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

constexpr auto kLowerBounds = std::to_array<std::string_view>(
    {"protected_floor", "economic_floor", "visibility_floor", "permitted_min", "daily_lower"});

}  // namespace

std::string canonical_unit(const std::string& advisor_unit) {
  // Only the exact text "H" maps to "hash"; "h" lowers to itself.
  return advisor_unit == "H" ? std::string("hash") : core::text::lower(advisor_unit);
}

void safe_candidate(const Value& candidate, const Object& context, const Object& policy, const Value& record,
                    const Decimal& btc_usd, const Decimal& conversion, const Object& setting) {
  const auto ctx = SERVICE_CONTEXT;
  const Decimal price = amount(candidate, true);  // A, as written
  const std::string rate_unit = canonical_unit(text(context, "rate_unit"));
  const Decimal current = native_price(record, text(context, "currency"), rate_unit);  // C

  Decimal lower = exact(policy, kLowerBounds.front());
  // The lower bound is the largest of the five floors, and the upper bound is the smaller of
  // permitted_max and daily_upper.
  for (std::size_t i = 1; i < kLowerBounds.size(); ++i) lower = Decimal::max(lower, exact(policy, kLowerBounds[i]));
  const Decimal upper = Decimal::min(exact(policy, "permitted_max"), exact(policy, "daily_upper"));
  // Worked: C 0.0010 with step_up 0.0002 and step_down 0.0001 allows 0.0009 to 0.0012, before the
  // policy bounds apply. A price equal to a bound passes.
  if (price < lower || price > upper || price > current.add(exact(policy, "step_up"), ctx) ||
      price < current.sub(exact(policy, "step_down"), ctx)) {
    throw StewardCoreError("local_price_safety_veto");
  }

  // Capacity × factor(capacity unit) ÷ factor(rate unit), so the capacity is counted in the unit
  // the price is quoted per.
  const Decimal capacity = exact(context, "advertised_capacity")
                               .mul(units::hash_factor(Value(canonical_unit(text(context, "capacity_unit")))), ctx)
                               .div(units::hash_factor(Value(rate_unit)), ctx);  // U
  const Decimal hundred = Decimal::from_int(100);
  // Net USD per day: price × capacity in the listing currency, converted to BTC and then to USD,
  // less the exchange haircut and the fee. For example, fee_percent 3 multiplies by 0.97.
  const Decimal net = price
                          .mul(capacity, ctx)  // N
                          .mul(conversion, ctx)
                          .mul(btc_usd, ctx)
                          .mul(FX_HAIRCUT(), ctx)
                          .mul(Decimal::from_int(1).sub(exact(setting, "fee_percent").div(hundred, ctx), ctx), ctx);
  // Daily cost is watts × 24 / 1000 kWh times the power price, plus the fixed cost and the owner's
  // minimum net. For example, 1500 W at 0.10 gives 3.6 USD before the fixed terms.
  const Decimal daily_cost = exact(setting, "power_watts")  // K
                                 .mul(Decimal::from_int(24), ctx)
                                 .div(Decimal::from_int(1000), ctx)
                                 .mul(exact(setting, "electricity_usd_kwh"), ctx)
                                 .add(exact(setting, "fixed_cost_usd_day"), ctx)
                                 .add(exact(setting, "minimum_net_usd_day"), ctx);
  // Net exactly equal to the cost passes.
  if (net < daily_cost) throw StewardCoreError("local_cost_floor_veto");
}

}  // namespace steward_core
