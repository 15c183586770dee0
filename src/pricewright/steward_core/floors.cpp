/*
 * Derives the native-currency price floors for one listing and packages them as the advisor's
 * normalized context and policy. price_floors first refuses a rig that is held, offline, rented,
 * not enabled for the currency, or carrying bookings or an unresolved write. It then computes the
 * economic, visibility and configured floors in SERVICE_CONTEXT decimal arithmetic. local_policy
 * calls price_floors and adds the listing's units, sorted currencies, owner ids, step and daily
 * band.
 */
#define PW_STEWARD_CORE_INTERNAL
#include "pricewright/steward_core/floors.hpp"

#include <algorithm>
#include <set>

#include "pricewright/advisor_link.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/steward_core/internal.hpp"
#include "pricewright/units.hpp"

namespace steward_core {

namespace {

using core::Decimal;
using core::json::Array;
using core::json::Object;
using core::json::Value;

const Value kNull;

// An absent member reads as a shared null value. Callers can then rely on is_falsy and text_of
// instead of testing for absence.
const Value& member(const Object& map, std::string_view name) {
  const Value* found = map.find(name);
  return found ? *found : kNull;
}

const Value& member(const Value& value, std::string_view name) {
  return value.is_object() ? member(value.as_object(), name) : kNull;
}

struct Constants {
  Decimal zero = Decimal();
  Decimal one = Decimal::from_int(1);
  Decimal hours_per_day = Decimal::from_int(24);
  Decimal watts_per_kilowatt = Decimal::from_int(1000);
  Decimal hundred = Decimal::from_int(100);
  Decimal step_fraction = Decimal::parse("0.02");
  Decimal smallest_step = Decimal::parse("0.000000000001");
  Decimal band_lower = Decimal::parse("0.9");
  Decimal band_upper = Decimal::parse("1.1");
};

const Constants& constants() {
  static const Constants values;
  return values;
}

std::string text_of(const Value& value) { return value.is_string() ? value.as_string() : std::string(); }

bool enabled_on(const Object& rig_record, const std::string& currency) {
  const Value& currencies = member(rig_record, "currencies");
  if (!currencies.is_array()) return false;
  const Array& codes = currencies.as_array();
  return std::any_of(codes.begin(), codes.end(),
                     [&](const Value& code) { return code.is_string() && code.as_string() == currency; });
}

// The owner's ids once each, in numeric order ("9" before "10").
Array listing_ids(const std::vector<std::string>& observed) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& id : observed) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return internal::compare_digits(a, b) < 0; });
  Array out;
  for (std::string& id : ids) out.emplace_back(std::move(id));
  return out;
}

}  // namespace

