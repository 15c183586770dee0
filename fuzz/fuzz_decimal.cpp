// Parses arbitrary bytes as a decimal. Whatever parses must survive a round
// trip through its text forms and a few operations without crashing or
// growing without bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/decimal.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Any property that fails calls check, whose abort the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using core::Decimal;
  using core::DecimalContext;
  using core::Rounding;
  const core::DecimalLimits limits{256, 999999};
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Split at the first '|' so two operands come from one input.
  const auto bar = text.find('|');
  // Without a '|', bar is npos, so substr(0, npos) takes the whole input as the first operand.
  const auto a = Decimal::try_parse(text.substr(0, bar), limits);
  if (!a) return 0;

  const std::string s = a->to_string();
  const auto back = Decimal::try_parse(s, core::DecimalLimits{1024, 2000000});
  check(back.has_value());
  // The representation must survive for every parsed value, non-finite ones included; equality
  // with == is checked only for finite values.
  check(back->same_representation(*a));
  if (a->is_finite()) {
    check(*back == *a);
    // The fixed-point text is tried only when the adjusted exponent lies strictly between -2000
    // and 2000.
    if (a->adjusted() < 2000 && a->adjusted() > -2000) {
      const auto fixed = Decimal::try_parse(a->to_fixed_string(), core::DecimalLimits{4096, 10});
      check(fixed.has_value() && *fixed == *a);
    }
  }

  // The second operand is 3 when there is no '|', and a default Decimal when the text after the
  // bar fails to parse.
  const Decimal b = bar == std::string_view::npos
                        ? Decimal::from_int(3)
                        : Decimal::try_parse(text.substr(bar + 1), limits).value_or(Decimal());
  const Rounding modes[] = {Rounding::half_even, Rounding::half_up, Rounding::ceiling,
                            Rounding::floor,     Rounding::down,    Rounding::up};
  // Precision 1 to 61 and the rounding mode come from the input size: size 70 gives precision 10
  // and modes[4], down.
  const DecimalContext ctx{static_cast<int>(size % 61) + 1, modes[size % 6]};
  // Only DecimalError is swallowed; any other exception escapes to the fuzzer.
  auto guarded = [](auto&& op) {
    try {
      op();
    } catch (const core::DecimalError&) {
    }
  };
  guarded([&] { (void)a->add(b, ctx).to_string(); });
  guarded([&] { (void)a->sub(b, ctx).to_string(); });
  guarded([&] { (void)a->mul(b, ctx).to_string(); });
  guarded([&] {
    const Decimal q = a->div(b, ctx);
    check(!q.is_finite() || static_cast<int>(q.digit_count()) <= ctx.precision);
  });
  guarded([&] { (void)a->compare(b); });
  guarded([&] {
    const Decimal q = a->quantize(b, modes[size % 6], ctx);
    check(q.exponent() == b.exponent());
  });
  guarded([&] { (void)a->quantize_places(12, Rounding::ceiling).to_fixed_string(); });
  guarded([&] { (void)a->normalize(ctx).to_string(); });
  guarded([&] { (void)a->to_integral(modes[size % 6]); });
  (void)a->to_double();
  (void)a->to_int64();
  (void)a->is_integral();
  if (a->is_finite()) {
    const double d = a->to_double();
    const Decimal r = Decimal::from_double(d);
    // For |d| below 1e300 the double must come back exactly from from_double; d != d lets NaN
    // pass.
    if (std::abs(d) < 1e300) check(r.to_double() == d || d != d);
  }
  return 0;
}
