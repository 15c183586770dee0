// Decimal arithmetic on a GMP coefficient. The rounding, exponent and text
// rules follow the General Decimal Arithmetic standard digit for digit.
#include "core/decimal.hpp"
#include "core/text.hpp"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace core {

// Exponents beyond this never come from parsing or arithmetic; the bound
// keeps every exponent sum and difference far from int64 overflow.
static constexpr std::int64_t kMaxExponent = std::int64_t{1} << 58;
// Fixed-point or integer text longer than this is refused instead of built.
static constexpr std::int64_t kMaxTextLength = std::int64_t{1} << 26;

// Heap holder for coefficients wider than one 64-bit limb; copying is deleted, so Decimal's copy
// constructor allocates a new one and copies the value into it.
struct detail::DecimalBig {
  mpz_t v;
  DecimalBig() { mpz_init(v); }
  ~DecimalBig() { mpz_clear(v); }
  DecimalBig(const DecimalBig&) = delete;
  DecimalBig& operator=(const DecimalBig&) = delete;
};

namespace {

// A computed result before it is stored in a Decimal.
struct Rep {
  // Rep owns a GMP coefficient and is moved, never copied, into DecimalAccess::pack.
  Decimal::Special special = Decimal::Special::finite;
  bool negative = false;
  std::int64_t exp = 0;
  mpz_t coef;

  Rep() { mpz_init(coef); }
  Rep(const Rep&) = delete;
  // Takes over the other mpz header (limb pointer and size) and gives the source a fresh empty
  // one, so both destructors clear distinct storage.
  Rep(Rep&& o) noexcept : special(o.special), negative(o.negative), exp(o.exp) {
    coef[0] = o.coef[0];
    mpz_init(o.coef);
  }
  Rep& operator=(const Rep&) = delete;
  ~Rep() { mpz_clear(coef); }
};

// Read-only look at a Decimal's fields; the coefficient aliases the
// Decimal's storage and is valid while that Decimal is unchanged.
struct View {
  // Plain fields; coef is a shallow mpz header and must only be read, never written or cleared.
  Decimal::Special special;
  bool negative;
  std::int64_t exp;
  mpz_t coef;
};

}  // namespace

struct DecimalAccess {
  // Builds a View without copying limbs: a large coefficient shares big_'s limbs and a small one
  // wraps small_ as one read-only limb.
  static View view(const Decimal& d) {
    View v{d.special_, d.negative_, d.exp_, {}};
    if (d.big_) {
      v.coef[0] = d.big_->v[0];
    } else {
      // A zero small_ is given 0 limbs so that mpz_sgn reports zero.
      mpz_roinit_n(v.coef, reinterpret_cast<const mp_limb_t*>(&d.small_), d.small_ ? 1 : 0);
    }
    return v;
  }
  // Coefficients of at most one limb go into small_; wider ones are swapped into a new DecimalBig,
  // leaving r's mpz empty.
  static Decimal pack(Rep&& r) {
    Decimal out;
    out.special_ = r.special;
    out.negative_ = r.negative;
    out.exp_ = r.exp;
    if (r.special == Decimal::Special::finite) {
      if (mpz_size(r.coef) <= 1) {
        out.small_ = mpz_getlimbn(r.coef, 0);
      } else {
        out.big_ = new detail::DecimalBig;
        mpz_swap(out.big_->v, r.coef);
      }
    } else {
      // Infinities and NaN carry no exponent, so it is stored as 0.
      out.exp_ = 0;
    }
    return out;
  }
  // Sets the fields without touching GMP, for callers that already hold a 64-bit coefficient;
  // special_ stays as d had it.
  static void set_small(Decimal& d, bool negative, std::uint64_t coef, std::int64_t exp) {
    d.negative_ = negative;
    d.small_ = coef;
    d.exp_ = exp;
  }
};

namespace {

using Special = Decimal::Special;

[[noreturn]] void invalid(const char* what) { throw DecimalInvalidOperation(what); }

// 10^n for small n comes from a table built once; larger powers are computed.
constexpr int kPowTable = 128;
// Holds 10^0 to 10^127, built on first use; a function-local static is initialised once even with
// concurrent callers.
const std::array<mpz_t, kPowTable>& pow_table() {
  struct Table {
    std::array<mpz_t, kPowTable> p;
    Table() {
      for (int i = 0; i < kPowTable; ++i) {
        mpz_init(p[i]);
        mpz_ui_pow_ui(p[i], 10, static_cast<unsigned long>(i));
      }
    }
  };
  static const Table t;
  return t.p;
}

// Sets out = 10^n.
void pow10(mpz_t out, std::uint64_t n) {
  // Table hit for n below 128, otherwise a fresh exponentiation.
  if (n < static_cast<std::uint64_t>(kPowTable)) {
    mpz_set(out, pow_table()[n]);
  } else {
    mpz_ui_pow_ui(out, 10, n);
  }
}

// x *= 10^n
void mul_pow10(mpz_t x, std::uint64_t n) {
  // Zero times anything and a shift of 0 need no work.
  if (n == 0 || mpz_sgn(x) == 0) return;
  if (n < static_cast<std::uint64_t>(kPowTable)) {
    mpz_mul(x, x, pow_table()[n]);
  } else {
    // Powers beyond the table are built in a temporary that is cleared here.
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, n);
    mpz_mul(x, x, p);
    mpz_clear(p);
  }
}

using u128 = unsigned __int128;

// 10^0 to 10^38; 10^38 is still below 2^128 (about 3.4e38), so all 39 fit.
constexpr std::array<u128, 39> make_pow128() {
  std::array<u128, 39> t{};
  u128 v = 1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = v;
    v *= 10;
  }
  return t;
}
constexpr std::array<u128, 39> kPow128 = make_pow128();

// |x| as a 128-bit value when it fits.
bool get_u128(const mpz_t x, u128& out) {
  // More than two 64-bit limbs cannot fit; the sign is ignored, so this gives |x|.
  const std::size_t n = mpz_size(x);
  if (n > 128 / GMP_NUMB_BITS) return false;
  static_assert(GMP_NUMB_BITS == 64, "64-bit limbs expected");
  out = n == 0 ? 0 : static_cast<u128>(mpz_getlimbn(x, 0));
  if (n == 2) out |= static_cast<u128>(mpz_getlimbn(x, 1)) << 64;
  return true;
}

void set_u128(mpz_t x, u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  // A single-limb value takes the plain setter; two limbs are written directly. The result is
  // non-negative and callers negate when needed.
  if (hi == 0) {
    mpz_set_ui(x, static_cast<unsigned long>(v));
    return;
  }
  mp_limb_t* limbs = mpz_limbs_write(x, 2);
  limbs[0] = static_cast<mp_limb_t>(v);
  limbs[1] = static_cast<mp_limb_t>(hi);
  mpz_limbs_finish(x, 2);
}

