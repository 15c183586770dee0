/*
 * Converts hashrate units and mining prices between forms read loosely from JSON values. Unit text
 * is normalised through aliases to one of seven canonical names whose power of ten drives the
 * exact Decimal conversions; rate texts such as "BTC/TH/day" are split, stripped of a leading
 * currency and checked for a daily period. Double-based helpers validate input through
 * finite_float and a canonical unit before converting; the price, hour and floor calculations use
 * Decimal arithmetic at CONTEXT60 or CONTEXT28 and return doubles. Invalid input throws UnitError
 * with a fixed message.
 */
#include "pricewright/units.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/text.hpp"

namespace units {

UnitError::~UnitError() = default;

namespace {

using core::CONTEXT28;
using core::CONTEXT60;

struct UnitRow {
  std::string_view name;
  int exponent;  // hashes per unit = 10^exponent
};
// Canonical names are lowercase; normalize_unit accepts only these seven after applying
// UNIT_ALIASES.
constexpr auto UNIT_ROWS = std::to_array<UnitRow>({
    {"hash", 0},
    {"kh", 3},
    {"mh", 6},
    {"gh", 9},
    {"th", 12},
    {"ph", 15},
    {"eh", 18},
});

constexpr auto UNIT_ALIASES = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"h", "hash"},
    {"hashes", "hash"},
    {"k", "kh"},
    {"m", "mh"},
    {"g", "gh"},
    {"t", "th"},
    {"p", "ph"},
    {"e", "eh"},
});

constexpr auto CURRENCY_CODES = std::to_array<std::string_view>({"BCH", "BTC", "ETH", "LTC", "DOGE"});
constexpr auto DAILY_PERIODS = std::to_array<std::string_view>({"d", "24h", "day", "days", "daily"});

const char* const MSG_AMOUNT = "amount must be a finite non-negative decimal";
const char* const MSG_RATE = "rate must specify a supported hash unit and daily period";
const char* const MSG_DAILY = "only daily provider rates are supported";

// Text form where absent, empty, false and zero values read as "".
std::string loose_text(const Value& value) {
  if (core::json::is_falsy(value)) return {};
  return core::json::text_form(value);
}

int unit_exponent(std::string_view canonical) {
  for (const auto& row : UNIT_ROWS) {
    if (row.name == canonical) return row.exponent;
  }
  throw UnitError("unsupported hash unit: " + core::text::py_repr(canonical));  // unreachable for canonical input
}

// Builds "1" followed by `exponent` zeros, for example 3 gives "1000", so the factor is exact
// rather than a rounded power.
Decimal power_of_ten(int exponent) {
  std::string digits(exponent + 1, '0');
  digits[0] = '1';
  return Decimal::from_integer_text(digits);
}

// The value read as a finite decimal of either sign, or nothing.
std::optional<Decimal> read_decimal(const Value& value) {
  std::optional<Decimal> d;
  if (value.is_decimal()) {
    d = value.as_decimal();
  } else if (value.is_number()) {
    d = Decimal::from_double(value.as_double());
  } else if (value.is_string() || value.is_integer()) {
    d = Decimal::try_parse(core::text::strip(core::json::text_form(value)));
  }
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

// Accepts an optional sign, digits with an optional fraction holding at least one digit in all,
// and an optional exponent that must have digits: ".5" and "5." pass, ".", "1e" and "inf" fail;
// the text must already be stripped.
bool is_float_text(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// Decimal or exponent notation to a double, as float() does for such texts
// (an underflow gives a signed zero, an overflow nothing).
std::optional<double> float_from_text(std::string_view raw) {
  const std::string t = core::text::strip(raw);
  if (!is_float_text(t)) return std::nullopt;
  std::string_view body = t;
  // std::from_chars refuses a leading '+', so it is removed here while the sign check below still
  // uses the full text.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double d = 0.0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (result.ptr != body.data() + body.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    const auto exact = Decimal::try_parse(t);
    // An out-of-range result is told apart by magnitude: "1e-400" has adjusted exponent -400 and
    // gives 0.0 ("-1e-400" gives -0.0), while "1e400" gives nothing.
    if (exact && exact->is_finite() && (exact->is_zero() || exact->adjusted() < 0)) {
      return exact->is_signed() ? -0.0 : 0.0;
    }
    return std::nullopt;
  }
  if (result.ec != std::errc()) return std::nullopt;
  return d;
}

// Splits at every run of '*', '/' and (Unicode) white space.
std::vector<std::string> split_rate(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) pieces.push_back(std::move(current));
    current.clear();
  };
  const auto cps = core::text::decode_utf8(text);
  if (!cps) {
    // Not valid UTF-8: split on the ASCII separators only; the piece is refused later.
    for (char c : text) {
      if (c == '*' || c == '/' || c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f')) {
        flush();
      } else {
        current.push_back(c);
      }
    }
    flush();
    return pieces;
  }
  for (char32_t cp : *cps) {
    if (cp == U'*' || cp == U'/' || core::text::is_space(cp)) {
      flush();
    } else {
      core::text::append_utf8(current, cp);
    }
  }
  flush();
  return pieces;
}