// "hash" becomes "H", and any other unit is ASCII upper-cased, so "th" gives "TH".
std::string advisor_unit(const std::string& canonical_unit) {
  if (canonical_unit == "hash") return "H";
  std::string upper = canonical_unit;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

PriceFloors price_floors(const Value& record, const Object& rig_record, const Object& setting, const Value& pricing,
                         const Decimal& btc_usd, const ListingSituation& situation) {
  const Constants& k = constants();
  const auto ctx = SERVICE_CONTEXT;
  PriceFloors f;
  f.currency = text_of(member(setting, "currency"));

  // Any one of these refuses: a hold reason set, the rig not online, the rig rented, or the
  // currency not in the rig's currency list.
  if (!core::json::is_falsy(member(rig_record, "hold_reason")) || core::json::is_falsy(member(rig_record, "online")) ||
      !core::json::is_falsy(member(rig_record, "rented")) || !enabled_on(rig_record, f.currency)) {
    internal::refuse("rig_not_safe_for_pricing");
  }
  if (!situation.bookings_clear || situation.uncertain) internal::refuse("booking_or_prior_write_unresolved");

  const Value& price_unit = member(rig_record, "price_unit");
  f.current = native_price(record, f.currency, text_of(price_unit));
  f.conversion = fx(pricing, f.currency);
  // A non-positive BTC/USD quote refuses here, before it could zero the USD value that the
  // economic floor divides by.
  if (btc_usd <= k.zero) internal::refuse("usd_quote_unavailable");

  // Capacity × factor(capacity unit) ÷ factor(price unit), which expresses capacity in the unit
  // the price is quoted per.
  f.capacity = amount(member(rig_record, "capacity"), true)
                   .mul(units::hash_factor(member(rig_record, "capacity_unit")), ctx)
                   .div(units::hash_factor(price_unit), ctx);
  if (f.capacity <= k.zero) internal::refuse("capacity_unavailable");

  f.fee = amount(member(setting, "fee_percent")).div(k.hundred, ctx);
  f.premium = amount(member(setting, "premium_percent")).div(k.hundred, ctx);
  // Watts to kilowatt-hours per day, times the price per kilowatt-hour, plus
  // the fixed daily cost and the owner's minimum net income per day.
  f.daily_cost = amount(member(setting, "power_watts"))
                     .mul(k.hours_per_day, ctx)
                     .div(k.watts_per_kilowatt, ctx)
                     .mul(amount(member(setting, "electricity_usd_kwh")), ctx)
                     .add(amount(member(setting, "fixed_cost_usd_day")), ctx)
                     .add(amount(member(setting, "minimum_net_usd_day")), ctx);
  f.usd_value = btc_usd.mul(f.conversion, ctx).mul(FX_HAIRCUT(), ctx);
  // A fee of 100 percent or more would make (1 − fee) zero or negative. That divisor is used just
  // below, as is the USD value.
  if (f.usd_value <= k.zero || f.fee >= k.one) internal::refuse("currency_conversion_unavailable");

  // Economic floor = daily cost ÷ (USD value × capacity × (1 − fee)). Example: 1000 W at 0.10
  // USD/kWh costs 2.4 USD/day. With no other costs, USD value 1, capacity 10 and fee 0.03, the
  // floor is 2.4 ÷ 9.7 ≈ 0.2474.
  f.economic = f.daily_cost.div(f.usd_value.mul(f.capacity, ctx).mul(k.one.sub(f.fee, ctx), ctx), ctx);
  const Value& minhours = member(record, "minhours");
  // A falsy minhours, including an absent one, counts as one hour.
  f.hours = amount(core::json::is_falsy(minhours) ? Value(1) : minhours, true);
  // Visibility floor: the price at which a minimum-length rental is worth MINIMUM_RENTAL_BTC. That
  // is MINIMUM_RENTAL_BTC ÷ (conversion × capacity × hours ÷ 24).
  f.visibility =
      MINIMUM_RENTAL_BTC().div(f.conversion.mul(f.capacity, ctx).mul(f.hours, ctx).div(k.hours_per_day, ctx), ctx);
  f.minimum = amount(member(setting, "min_native_price"));
  // The largest of the three floors wins. A configured maximum below it refuses rather than being
  // clamped.
  f.protected_floor = Decimal::max(Decimal::max(f.economic, f.visibility), f.minimum);
  f.maximum = amount(member(setting, "max_native_price"), true);
  if (f.protected_floor > f.maximum) internal::refuse("configured_max_below_protected_floor");

  // The step is 2% of the current price, never below 1e-12. A current price of 0.5 gives a step of
  // 0.01.
  f.step = Decimal::max(f.current.mul(k.step_fraction, ctx), k.smallest_step);
  return f;
}

AdvisorInputs local_policy(const Value& record, const Object& rig_record, const Object& setting, const Value& pricing,
                           const Decimal& btc_usd, const ListingSituation& situation) {
  const Constants& k = constants();
  const auto ctx = SERVICE_CONTEXT;
  const PriceFloors f = price_floors(record, rig_record, setting, pricing, btc_usd, situation);
  const std::string currency = f.currency;
  const std::string price_unit = text_of(member(rig_record, "price_unit"));
  const std::string capacity_unit = text_of(member(rig_record, "capacity_unit"));

  Array enabled;
  // price_floors has already refused unless currencies is an array holding the currency.
  for (const Value& code : member(rig_record, "currencies").as_array()) enabled.push_back(code);
  // Sorting by text gives the same context for the same enabled set, whatever its stored order.
  std::sort(enabled.begin(), enabled.end(), [](const Value& a, const Value& b) { return text_of(a) < text_of(b); });
  const std::string rate_unit = advisor_unit(price_unit);
  Object context;
  context.set("provider", "miningrigrentals");
  context.set("algorithm_source", "authenticated_rig_mine");
  context.set("algorithm", member(rig_record, "algorithm"));
  context.set("catalog_revision", member(rig_record, "catalog_revision"));
  context.set("region", member(rig_record, "region"));
  context.set("advertised_capacity", member(rig_record, "capacity"));
  context.set("capacity_unit", advisor_unit(capacity_unit));
  context.set("rate_unit", rate_unit);
  context.set("currency", currency);
  context.set("enabled_currencies", std::move(enabled));
  context.set("price_unit", currency + "/" + rate_unit + "/day");
  context.set("period_seconds", 86400);
  context.set("current_price", plain(f.current));
  context.set("own_listing_ids", listing_ids(situation.observed_ids));
  Object normal_context = advisor_link::normalize_context(Value(std::move(context)));

  Object policy;
  // The revision is "customer-" followed by the first 24 characters of the setting's digest.
  policy.set("revision", "customer-" + digest(Value(setting)).substr(0, 24));
  policy.set("protected_floor", wire(f.protected_floor));
  policy.set("economic_floor", wire(f.economic));
  policy.set("opportunity_floor", "0");
  policy.set("visibility_floor", wire(f.visibility));
  // protected_floor already includes the configured minimum, so this equals the protected floor.
  policy.set("permitted_min", wire(Decimal::max(f.minimum, f.protected_floor)));
  policy.set("permitted_max", plain(f.maximum));
  policy.set("premium_fraction", plain(f.premium));
  policy.set("step_up", wire(f.step, false));
  policy.set("step_down", wire(f.step, false));
  // The daily band runs from 90% to 110% of the current price, so 0.5 gives 0.45 to 0.55.
  policy.set("daily_lower", wire(f.current.mul(k.band_lower, ctx)));
  policy.set("daily_upper", wire(f.current.mul(k.band_upper, ctx), false));
  policy.set("hysteresis_fraction", "0.03");
  policy.set("cooldown_seconds", 7200);
  policy.set("last_price_change_at", situation.last_change_at);
  policy.set("delivery_ok", !core::json::is_falsy(member(rig_record, "online")));
  policy.set("booking_safe", situation.bookings_clear);
  policy.set("uncertain_write", situation.uncertain);
  return AdvisorInputs{std::move(normal_context), advisor_link::normalize_policy(Value(std::move(policy)))};
}

}  // namespace steward_core