int digits_u128(u128 v) {
  if (v == 0) return 1;
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  const int bits = hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<std::uint64_t>(v));
  // 1233/4096 is close to log10(2). E.g. v = 1000: bits 10, t = 3, and 1000 >= 10^3 gives 4
  // digits; v = 999 gives t = 3 and 3 digits.
  const int t = (bits * 1233) >> 12;  // floor(log10(v)) is t or t - 1
  return v >= kPow128[t] ? t + 1 : t;
}

// Exact number of decimal digits of |x|; 1 for zero.
std::int64_t digits_of(const mpz_t x) {
  u128 v;
  if (get_u128(x, v)) return digits_u128(v);
  // Values here exceed 128 bits, so est is at least 39 and est - 1 is a valid power to compare
  // with.
  std::size_t est = mpz_sizeinbase(x, 10);  // exact or one too many
  // |x| < 10^(est-1) means the estimate was one too large.
  int c;
  if (est - 1 < static_cast<std::size_t>(kPowTable)) {
    c = mpz_cmpabs(x, pow_table()[est - 1]);
  } else {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, est - 1);
    c = mpz_cmpabs(x, p);
    mpz_clear(p);
  }
  return static_cast<std::int64_t>(c < 0 ? est - 1 : est);
}

// Removes up to `limit` trailing decimal zeros from x (non-zero); returns
// how many went.
std::int64_t strip_zeros(mpz_t x, std::int64_t limit) {
  // Zero and a non-positive limit remove nothing.
  if (limit <= 0 || mpz_sgn(x) == 0) return 0;
  std::int64_t removed = 0;
  u128 v;
  if (!get_u128(x, v)) {
    static constexpr unsigned long kChunk = 1000000000UL;  // 10^9
    // While the value is too wide for 128 bits, nine zeros go at a time; if it still does not fit,
    // the rest go one by one.
    while (limit - removed >= 9 && mpz_divisible_ui_p(x, kChunk)) {
      mpz_divexact_ui(x, x, kChunk);
      removed += 9;
    }
    if (!get_u128(x, v)) {
      while (removed < limit && mpz_divisible_ui_p(x, 10)) {
        mpz_divexact_ui(x, x, 10);
        ++removed;
      }
      return removed;
    }
  }
  const bool neg = mpz_sgn(x) < 0;
  // Greedy steps of 16, 8, 4, 2 and 1 digits. E.g. 12300000 with limit 10: 10^4 goes (1230), then
  // 10^1 (123), 5 removed.
  for (int step : {16, 8, 4, 2, 1}) {
    while (limit - removed >= step && v % kPow128[step] == 0) {
      v /= kPow128[step];
      removed += step;
    }
  }
  // set_u128 writes a magnitude, so the sign saved above is put back.
  set_u128(x, v);
  if (neg) mpz_neg(x, x);
  return removed;
}

// Per-thread temporaries for the leaf helpers, so that hot paths do not
// allocate. A helper that uses them must not call another helper that does.
struct Scratch {
  // Three temporaries a, b and c, initialised once per thread.
  mpz_t a, b, c;
  Scratch() {
    mpz_init(a);
    mpz_init(b);
    mpz_init(c);
  }
  ~Scratch() {
    mpz_clear(a);
    mpz_clear(b);
    mpz_clear(c);
  }
};
Scratch& scratch() {
  // thread_local: each thread has its own set, so concurrent arithmetic never shares them.
  thread_local Scratch s;
  return s;
}

bool mpz_is_odd(const mpz_t x) { return mpz_odd_p(x) != 0; }

// coef := coef / 10^drop rounded by `mode` (coef >= 0, drop >= 0, digits =
// digits of coef). Returns whether anything non-zero was discarded.
bool drop_digits(mpz_t coef, std::int64_t digits, std::int64_t drop, bool negative, Rounding mode) {
  // Examples under half_even with drop 1: 125 becomes 12 (exact half, even kept), 135 becomes 14,
  // 126 becomes 13.
  if (drop <= 0) return false;
  bool nonzero_rest;
  int half_cmp;  // discarded part compared with one half unit
  bool odd;
  // When more digits are dropped than exist, e.g. coefficient 7 with drop 2, the rest (7) is below
  // half of 100; only the directed modes can give 1.
  if (drop > digits) {
    // Everything goes and what goes is below one half.
    nonzero_rest = mpz_sgn(coef) != 0;
    half_cmp = -1;
    mpz_set_ui(coef, 0);
    odd = false;
  } else if (u128 v; drop < static_cast<std::int64_t>(kPow128.size()) && get_u128(coef, v)) {
    const u128 p = kPow128[static_cast<std::size_t>(drop)];
    const u128 q = v / p;
    const u128 r = v - q * p;
    nonzero_rest = r != 0;
    half_cmp = !nonzero_rest ? -1 : (2 * r < p ? -1 : (2 * r == p ? 0 : 1));
    odd = (q & 1) != 0;
    set_u128(coef, q);
  } else {
    // General path: the remainder is doubled and compared with 10^drop to place it against one
    // half.
    Scratch& s = scratch();
    mpz_srcptr p = s.b;
    if (drop < kPowTable) {
      p = pow_table()[static_cast<std::size_t>(drop)];
    } else {
      pow10(s.b, static_cast<std::uint64_t>(drop));
    }
    mpz_tdiv_qr(coef, s.a, coef, p);
    nonzero_rest = mpz_sgn(s.a) != 0;
    if (nonzero_rest) {
      mpz_mul_2exp(s.a, s.a, 1);
      half_cmp = mpz_cmp(s.a, p);
    } else {
      half_cmp = -1;
    }
    odd = mpz_is_odd(coef);
  }
  // An exact drop needs no rounding and reports nothing lost.
  if (!nonzero_rest) return false;
  bool up = false;
  switch (mode) {
    case Rounding::down:
      up = false;
      break;
    case Rounding::up:
      up = true;
      break;
    case Rounding::ceiling:
      up = !negative;
      break;
    case Rounding::floor:
      up = negative;
      break;
    case Rounding::half_up:
      up = half_cmp >= 0;
      break;
    case Rounding::half_even:
      up = half_cmp > 0 || (half_cmp == 0 && odd);
      break;
  }
  // Rounding up can add a digit (999 becomes 1000); fix checks for this.
  if (up) mpz_add_ui(coef, coef, 1);
  return true;
}

Rep new_special(Special s, bool negative) {
  Rep r;
  r.special = s;
  r.negative = negative;
  return r;
}