// The unit is normalised before the value is checked, so an unsupported unit throws its own
// message even when the value is invalid too.
double require_non_negative(const Value& value, const std::string& unit_out_message, std::string& unit,
                            const Value& unit_value) {
  const auto f = finite_float(value);
  unit = normalize_unit(unit_value);
  if (!f || *f < 0) throw UnitError(unit_out_message);
  return *f;
}

const Decimal& decimal_24() {
  static const Decimal d = Decimal::from_int(24);
  return d;
}
const Decimal& decimal_1000() {
  static const Decimal d = Decimal::from_int(1000);
  return d;
}

}  // namespace

// Units per petahash, for example 1e3 for "th" because one PH is 1000 TH.
const std::map<std::string, double, std::less<>> HASH_UNITS_PER_PH{
    {"hash", 1e15}, {"kh", 1e12}, {"mh", 1e9}, {"gh", 1e6}, {"th", 1e3}, {"ph", 1.0}, {"eh", 1e-3},
};

const std::map<std::string, double, std::less<>> TH_PER_HASH_UNIT{
    {"hash", 1e-12}, {"kh", 1e-9}, {"mh", 1e-6}, {"gh", 1e-3}, {"th", 1.0}, {"ph", 1e3}, {"eh", 1e6},
};

bool is_currency_code(std::string_view upper_code) {
  for (auto code : CURRENCY_CODES) {
    if (code == upper_code) return true;
  }
  return false;
}

// For example " T " is stripped and lower-cased to "t", then aliased to "th"; the error shows a
// string input in quoted form and any other value in its text form.
std::string normalize_unit(const Value& value) {
  std::string text = core::text::lower(core::text::strip(loose_text(value)));
  for (const auto& [alias, unit] : UNIT_ALIASES) {
    if (text == alias) {
      text = unit;
      break;
    }
  }
  for (const auto& row : UNIT_ROWS) {
    if (row.name == text) return text;
  }
  const std::string shown = value.is_string() ? core::text::py_repr(value.as_string()) : core::json::text_form(value);
  throw UnitError("unsupported hash unit: " + shown);
}

std::pair<std::string, std::string> parse_rate_unit(const Value& value, bool require_period) {
  const std::string text = core::text::lower(core::text::strip(loose_text(value)));
  std::vector<std::string> pieces = split_rate(text);
  // A currency piece is dropped only when exactly three pieces exist, so "btc/th/day" becomes
  // ["th", "day"] while "btc/th" stays two pieces and fails as a unit.
  if (pieces.size() == 3 && is_currency_code(core::text::ascii_upper(pieces.front()))) {
    pieces.erase(pieces.begin());
  }
  if (pieces.empty() || pieces.size() > 2 || (require_period && pieces.size() != 2)) {
    throw UnitError(MSG_RATE);
  }
  std::string unit = normalize_unit(Value(pieces[0]));
  // Without a period piece the rate is taken as daily; whatever daily word was given, the returned
  // period is always "day".
  const std::string period = pieces.size() == 2 ? pieces[1] : std::string("day");
  bool daily = false;
  for (auto word : DAILY_PERIODS) daily = daily || word == period;
  if (!daily) throw UnitError(MSG_DAILY);
  return {std::move(unit), "day"};
}

Decimal hash_factor(const Value& unit) { return power_of_ten(unit_exponent(normalize_unit(unit))); }

Decimal decimal_amount(const Value& value) {
  std::optional<Decimal> d;
  if (value.is_decimal()) {
    d = value.as_decimal();
  } else if (value.is_number()) {
    d = Decimal::from_double(value.as_double());
  } else {
    d = Decimal::try_parse(core::text::strip(core::json::text_form(value)));
  }
  if (!d || !d->is_finite() || *d < Decimal()) throw UnitError(MSG_AMOUNT);
  return *std::move(d);
}

