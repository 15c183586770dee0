#pragma once
// Exact decimal numbers: sign, arbitrary-size coefficient, integer exponent.
// The subset of the General Decimal Arithmetic that the pricing rules use,
// exact to that standard in results and text forms. There is no
// global context: every rounding operation takes one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace core {

namespace detail {
struct DecimalBig;
}

enum class Rounding { half_even, half_up, ceiling, floor, down, up };

struct DecimalContext {
  int precision = 28;
  Rounding rounding = Rounding::half_even;
  // Exponent range of results (the standard's default); a result above
  // emax raises DecimalError("overflow"), one below emin becomes subnormal.
  std::int64_t emax = 999999;
  std::int64_t emin = -999999;
};
inline constexpr DecimalContext CONTEXT28{28, Rounding::half_even};
inline constexpr DecimalContext CONTEXT60{60, Rounding::half_even};

// Bounds on what `parse` accepts, so hostile text never allocates without bound.
struct DecimalLimits {
  std::size_t max_digits = 4096;           // coefficient digits as written
  std::int64_t max_abs_exponent = 999999;  // |exponent| as written (the default emax)
};

class Decimal {
 public:
  enum class Special : std::uint8_t { finite, infinity, nan };

  Decimal();  // 0 (exponent 0)
  Decimal(const Decimal&);
  Decimal(Decimal&&) noexcept;
  Decimal& operator=(const Decimal&);
  Decimal& operator=(Decimal&&) noexcept;
  ~Decimal();

  // Numeric text: Unicode white space around, an optional sign, ASCII digits
  // with an optional point and fraction, an optional exponent (e or E, an
  // optional sign, digits); keeps the exponent as written ("1.50" has
  // exponent -2). Accepts NaN/Infinity/Inf (any case, signed). Throws DecimalInvalidOperation on bad syntax or a
  // text beyond `limits`.
  static Decimal parse(std::string_view text, const DecimalLimits& limits = {});
  [[nodiscard]] static std::optional<Decimal> try_parse(std::string_view text, const DecimalLimits& limits = {});
  static Decimal from_int(std::int64_t v);
  // From an integer's decimal digits (optional leading '-'); exponent 0.
  static Decimal from_integer_text(std::string_view digits);
  // Through the double's shortest round-trip text (json::format_double), so
  // 0.1 becomes 0.1 rather than its binary expansion. NaN and infinities give the special values.
  static Decimal from_double(double v);
  // sign * coefficient * 10^exponent.
  static Decimal from_parts(bool negative, std::string_view coefficient_digits, std::int64_t exponent);
  static Decimal from_coefficient(bool negative, std::uint64_t coefficient, std::int64_t exponent);
  static Decimal nan();
  static Decimal infinity(bool negative = false);

  Special special() const noexcept;
  bool is_finite() const noexcept;
  bool is_nan() const noexcept;
  bool is_infinite() const noexcept;
  bool is_zero() const noexcept;           // finite and coefficient 0 (either sign)
  bool is_signed() const noexcept;         // sign bit set (-0 included)
  bool is_integral() const noexcept;       // finite with no non-zero fractional digit
  std::int64_t exponent() const noexcept;  // finite only
  std::string coefficient_digits() const;  // finite only, "0" for zero
  std::size_t digit_count() const;         // digits in the coefficient
  std::int64_t adjusted() const;           // exponent + digits - 1

  // Exact comparison; NaN compares unordered (compare throws
  // DecimalInvalidOperation, operator== gives false).
  int compare(const Decimal& other) const;
  bool operator==(const Decimal& other) const;
  bool operator!=(const Decimal& other) const { return !(*this == other); }
  bool operator<(const Decimal& other) const { return compare(other) < 0; }
  bool operator<=(const Decimal& other) const { return compare(other) <= 0; }
  bool operator>(const Decimal& other) const { return compare(other) > 0; }
  bool operator>=(const Decimal& other) const { return compare(other) >= 0; }
  // Same value, sign, exponent and coefficient (total order equal).
  bool same_representation(const Decimal& other) const;

  // Arithmetic rounded to `ctx`.
  Decimal add(const Decimal& b, const DecimalContext& ctx) const;
  Decimal sub(const Decimal& b, const DecimalContext& ctx) const;
  Decimal mul(const Decimal& b, const DecimalContext& ctx) const;
  Decimal div(const Decimal& b,
              const DecimalContext& ctx) const;  // DecimalDivisionByZero, DecimalInvalidOperation (0/0)
  Decimal negate() const;                        // exact, no rounding
  Decimal abs() const;
  static const Decimal& min(const Decimal& a, const Decimal& b);
  static const Decimal& max(const Decimal& a, const Decimal& b);

  // quantize(exp, rounding, context): the result has exp's exponent;
  // DecimalInvalidOperation when the coefficient would need more than
  // ctx.precision digits or an operand is not finite.
  Decimal quantize(const Decimal& exp, Rounding rounding, const DecimalContext& ctx = CONTEXT28) const;
  // quantize to `places` decimals (exponent -places).
  Decimal quantize_places(int places, Rounding rounding, const DecimalContext& ctx = CONTEXT28) const;
  Decimal normalize(const DecimalContext& ctx = CONTEXT28) const;
  // Integral value with exponent 0 under `rounding`.
  Decimal to_integral(Rounding rounding) const;

  // True when the coefficient is held inline (the value owns no storage).
  bool is_compact() const noexcept { return big_ == nullptr; }

  std::string to_string() const;           // str(d): scientific form
  void append_to(std::string& out) const;  // appends to_string()
  std::string to_fixed_string() const;     // format(d, 'f')
  double to_double() const;                // float(d), correctly rounded
  // Exact integer value when finite, integral and within range.
  [[nodiscard]] std::optional<std::int64_t> to_int64() const;
  std::string to_integer_text() const;  // finite integral only, else DecimalInvalidOperation

 private:
  // Coefficients that fit 64 bits live inline; larger ones in a GMP integer.
  std::uint64_t small_ = 0;
  std::int64_t exp_ = 0;
  detail::DecimalBig* big_ = nullptr;  // owned
  Special special_ = Special::finite;
  bool negative_ = false;
  friend struct DecimalAccess;
};

}  // namespace core