Rep new_finite(bool negative, std::int64_t exp) {
  Rep r;
  r.negative = negative;
  r.exp = exp;
  return r;
}

// Smallest exponent a subnormal may have: emin -99 with precision 9 gives -107.
std::int64_t etiny(const DecimalContext& ctx) { return ctx.emin - ctx.precision + 1; }

void check_context(const DecimalContext& ctx) {
  // These bounds keep every sum of exponents and precision well inside int64.
  if (ctx.precision < 1 || ctx.precision > 1000000 || ctx.emax < 0 || ctx.emax > kMaxExponent / 4 || ctx.emin > 0 ||
      ctx.emin < -kMaxExponent / 4) {
    invalid("invalid decimal context");
  }
}

// Rounds a finite result into the context: precision, overflow, subnormal
// and zero exponent clamping.
void fix(Rep& r, const DecimalContext& ctx) {
  if (r.special != Special::finite) return;
  const std::int64_t tiny = etiny(ctx);
  // A zero is only clamped: its exponent is pulled into [etiny, emax].
  if (mpz_sgn(r.coef) == 0) {
    r.exp = std::min(std::max(r.exp, tiny), ctx.emax);
    return;
  }
  const std::int64_t digits = digits_of(r.coef);
  // Lowest exponent that keeps at most precision digits: 123456 at exponent -3 with precision 4
  // gives 6 - 3 - 4 = -1, so two digits are dropped, giving 1235 at -1 under half_even.
  std::int64_t exp_min = digits + r.exp - ctx.precision;
  const std::int64_t etop = ctx.emax - ctx.precision + 1;
  // exp_min > emax - precision + 1 is the same as an adjusted exponent digits + exp - 1 above
  // emax.
  if (exp_min > etop) throw DecimalError("overflow");
  if (exp_min < tiny) exp_min = tiny;
  if (r.exp < exp_min) {
    drop_digits(r.coef, digits, exp_min - r.exp, r.negative, ctx.rounding);
    // A carry such as 9999 to 10000 adds a digit; the dropped digit is 0, so one division by 10
    // and a higher exponent keep the value.
    if (digits_of(r.coef) > ctx.precision) {
      mpz_tdiv_q_ui(r.coef, r.coef, 10);
      exp_min += 1;
    }
    if (exp_min > etop) throw DecimalError("overflow");
    r.exp = exp_min;
  }
}

// Sets the exponent: exact when the coefficient grows, rounded when it shrinks.
void rescale(Rep& r, std::int64_t exp, Rounding mode) {
  if (r.special != Special::finite) return;
  if (mpz_sgn(r.coef) == 0) {
    r.exp = exp;
    return;
  }
  // Lowering the exponent multiplies by a power of ten, which is exact.
  if (r.exp >= exp) {
    mul_pow10(r.coef, static_cast<std::uint64_t>(r.exp - exp));
    r.exp = exp;
    return;
  }
  // Raising the exponent discards digits under the given rounding mode.
  drop_digits(r.coef, digits_of(r.coef), exp - r.exp, r.negative, mode);
  r.exp = exp;
}

Rep copy_rep(const View& v) {
  Rep r;
  r.special = v.special;
  r.negative = v.negative;
  r.exp = v.exp;
  mpz_set(r.coef, v.coef);
  return r;
}

// Quiet NaN propagation: the first NaN operand is the answer.
const View* nan_operand(const View& a, const View& b) {
  // a is checked first, so its NaN, with its sign, wins when both are NaN.
  if (a.special == Special::nan) return &a;
  if (b.special == Special::nan) return &b;
  return nullptr;
}

// Space, \t through \r, and 0x1c through 0x1f, the ASCII characters str.strip removes.
bool is_ws_ascii(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// Length of a white-space code point (as str.strip sees it) at the start of
// s, or 0.
std::size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_ws_ascii(b0) ? 1 : 0;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // Two-byte forms of U+0085 and U+00A0; at() yields 0 past the end, so a truncated sequence never
  // matches.
  if (b0 == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b0 == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xe2 && at(1) == 0x80) {
    const unsigned c = at(2);
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b0 == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b0 == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return is_ws_ascii(last) ? 1 : 0;
  // A multi-byte space at the end is found by trying the last 2 and then the last 3 bytes as a
  // prefix.
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && ws_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Only ASCII letters of a are lowered; the second argument must already be lower case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Sets coef from ASCII digits (known valid, at least one).
void set_digits(mpz_t coef, std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Up to 19 digits always fit a uint64, since 10^19 - 1 is below 2^64.
  if (digits.size() <= 19) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Where unsigned long has 64 bits this always holds.
    if (v <= std::numeric_limits<unsigned long>::max()) {
      mpz_set_ui(coef, static_cast<unsigned long>(v));
      return;
    }
  }
  // mpz_set_str needs a NUL-terminated string, so a copy is made.
  std::string s(digits);
  mpz_set_str(coef, s.c_str(), 10);
}

std::optional<Decimal> parse_rep(std::string_view text, const DecimalLimits& limits) {
  // Both ends are stripped until no white-space code point is left.
  for (std::size_t n; (n = ws_prefix(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = ws_suffix(text)) != 0;) text.remove_suffix(n);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Anything not starting with a digit or point must be one of the words, case-insensitive and
  // with the sign already read: "-Inf" and "NAN" are accepted.
  if (!text::is_ascii_digit(text[0]) && text[0] != '.') {
    if (iequals(text, "inf") || iequals(text, "infinity")) {
      return DecimalAccess::pack(new_special(Special::infinity, negative));
    }
    if (iequals(text, "nan")) return DecimalAccess::pack(new_special(Special::nan, negative));
    return std::nullopt;
  }
  std::size_t i = 0;
  const std::size_t int_start = i;
  while (i < text.size() && text::is_ascii_digit(text[i])) ++i;
  const std::size_t int_len = i - int_start;
  std::size_t frac_start = i, frac_len = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac_start = i;
    while (i < text.size() && text::is_ascii_digit(text[i])) ++i;
    frac_len = i - frac_start;
  }
  // A lone "." is refused; "5." and ".5" both pass.
  if (int_len + frac_len == 0) return std::nullopt;
  std::int64_t written_exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_neg = text[i] == '-';
      ++i;
    }
    const std::size_t exp_start = i;
    bool too_big = false;
    while (i < text.size() && text::is_ascii_digit(text[i])) {
      // Digits past the bound are still scanned but no longer added, so written_exp cannot
      // overflow.
      if (written_exp > kMaxExponent) {
        too_big = true;
      } else {
        written_exp = written_exp * 10 + (text[i] - '0');
      }
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    // Nothing may follow the exponent digits.
    if (i != text.size()) return std::nullopt;
    // Malformed text gives nullopt above, while a well-formed literal beyond the limits throws
    // instead.
    if (too_big || written_exp > limits.max_abs_exponent || written_exp > kMaxExponent) {
      invalid("decimal exponent out of range");
    }
    if (exp_neg) written_exp = -written_exp;
  }
  if (i != text.size()) return std::nullopt;
  if (int_len + frac_len > limits.max_digits) invalid("decimal has too many digits");
  // "12.34e2" has coefficient digits 1234 and exponent 2 - 2 = 0.
  const std::int64_t exp = written_exp - static_cast<std::int64_t>(frac_len);
  // Up to 19 digits fit a uint64 and are stored as small_ without GMP.
  if (int_len + frac_len <= 19) {
    std::uint64_t v = 0;
    for (char c : text.substr(int_start, int_len)) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    for (char c : text.substr(frac_start, frac_len)) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    Decimal d;
    DecimalAccess::set_small(d, negative, v, exp);
    return d;
  }
  auto r = new_finite(negative, exp);
  // Up to 38 digits fit 128 bits.
  if (int_len + frac_len <= 38) {
    u128 v = 0;
    for (char c : text.substr(int_start, int_len)) v = v * 10 + static_cast<unsigned>(c - '0');
    for (char c : text.substr(frac_start, frac_len)) v = v * 10 + static_cast<unsigned>(c - '0');
    set_u128(r.coef, v);
    return DecimalAccess::pack(std::move(r));
  }
  // Longer literals join the integer and fraction digits and go through set_digits.
  std::string all;
  all.reserve(int_len + frac_len);
  all.append(text.substr(int_start, int_len));
  all.append(text.substr(frac_start, frac_len));
  set_digits(r.coef, all);
  return DecimalAccess::pack(std::move(r));
}