// Looks first in the "exact_rates" object, then at the top level; a non-object "exact_rates" is
// ignored and a missing currency gives zero.
Decimal conversion_decimal(const core::json::Object& rates, std::string_view currency) {
  if (const Value* exact = rates.find("exact_rates"); exact && exact->is_object()) {
    if (const Value* entry = exact->as_object().find(currency)) return decimal_amount(*entry);
  }
  if (const Value* entry = rates.find(currency)) return decimal_amount(*entry);
  return decimal_amount(Value(0));
}

NativeRate NativeRate::parse(const Value& amount, const Value& unit, const Value& currency, const Value& period) {
  // Joining with "*" gives parse_rate_unit exactly two pieces, for example "TH*day"; a unit that
  // itself holds a separator, such as "th/day", makes three pieces and throws MSG_RATE.
  const std::string joined = core::json::text_form(unit) + "*" + core::json::text_form(period);
  NativeRate rate;
  rate.unit = parse_rate_unit(Value(joined), true).first;
  rate.currency = core::text::ascii_upper(core::json::text_form(currency));
  if (!is_currency_code(rate.currency)) throw UnitError("unsupported settlement currency");
  rate.amount = decimal_amount(amount);
  rate.period = "day";
  return rate;
}

Decimal NativeRate::per_ph_day() const {
  // Scales a per-unit daily amount to per-PH: 0.001 per TH/day times 10^15 over 10^12 gives 1 per
  // PH/day.
  return amount.mul(power_of_ten(15), CONTEXT60).div(hash_factor(Value(unit)), CONTEXT60);
}

// Amount times capacity times the ratio of capacity unit to rate unit, times hours over 24: 1 per
// PH/day for 500 TH over 12 hours gives 1*500*10^12/10^15 = 0.5, then 0.5*12/24 = 0.25.
Decimal NativeRate::total(const Value& capacity, const Value& capacity_unit, const Value& hours) const {
  Decimal result = amount.mul(decimal_amount(capacity), CONTEXT60);
  result = result.mul(hash_factor(capacity_unit), CONTEXT60);
  result = result.div(hash_factor(Value(unit)), CONTEXT60);
  result = result.mul(decimal_amount(hours), CONTEXT60);
  return result.div(decimal_24(), CONTEXT60);
}

core::json::Object NativeRate::to_dict() const {
  return core::json::Object{
      {"amount", Value(amount.to_string())},
      {"unit", Value(unit)},
      {"currency", Value(currency)},
      {"period", Value(period)},
  };
}

// Inverse of per_ph_day: 1 per PH/day in "th" gives 10^12/10^15 = 0.001.
Decimal native_price_from_per_ph(const Value& price, const Value& unit) {
  return decimal_amount(price).mul(hash_factor(unit), CONTEXT60).div(power_of_ten(15), CONTEXT60);
}

// Compares numeric values, so "1.0" and 1 count as equal; any invalid or negative side throws
// MSG_AMOUNT.
bool capacity_equal(const Value& left, const Value& right) {
  const Decimal a = decimal_amount(left);
  const Decimal b = decimal_amount(right);
  return a.compare(b) == 0;
}

