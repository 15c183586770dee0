#pragma once
// Hash-rate units and the exact arithmetic between them: canonical unit
// names and aliases, marketplace rate units such as "BTC/TH/day", exact
// powers of ten, exact non-negative amounts, and the price, hash-rate and
// rental-total conversions. Money stays in Decimal; only the functions that
// are documented to return a double convert the final decimal.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace units {

using core::Decimal;
using core::json::Value;

// Every refusal of this module. Its message is one of the fixed sentences.
class UnitError : public core::ValueError {
 public:
  explicit UnitError(const std::string& message) : core::ValueError(message) {}
  ~UnitError() override;
};

// Canonical hash units per PH; its keys are the set of known units.
extern const std::map<std::string, double, std::less<>> HASH_UNITS_PER_PH;
// TH per one canonical hash unit (floating-point hash-rate conversions only).
extern const std::map<std::string, double, std::less<>> TH_PER_HASH_UNIT;

// The five codes accepted as a rate prefix and as a settlement currency.
bool is_currency_code(std::string_view upper_code);

// Canonical unit ("hash", "kh", ..., "eh") of a unit name or alias.
std::string normalize_unit(const Value& value);

// (canonical unit, "day") of a rate unit text such as "BTC/TH/day".
std::pair<std::string, std::string> parse_rate_unit(const Value& value, bool require_period = false);

// 10^0 .. 10^18 as an exact integer decimal.
Decimal hash_factor(const Value& unit);

// The value's text form read as a finite, non-negative decimal, exponent
// kept as written ("1.50" stays 1.50). Doubles go through their shortest text.
Decimal decimal_amount(const Value& value);

// rates["exact_rates"][currency] when present, else rates[currency], else 0.
Decimal conversion_decimal(const core::json::Object& rates, std::string_view currency);

// A price per one `unit` of hash rate per day in `currency`.
struct NativeRate {
  Decimal amount;
  std::string unit;
  std::string currency;
  std::string period = "day";

  static NativeRate parse(const Value& amount, const Value& unit, const Value& currency,
                          const Value& period = Value("day"));
  // Price per PH per day (60 digits).
  Decimal per_ph_day() const;
  // Price of `capacity` `capacity_unit` for `hours` hours (60 digits).
  Decimal total(const Value& capacity, const Value& capacity_unit, const Value& hours = Value(24)) const;
  // {"amount", "unit", "currency", "period"}, amount in scientific text.
  core::json::Object to_dict() const;
};

// Price per `unit` per day from a price per PH per day (60 digits).
Decimal native_price_from_per_ph(const Value& price, const Value& unit);

// Numeric equality of two amounts (1.0 equals 1).
bool capacity_equal(const Value& left, const Value& right);

// A JSON number or a numeric text (decimal or exponent notation, ASCII
// digits, surrounding white space ignored) as a finite double; `default_value`
// when unreadable or not finite. Never throws.
[[nodiscard]] std::optional<double> finite_float(const Value& value,
                                                 std::optional<double> default_value = std::nullopt);

double price_to_btc_per_ph_day(const Value& price, const Value& unit);
double price_from_btc_per_ph_day(const Value& price, const Value& unit);
double hashrate_to_th(const Value& value, const Value& unit);
double th_to_hashrate(const Value& value_th, const Value& unit);
double total_btc_for_hours(const Value& price_btc_per_ph_day, const Value& hashrate_th, const Value& hours);
// Lowest BTC/PH/day at which `minimum_hours` at `hashrate_th` reaches the charge.
double visibility_floor_btc_per_ph_day(const Value& minimum_charge_btc, const Value& hashrate_th,
                                       const Value& minimum_hours);
// Smallest multiple of `increment_hours` whose rental reaches the charge.
double minimum_hours_for_price(const Value& minimum_charge_btc, const Value& hashrate_th,
                               const Value& price_btc_per_ph_day, const Value& increment_hours = Value(1.0));

struct PriceReconciliation {
  double expected_hour_btc = 0.0;
  std::optional<double> returned_hour_btc;
  std::optional<double> relative_error;
  bool consistent = false;
};

PriceReconciliation reconcile_hour_total(const Value& price_btc_per_ph_day, const Value& advertised_th,
                                         const Value& returned_hour_btc, double tolerance = 0.03);

}  // namespace units