// Aligns two non-zero operands, folding
// an operand far below the other's precision into one sticky unit.
void add_aligned(const View& a, const View& b, Rep& out, const DecimalContext& ctx) {
  // The operand with the larger exponent is scaled down to the other's exponent.
  const View& hi = a.exp < b.exp ? b : a;  // larger exponent
  const View& lo = a.exp < b.exp ? a : b;
  const std::int64_t hi_len = digits_of(hi.coef);
  const std::int64_t lo_len = digits_of(lo.coef);
  // Below this exponent the smaller operand cannot change the rounded result except as a sticky
  // unit. E.g. hi 1 at exponent 10, precision 5: limit 4, so lo = 3 at exponent -20 becomes 1 at 4
  // and the sum is 1000001 at 4.
  const std::int64_t limit = hi.exp + std::min<std::int64_t>(-1, hi_len - ctx.precision - 2);
  Scratch& s = scratch();
  mpz_set(s.a, hi.coef);
  std::int64_t lo_exp = lo.exp;
  // lo's top digit sits at lo_len + lo.exp - 1; below the limit it is replaced, which also caps
  // the scaling below.
  if (lo_len + lo.exp - 1 < limit) {
    mpz_set_ui(s.b, 1);
    lo_exp = limit;
  } else {
    mpz_set(s.b, lo.coef);
  }
  // Exact shift of hi by the exponent gap, at most hi.exp - limit once lo is folded.
  mul_pow10(s.a, static_cast<std::uint64_t>(hi.exp - lo_exp));
  // Signed operands: hi keeps its sign, lo its own.
  if (hi.negative) mpz_neg(s.a, s.a);
  if (lo.negative) mpz_neg(s.b, s.b);
  // Adding signed values gives the right magnitude whether the signs agree or differ; the sign is
  // then taken from the sum.
  mpz_add(out.coef, s.a, s.b);
  out.negative = mpz_sgn(out.coef) < 0;
  mpz_abs(out.coef, out.coef);
  out.exp = lo_exp;
}

std::string digits_text(const mpz_t x) {
  // sizeinbase may overcount by one; two more bytes leave room for a sign and the NUL.
  std::string s(mpz_sizeinbase(x, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, x);
  // The written length is trimmed, then any minus sign is dropped so only digits are returned.
  s.resize(std::strlen(s.c_str()));
  if (!s.empty() && s[0] == '-') s.erase(0, 1);
  return s;
}

}  // namespace

namespace {
View R(const Decimal& d) { return DecimalAccess::view(d); }
}  // namespace

// ---- construction ----