// Integers are read from their digit text, so one too large for a double gives the default rather
// than infinity; booleans, null and containers also give the default.
std::optional<double> finite_float(const Value& value, std::optional<double> default_value) {
  std::optional<double> d;
  try {
    switch (value.kind()) {
      case core::json::Kind::number:
        d = value.as_double();
        break;
      case core::json::Kind::integer:
        d = float_from_text(value.integer_digits());
        break;
      case core::json::Kind::decimal:
        if (value.as_decimal().is_finite()) d = value.as_decimal().to_double();
        break;
      case core::json::Kind::string:
        d = float_from_text(value.as_string());
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    d.reset();
  }
  if (!d || !std::isfinite(*d)) return default_value;
  return d;
}

double price_to_btc_per_ph_day(const Value& price, const Value& unit) {
  std::string canonical;
  require_non_negative(price, "price must be a finite non-negative number", canonical, unit);
  // The double check only validates the price and unit; the result itself comes from the exact
  // Decimal path on the original value.
  return NativeRate::parse(price, Value(canonical), Value("BTC")).per_ph_day().to_double();
}

double price_from_btc_per_ph_day(const Value& price, const Value& unit) {
  std::string canonical;
  require_non_negative(price, "price must be a finite non-negative number", canonical, unit);
  return native_price_from_per_ph(price, Value(canonical)).to_double();
}

double hashrate_to_th(const Value& value, const Value& unit) {
  std::string canonical;
  const double v = require_non_negative(value, "hashrate must be a finite non-negative number", canonical, unit);
  // The lookup cannot miss: every canonical name from normalize_unit is a key of TH_PER_HASH_UNIT;
  // for example 2 "ph" gives 2000 TH.
  return v * TH_PER_HASH_UNIT.find(canonical)->second;
}

double th_to_hashrate(const Value& value_th, const Value& unit) {
  std::string canonical;
  const double v = require_non_negative(value_th, "hashrate must be a finite non-negative number", canonical, unit);
  return v / TH_PER_HASH_UNIT.find(canonical)->second;
}

double total_btc_for_hours(const Value& price_btc_per_ph_day, const Value& hashrate_th, const Value& hours) {
  return NativeRate::parse(price_btc_per_ph_day, Value("ph"), Value("BTC"))
      .total(hashrate_th, Value("th"), hours)
      .to_double();
}

double visibility_floor_btc_per_ph_day(const Value& minimum_charge_btc, const Value& hashrate_th,
                                       const Value& minimum_hours) {
  // Only inputs that read as numbers are checked here; unreadable ones reach decimal_amount below
  // and throw MSG_AMOUNT instead.
  for (const Value* v : {&minimum_charge_btc, &hashrate_th, &minimum_hours}) {
    const auto d = read_decimal(*v);
    if (d && *d <= Decimal()) throw UnitError("visibility-floor inputs must be positive");
  }
  const Decimal charge = decimal_amount(minimum_charge_btc);
  const Decimal rate = decimal_amount(hashrate_th);
  const Decimal hours = decimal_amount(minimum_hours);
  const Decimal numerator = charge.mul(decimal_24(), CONTEXT28);
  // Charge times 24 over hours times PH: charge 0.001, 1000 TH and 24 hours give 0.024 / (24*1) =
  // 0.001 BTC per PH/day.
  const Decimal denominator = hours.mul(rate, CONTEXT28).div(decimal_1000(), CONTEXT28);
  return numerator.div(denominator, CONTEXT28).to_double();
}

double minimum_hours_for_price(const Value& minimum_charge_btc, const Value& hashrate_th,
                               const Value& price_btc_per_ph_day, const Value& increment_hours) {
  if (const auto p = read_decimal(price_btc_per_ph_day); p && *p <= Decimal()) {
    throw UnitError("price must be positive");
  }
  const Decimal charge = decimal_amount(minimum_charge_btc);
  const Decimal rate = decimal_amount(hashrate_th);
  const Decimal price = decimal_amount(price_btc_per_ph_day);
  const Decimal increment = decimal_amount(increment_hours);
  const Decimal raw =
      charge.mul(decimal_24(), CONTEXT28).div(price.mul(rate.div(decimal_1000(), CONTEXT28), CONTEXT28), CONTEXT28);
  // Rounds up to whole increments: charge 0.001, 500 TH and price 0.001 give 0.024 / 0.0005 = 48
  // hours, and an increment of 5 gives 9.6, rounded up to 10 steps, so 50 hours.
  const Decimal steps = raw.div(increment, CONTEXT28).to_integral(core::Rounding::ceiling);
  return steps.mul(increment, CONTEXT28).to_double();
}

PriceReconciliation reconcile_hour_total(const Value& price_btc_per_ph_day, const Value& advertised_th,
                                         const Value& returned_hour_btc, double tolerance) {
  PriceReconciliation result;
  result.expected_hour_btc = total_btc_for_hours(price_btc_per_ph_day, advertised_th, Value(1.0));
  const auto returned = finite_float(returned_hour_btc);
  // An unreadable or negative returned total leaves returned_hour_btc and relative_error unset and
  // consistent at its default.
  if (!returned || *returned < 0) return result;
  result.returned_hour_btc = returned;
  // A zero expected total has no relative error, so only an exact zero returned total is
  // consistent.
  if (result.expected_hour_btc == 0.0) {
    result.consistent = *returned == 0.0;
    return result;
  }
  // For example expected 0.0002 and returned 0.00021 give a relative error of 0.05, compared with
  // `tolerance` inclusively.
  const double error = std::fabs(*returned - result.expected_hour_btc) / std::fabs(result.expected_hour_btc);
  result.relative_error = error;
  result.consistent = error <= tolerance;
  return result;
}

}  // namespace units