Decimal::Decimal() = default;
// A large coefficient is copied into a new DecimalBig; small ones copy with the fields.
Decimal::Decimal(const Decimal& o) : small_(o.small_), exp_(o.exp_), special_(o.special_), negative_(o.negative_) {
  if (o.big_) {
    big_ = new detail::DecimalBig;
    mpz_set(big_->v, o.big_->v);
  }
}
// Takes over the other's big_; the source is left holding small zero.
Decimal::Decimal(Decimal&& o) noexcept
    : small_(o.small_), exp_(o.exp_), big_(o.big_), special_(o.special_), negative_(o.negative_) {
  o.big_ = nullptr;
  o.small_ = 0;
}
Decimal& Decimal::operator=(const Decimal& o) {
  if (this != &o) {
    // Copying first into a temporary means a failed allocation leaves *this unchanged.
    Decimal tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Decimal& Decimal::operator=(Decimal&& o) noexcept {
  if (this != &o) {
    // The old heap coefficient is freed before the other's fields are taken.
    delete big_;
    small_ = o.small_;
    exp_ = o.exp_;
    big_ = o.big_;
    special_ = o.special_;
    negative_ = o.negative_;
    o.big_ = nullptr;
    o.small_ = 0;
  }
  return *this;
}
Decimal::~Decimal() { delete big_; }

Decimal Decimal::parse(std::string_view text, const DecimalLimits& limits) {
  auto r = parse_rep(text, limits);
  // Throws for malformed text, which parse_rep reports as nullopt.
  if (!r) invalid("invalid decimal literal");
  return std::move(*r);
}

std::optional<Decimal> Decimal::try_parse(std::string_view text, const DecimalLimits& limits) {
  try {
    // Malformed text already gives nullopt; DecimalError from the limit checks is caught and also
    // mapped to nullopt.
    return parse_rep(text, limits);
  } catch (const DecimalError&) {
    return std::nullopt;
  }
}

Decimal Decimal::from_int(std::int64_t v) {
  auto r = new_finite(v < 0, 0);
  // Negating in unsigned arithmetic handles INT64_MIN: its magnitude 2^63 comes out correctly.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (mag <= std::numeric_limits<unsigned long>::max()) {
    mpz_set_ui(r.coef, static_cast<unsigned long>(mag));
  } else {
    // Reached only where unsigned long is narrower than 64 bits.
    set_digits(r.coef, std::to_string(mag));
  }
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::from_integer_text(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (!text::is_ascii_digits(digits)) invalid("invalid integer text");
  // Integers have no negative zero.
  if (digits.find_first_not_of('0') == std::string_view::npos) negative = false;
  auto r = new_finite(negative, 0);
  set_digits(r.coef, digits);
  return DecimalAccess::pack(std::move(r));
}

// A zero coefficient keeps the given sign here, unlike from_integer_text.
Decimal Decimal::from_parts(bool negative, std::string_view coefficient_digits, std::int64_t exponent) {
  if (!text::is_ascii_digits(coefficient_digits)) invalid("invalid coefficient digits");
  if (exponent > kMaxExponent || exponent < -kMaxExponent) invalid("decimal exponent out of range");
  auto r = new_finite(negative, exponent);
  set_digits(r.coef, coefficient_digits);
  return DecimalAccess::pack(std::move(r));
}

// A 64-bit coefficient is stored directly, with no GMP work.
Decimal Decimal::from_coefficient(bool negative, std::uint64_t coefficient, std::int64_t exponent) {
  if (exponent > kMaxExponent || exponent < -kMaxExponent) invalid("decimal exponent out of range");
  Decimal d;
  DecimalAccess::set_small(d, negative, coefficient, exponent);
  return d;
}

Decimal Decimal::from_double(double v) {
  if (std::isnan(v)) return nan();
  if (std::isinf(v)) return infinity(v < 0);
  // Shortest round-trip digits, then laid out as format_double does:
  // positional with at least one fraction digit when the decimal exponent
  // is in [-4, 16), scientific otherwise.
  char buf[64];
  // Scientific to_chars gives the shortest round-trip digits, e.g. 100.0 as "1e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int x = 0;
  // '+' is skipped since from_chars does not accept a leading plus.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), x);
  std::string text = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // E.g. 0.1 ("1e-01") gives "0.1", 1234.5 gives "1234.5", and 100.0 gives "100.0", i.e.
  // coefficient 1000 at exponent -1.
  if (x >= -4 && x < 16) {
    if (x < 0) {
      text += "0.";
      text.append(static_cast<std::size_t>(-x - 1), '0');
      text += digits;
    } else if (x + 1 >= n) {
      text += digits;
      text.append(static_cast<std::size_t>(x + 1 - n), '0');
      text += ".0";
    } else {
      text += digits.substr(0, static_cast<std::size_t>(x) + 1);
      text += '.';
      text += digits.substr(static_cast<std::size_t>(x) + 1);
    }
  } else {
    // Outside [-4, 16): 1e20 gives "1e20".
    text += digits.substr(0, 1);
    if (n > 1) {
      text += '.';
      text += digits.substr(1);
    }
    text += 'e';
    text += std::to_string(x);
  }
  return parse(text);
}

Decimal Decimal::nan() { return DecimalAccess::pack(new_special(Special::nan, false)); }
Decimal Decimal::infinity(bool negative) { return DecimalAccess::pack(new_special(Special::infinity, negative)); }

// ---- inspection ----

Decimal::Special Decimal::special() const noexcept { return R(*this).special; }
bool Decimal::is_finite() const noexcept { return R(*this).special == Special::finite; }
bool Decimal::is_nan() const noexcept { return R(*this).special == Special::nan; }
bool Decimal::is_infinite() const noexcept { return R(*this).special == Special::infinity; }
bool Decimal::is_zero() const noexcept {
  const View r = R(*this);
  return r.special == Special::finite && mpz_sgn(r.coef) == 0;
}
bool Decimal::is_signed() const noexcept { return R(*this).negative; }

bool Decimal::is_integral() const noexcept {
  const View r = R(*this);
  if (r.special != Special::finite) return false;
  // A non-negative exponent or a zero coefficient is always integral.
  if (r.exp >= 0 || mpz_sgn(r.coef) == 0) return true;
  // A fraction of -exp digits: it is all zeros only if 10^-exp divides the
  // coefficient, which needs more digits than that.
  if (-r.exp >= digits_of(r.coef)) return false;
  // A coefficient not ending in 0 cannot be divisible by 10^-exp, so this cheap test comes before
  // the power is built.
  if (!mpz_divisible_ui_p(r.coef, 10)) return false;
  mpz_t p;
  mpz_init(p);
  pow10(p, static_cast<std::uint64_t>(-r.exp));
  // E.g. 1200 at exponent -2 (12.00) is integral; 10 at -1 (1.0) is too; 5 at -1 is refused above.
  const bool ok = mpz_divisible_p(r.coef, p) != 0;
  mpz_clear(p);
  return ok;
}

std::int64_t Decimal::exponent() const noexcept {
  const View r = R(*this);
  // Specials report exponent 0.
  return r.special == Special::finite ? r.exp : 0;
}

std::string Decimal::coefficient_digits() const {
  const View r = R(*this);
  if (r.special != Special::finite) return "0";
  return digits_text(r.coef);
}

std::size_t Decimal::digit_count() const {
  const View r = R(*this);
  if (r.special != Special::finite) return 1;
  return static_cast<std::size_t>(digits_of(r.coef));
}

std::int64_t Decimal::adjusted() const {
  const View r = R(*this);
  if (r.special != Special::finite) return 0;
  // Exponent of the leading digit: 123 at exponent -5 (0.00123) gives -3.
  return r.exp + digits_of(r.coef) - 1;
}

// ---- comparison ----

int Decimal::compare(const Decimal& other) const {
  const View a = R(*this);
  const View b = R(other);
  // Ordering with NaN throws; operator== handles NaN before calling here.
  if (a.special == Special::nan || b.special == Special::nan) invalid("comparison with NaN");
  if (a.special == Special::infinity || b.special == Special::infinity) {
    // Infinities rank -1 or +1 and finite values 0; at least one side is infinite here.
    const int ai = a.special == Special::infinity ? (a.negative ? -1 : 1) : 0;
    const int bi = b.special == Special::infinity ? (b.negative ? -1 : 1) : 0;
    return ai == bi ? 0 : (ai < bi ? -1 : 1);
  }
  const bool az = mpz_sgn(a.coef) == 0;
  const bool bz = mpz_sgn(b.coef) == 0;
  // Zeros are equal whatever their sign and exponent.
  if (az) return bz ? 0 : (b.negative ? 1 : -1);
  if (bz) return a.negative ? -1 : 1;
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int sign = a.negative ? -1 : 1;
  // Different adjusted exponents decide at once, with the order reversed for negatives.
  const std::int64_t aa = a.exp + digits_of(a.coef) - 1;
  const std::int64_t ba = b.exp + digits_of(b.coef) - 1;
  if (aa != ba) return aa > ba ? sign : -sign;
  // Same adjusted exponent: the exponent gap is below the digit counts.
  int c;
  if (a.exp == b.exp) {
    c = mpz_cmp(a.coef, b.coef);
  } else {
    Scratch& s = scratch();
    // Equal adjusted exponents keep the gap below the digit count, so the scaling stays small.
    // E.g. 15 at -1 against 150 at -2: 150 against 150, equal.
    if (a.exp > b.exp) {
      mpz_set(s.a, a.coef);
      mul_pow10(s.a, static_cast<std::uint64_t>(a.exp - b.exp));
      c = mpz_cmp(s.a, b.coef);
    } else {
      mpz_set(s.a, b.coef);
      mul_pow10(s.a, static_cast<std::uint64_t>(b.exp - a.exp));
      c = -mpz_cmp(s.a, a.coef);
    }
  }
  // mpz_cmp may return any sign-carrying value; it is reduced to -1, 0 or 1.
  c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return c * sign;
}

bool Decimal::operator==(const Decimal& other) const {
  // NaN is unequal to everything, itself included, and never throws here.
  if (is_nan() || other.is_nan()) return false;
  return compare(other) == 0;
}

// Equal values may differ here: 1.5 and 1.50, or 0 and -0. NaNs of the same sign match.
bool Decimal::same_representation(const Decimal& other) const {
  const View a = R(*this);
  const View b = R(other);
  if (a.special != b.special || a.negative != b.negative) return false;
  if (a.special != Special::finite) return true;
  return a.exp == b.exp && mpz_cmp(a.coef, b.coef) == 0;
}

// ---- arithmetic ----

Decimal Decimal::add(const Decimal& other, const DecimalContext& ctx) const {
  check_context(ctx);
  const View a = R(*this);
  const View b = R(other);
  if (a.special != Special::finite || b.special != Special::finite) {
    // NaN is checked before infinity, so NaN + INF gives the NaN.
    if (const View* n = nan_operand(a, b)) return DecimalAccess::pack(copy_rep(*n));
    if (a.special == Special::infinity) {
      if (b.special == Special::infinity && a.negative != b.negative) invalid("-INF + INF");
      return DecimalAccess::pack(copy_rep(a));
    }
    return DecimalAccess::pack(copy_rep(b));
  }
  std::int64_t exp = std::min(a.exp, b.exp);
  // An exact zero sum of opposite signs is negative only under floor rounding.
  const bool negativezero = ctx.rounding == Rounding::floor && a.negative != b.negative;
  const bool az = mpz_sgn(a.coef) == 0;
  const bool bz = mpz_sgn(b.coef) == 0;
  // Two zeros: the smaller exponent, negative only when both are negative or under the rule above.
  if (az && bz) {
    auto r = new_finite((a.negative && b.negative) || negativezero, exp);
    fix(r, ctx);
    return DecimalAccess::pack(std::move(r));
  }
  if (az || bz) {
    const View& nz = az ? b : a;
    // The result moves toward the zero's exponent, but not more than precision + 1 below the
    // nonzero one: 5e3 + 0e-10 with precision 9 rescales to -7, then fix keeps 9 digits.
    exp = std::max(exp, nz.exp - ctx.precision - 1);
    auto r = copy_rep(nz);
    rescale(r, exp, ctx.rounding);
    fix(r, ctx);
    return DecimalAccess::pack(std::move(r));
  }
  Rep r;
  add_aligned(a, b, r, ctx);
  // Equal and opposite operands cancel exactly.
  if (mpz_sgn(r.coef) == 0) {
    // Equal and opposite: zero at the smaller exponent.
    r.negative = negativezero;
    r.exp = exp;
  }
  fix(r, ctx);
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::sub(const Decimal& other, const DecimalContext& ctx) const {
  const View b = R(other);
  // With a NaN present add is called directly, so negate does not flip the NaN's sign.
  if (b.special == Special::nan || is_nan()) return add(other, ctx);
  return add(other.negate(), ctx);
}

Decimal Decimal::mul(const Decimal& other, const DecimalContext& ctx) const {
  check_context(ctx);
  const View a = R(*this);
  const View b = R(other);
  const bool sign = a.negative != b.negative;
  if (a.special != Special::finite || b.special != Special::finite) {
    if (const View* n = nan_operand(a, b)) return DecimalAccess::pack(copy_rep(*n));
    const View& fin = a.special == Special::infinity ? b : a;
    // Infinity times zero is invalid; any other infinite product is an infinity with the xor sign.
    if (fin.special == Special::finite && mpz_sgn(fin.coef) == 0) invalid("INF * 0");
    return infinity(sign);
  }
  // The exponents add and the sign is the xor, also for a zero product.
  auto r = new_finite(sign, a.exp + b.exp);
  mpz_mul(r.coef, a.coef, b.coef);
  fix(r, ctx);
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::div(const Decimal& other, const DecimalContext& ctx) const {
  check_context(ctx);
  const View a = R(*this);
  const View b = R(other);
  const bool sign = a.negative != b.negative;
  if (a.special != Special::finite || b.special != Special::finite) {
    if (const View* n = nan_operand(a, b)) return DecimalAccess::pack(copy_rep(*n));
    if (a.special == Special::infinity && b.special == Special::infinity) invalid("INF / INF");
    if (a.special == Special::infinity) return infinity(sign);
    // Finite over infinity is a zero at etiny with the xor sign.
    auto r = new_finite(sign, etiny(ctx));  // finite / INF
    return DecimalAccess::pack(std::move(r));
  }
  if (mpz_sgn(b.coef) == 0) {
    if (mpz_sgn(a.coef) == 0) invalid("0 / 0");
    // Zero over zero is invalid; another number over zero is a division by zero.
    throw DecimalDivisionByZero("x / 0");
  }
  auto r = new_finite(sign, 0);
  if (mpz_sgn(a.coef) == 0) {
    // A zero dividend keeps the ideal exponent; fix clamps it.
    r.exp = a.exp - b.exp;
  } else {
    const std::int64_t a_digits = digits_of(a.coef);
    const std::int64_t b_digits = digits_of(b.coef);
    // Scales the dividend so the quotient has precision + 1 or + 2 digits. E.g. 1 / 3 with
    // precision 4: shift 5, 100000 / 3 = 33333 at -5, then fix rounds to 0.3333.
    const std::int64_t shift = b_digits - a_digits + ctx.precision + 1;
    std::int64_t exp = a.exp - b.exp - shift;
    bool exact;
    u128 av, bv;
    // The scaled dividend has b_digits + precision + 1 digits (or a_digits
    // when shift < 0); 128-bit arithmetic covers the common small cases.
    if (shift >= 0 && b_digits + ctx.precision + 1 <= 38 && get_u128(a.coef, av) && get_u128(b.coef, bv)) {
      const u128 num = av * kPow128[static_cast<std::size_t>(shift)];
      const u128 q = num / bv;
      exact = q * bv == num;
      set_u128(r.coef, q);
    } else {
      Scratch& s = scratch();
      mpz_set(s.a, a.coef);
      mpz_set(s.b, b.coef);
      if (shift >= 0) {
        mul_pow10(s.a, static_cast<std::uint64_t>(shift));
      } else {
        // A negative shift scales the divisor instead, which is equivalent.
        mul_pow10(s.b, static_cast<std::uint64_t>(-shift));
      }
      mpz_tdiv_qr(r.coef, s.c, s.a, s.b);
      exact = mpz_sgn(s.c) == 0;
    }
    if (!exact) {
      // Inexact: a sticky unit keeps the final rounding correct.
      if (mpz_divisible_ui_p(r.coef, 5)) mpz_add_ui(r.coef, r.coef, 1);
    } else {
      const std::int64_t ideal = a.exp - b.exp;
      // An exact quotient gives back trailing zeros toward the ideal exponent: 1 / 4 is 25000 at
      // -5, three zeros go, giving 25 at -2.
      if (exp < ideal) exp += strip_zeros(r.coef, ideal - exp);
    }
    r.exp = exp;
  }
  fix(r, ctx);
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::negate() const {
  // Flips the sign of NaN and zero as well; no context is applied.
  auto r = copy_rep(R(*this));
  r.negative = !r.negative;
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::abs() const {
  auto r = copy_rep(R(*this));
  r.negative = false;
  return DecimalAccess::pack(std::move(r));
}

// On ties min and max both return a.
const Decimal& Decimal::min(const Decimal& a, const Decimal& b) { return b < a ? b : a; }
const Decimal& Decimal::max(const Decimal& a, const Decimal& b) { return b > a ? b : a; }

// ---- quantize / normalize ----

Decimal Decimal::quantize(const Decimal& exp, Rounding rounding, const DecimalContext& ctx) const {
  check_context(ctx);
  const View a = R(*this);
  const View q = R(exp);
  if (a.special != Special::finite || q.special != Special::finite) invalid("quantize of a non-finite value");
  // The target exponent itself must lie in [etiny, emax].
  if (q.exp < etiny(ctx) || q.exp > ctx.emax) invalid("quantize exponent out of bounds");
  // A zero takes the target exponent, then fix clamps it.
  if (mpz_sgn(a.coef) == 0) {
    auto r = new_finite(a.negative, q.exp);
    fix(r, ctx);
    return DecimalAccess::pack(std::move(r));
  }
  const std::int64_t adj = a.exp + digits_of(a.coef) - 1;
  if (adj > ctx.emax) invalid("quantize result exponent too large");
  // Refuses before rescaling so a huge coefficient is never built: 123.45 (adjusted 2) to exponent
  // -3 needs 6 digits, invalid under precision 5.
  if (adj - q.exp + 1 > ctx.precision) invalid("quantize result has too many digits");
  auto r = copy_rep(a);
  // Rounding may add a digit (99.99 to one place gives 100.0), so both limits are checked again.
  rescale(r, q.exp, rounding);
  const std::int64_t digits = digits_of(r.coef);
  if (r.exp + digits - 1 > ctx.emax) invalid("quantize result exponent too large");
  if (digits > ctx.precision) invalid("quantize result has too many digits");
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::quantize_places(int places, Rounding rounding, const DecimalContext& ctx) const {
  // places 2 gives the target 1e-2, so 3.14159 becomes 3.14 under the given rounding.
  return quantize(from_parts(false, "1", -static_cast<std::int64_t>(places)), rounding, ctx);
}

Decimal Decimal::normalize(const DecimalContext& ctx) const {
  check_context(ctx);
  const View a = R(*this);
  // Specials are returned unchanged.
  if (a.special != Special::finite) return *this;
  auto r = copy_rep(a);
  // Rounds to the context's precision first, then strips trailing zeros.
  fix(r, ctx);
  if (mpz_sgn(r.coef) == 0) {
    // Every zero normalises to exponent 0, keeping its sign.
    r.exp = 0;
    return DecimalAccess::pack(std::move(r));
  }
  // The exponent is not raised above emax: at most emax - exp zeros go.
  r.exp += strip_zeros(r.coef, ctx.emax - r.exp);
  return DecimalAccess::pack(std::move(r));
}

Decimal Decimal::to_integral(Rounding rounding) const {
  const View a = R(*this);
  // Specials and values already at a non-negative exponent come back unchanged.
  if (a.special != Special::finite || a.exp >= 0) return *this;
  auto r = copy_rep(a);
  // No precision limit applies: 2.5 under half_even becomes 2 and 3.5 becomes 4.
  rescale(r, 0, rounding);
  return DecimalAccess::pack(std::move(r));
}

// ---- text ----

namespace {

// Writes digits [d, d + n) with the decimal point `dotplace` digits from the
// left: leading "0." and zeros when it lies before them, trailing zeros after.
char* put_with_point(char* w, const char* d, std::int64_t n, std::int64_t dotplace) {
  const auto un = static_cast<std::size_t>(n);
  // Digits "123": dotplace 0 gives "0.123", -2 gives "0.00123", 5 gives "12300" and 1 gives
  // "1.23".
  if (dotplace <= 0) {
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<std::size_t>(-dotplace));
    w += -dotplace;
    std::memcpy(w, d, un);
    w += n;
  } else if (dotplace >= n) {
    std::memcpy(w, d, un);
    w += n;
    std::memset(w, '0', static_cast<std::size_t>(dotplace - n));
    w += dotplace - n;
  } else {
    std::memcpy(w, d, static_cast<std::size_t>(dotplace));
    w += dotplace;
    *w++ = '.';
    std::memcpy(w, d + dotplace, static_cast<std::size_t>(n - dotplace));
    w += n - dotplace;
  }
  return w;
}

// The coefficient's digits: a small one into `small` (20 bytes), a large one
// into `big`.
std::string_view coefficient_text(const View& r, std::uint64_t small, bool is_big, char* small_buf, std::string& big) {
  if (!is_big) {
    // A uint64 needs at most 20 decimal digits.
    const auto res = std::to_chars(small_buf, small_buf + 20, small);
    return std::string_view(small_buf, static_cast<std::size_t>(res.ptr - small_buf));
  }
  big = digits_text(r.coef);
  return big;
}

// Appends the text from `fill` (which writes at most `room` bytes and returns
// its end) through a stack buffer when it is short, so short texts cost no
// allocation beyond the result's own.
template <class Fill>
void append_text(std::string& out, std::size_t room, Fill fill) {
  char stack[128];
  // Short texts go via the stack; otherwise room is reserved in out, filled in place and trimmed
  // back.
  if (room <= sizeof stack) {
    const char* end = fill(stack);
    out.append(stack, static_cast<std::size_t>(end - stack));
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + room);
  const char* end = fill(out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

namespace {
// str() of a finite decimal with coefficient digits [d, d + n) into w, which
// has room for n + 40 bytes (sign, "0.", five zeros, the point, 'E', the
// exponent's sign and digits); returns the end.
char* put_scientific(char* w, bool negative, const char* d, std::int64_t n, std::int64_t exp) {
  const std::int64_t leftdigits = exp + n;
  // Positional only for exponent <= 0 and adjusted exponent >= -6; otherwise one digit before the
  // point and an exponent. 123 at -5 gives "0.00123", 123 at 1 gives "1.23E+3", 123 at -10 gives
  // "1.23E-8".
  const std::int64_t dotplace = (exp <= 0 && leftdigits > -6) ? leftdigits : 1;
  if (negative) *w++ = '-';
  w = put_with_point(w, d, n, dotplace);
  if (leftdigits != dotplace) {
    // The printed exponent is the adjusted exponent, since dotplace is 1 in this case.
    const std::int64_t e = leftdigits - dotplace;
    *w++ = 'E';
    *w++ = e < 0 ? '-' : '+';
    w = std::to_chars(w, w + 24, static_cast<std::uint64_t>(e < 0 ? -e : e)).ptr;
  }
  return w;
}
}  // namespace

void Decimal::append_to(std::string& out) const {
  // Specials write "Infinity" or "NaN", with a minus when signed, so "-NaN" is possible.
  if (special_ != Special::finite) {
    if (negative_) out.push_back('-');
    out.append(special_ == Special::infinity ? "Infinity" : "NaN");
    return;
  }
  char small_buf[24];
  std::string big;
  const std::string_view d = coefficient_text(R(*this), small_, big_ != nullptr, small_buf, big);
  append_text(out, d.size() + 40, [&](char* w) {
    return put_scientific(w, negative_, d.data(), static_cast<std::int64_t>(d.size()), exp_);
  });
}

std::string Decimal::to_string() const {
  if (special_ == Special::finite && big_ == nullptr) {
    // The common case in one step: digits and text on the stack, then the string.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, small_).ptr;
    char text[64];
    // At most 20 digits plus 40 bytes of decoration fit in 64.
    const char* w = put_scientific(text, negative_, digits, end - digits, exp_);
    return std::string(text, static_cast<std::size_t>(w - text));
  }
  std::string out;
  append_to(out);
  return out;
}

std::string Decimal::to_fixed_string() const {
  std::string out;
  if (special_ != Special::finite) {
    append_to(out);
    return out;
  }
  char small_buf[24];
  std::string big;
  const View r = R(*this);
  const std::string_view d = coefficient_text(r, small_, big_ != nullptr, small_buf, big);
  // Zeros with a positive exponent are written as plain 0.
  const std::int64_t exp = (mpz_sgn(r.coef) == 0 && exp_ > 0) ? 0 : exp_;
  const auto n = static_cast<std::int64_t>(d.size());
  const std::int64_t aexp = exp < 0 ? -exp : exp;
  // Refuses texts over 2^26 characters before any buffer is sized.
  if (n + aexp > kMaxTextLength) invalid("decimal too long for fixed-point text");
  // 123 at exponent 2 gives "12300", 123 at -5 gives "0.00123".
  const std::int64_t dotplace = exp + n;
  append_text(out, static_cast<std::size_t>(n + aexp) + 4, [&](char* w) {
    if (negative_) *w++ = '-';
    return put_with_point(w, d.data(), n, dotplace);
  });
  return out;
}

double Decimal::to_double() const {
  const View r = R(*this);
  if (r.special == Special::nan)
    return r.negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  if (r.special == Special::infinity) return r.negative ? -HUGE_VAL : HUGE_VAL;
  if (mpz_sgn(r.coef) == 0) return r.negative ? -0.0 : 0.0;
  const std::int64_t adj = adjusted();
  // Doubles reach about 1.8e308 and down to about 4.9e-324, so adjusted exponents beyond ±400 are
  // settled without parsing.
  if (adj > 400) return r.negative ? -HUGE_VAL : HUGE_VAL;
  if (adj < -400) return r.negative ? -0.0 : 0.0;
  const std::string d = digits_text(r.coef);
  std::string text = d + "e" + std::to_string(r.exp);
  double v = 0;
  // from_chars rounds the full digit string to the nearest double.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched on a range error, so it is set here.
    v = adj > 0 ? HUGE_VAL : 0.0;
  }
  return r.negative ? -v : v;
}

// v = coef * 10^exp for an integral value (a negative exponent divides
// exactly); the caller clears v.
static void init_integral_value(mpz_t v, const mpz_t coef, std::int64_t exp) {
  // For an integral value with a negative exponent the division by 10^-exp is exact.
  mpz_init_set(v, coef);
  if (exp >= 0) {
    mul_pow10(v, static_cast<std::uint64_t>(exp));
  } else {
    mpz_t p;
    mpz_init(p);
    pow10(p, static_cast<std::uint64_t>(-exp));
    mpz_divexact(v, v, p);
    mpz_clear(p);
  }
}

std::optional<std::int64_t> Decimal::to_int64() const {
  const View r = R(*this);
  if (!is_integral()) return std::nullopt;
  if (mpz_sgn(r.coef) == 0) return 0;
  // Exponent plus digits above 19 means at least 10^19, which exceeds int64; shorter values can
  // still be too large, hence the fits check.
  if (r.exp + digits_of(r.coef) > 19) return std::nullopt;
  mpz_t v;
  init_integral_value(v, r.coef, r.exp);
  if (r.negative) mpz_neg(v, v);
  std::optional<std::int64_t> out;
  if (mpz_fits_slong_p(v)) out = static_cast<std::int64_t>(mpz_get_si(v));
  mpz_clear(v);
  return out;
}

std::string Decimal::to_integer_text() const {
  const View r = R(*this);
  if (!is_integral()) invalid("not an integral decimal");
  if (mpz_sgn(r.coef) == 0) return "0";
  // Refuses integer text of more than 2^26 zeros before building it.
  if (r.exp > kMaxTextLength) invalid("decimal too long for integer text");
  mpz_t v;
  init_integral_value(v, r.coef, r.exp);
  std::string out = digits_text(v);
  mpz_clear(v);
  // A negative zero returned "0" above, so the minus only goes on nonzero values.
  if (r.negative) out.insert(out.begin(), '-');
  return out;
}

}  // namespace core
