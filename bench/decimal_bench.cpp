// Decimal multiply, divide and quantize in ns per operation, on the kind of
// values the pricing rules handle (prices with up to 12 decimals, hash rates).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/decimal.hpp"

namespace {

using core::CONTEXT28;
using core::Decimal;
using core::Rounding;

// Six prices with between zero and eighteen decimals; each call parses them again and returns a
// new vector, so every benchmark builds its operands before its timed loop.
std::vector<Decimal> prices() {
  return {
      Decimal::parse("0.000002005426"),       Decimal::parse("1.50"), Decimal::parse("0.0087"), Decimal::parse("101.7"),
      Decimal::parse("0.000000123456789012"), Decimal::parse("42")};
}

std::vector<Decimal> factors() {
  return {Decimal::parse("4607500"), Decimal::parse("24"), Decimal::parse("1E+12"),
          Decimal::parse("0.001"),   Decimal::parse("3"),  Decimal::parse("1234.5678")};
}

// The index walks all 36 price and factor pairs before repeating: a[i % 6] changes every round and
// b[(i / 6) % 6] every sixth round, so i = 7 multiplies "1.50" by "24".
void BM_Multiply(benchmark::State& state) {
  const auto a = prices();
  const auto b = factors();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a[i % a.size()].mul(b[(i / a.size()) % b.size()], CONTEXT28));
    ++i;
  }
}
BENCHMARK(BM_Multiply);

// Uses the same 36 pairs in the same order as BM_Multiply, so the two timings differ only in the
// operation.
void BM_Divide(benchmark::State& state) {
  const auto a = prices();
  const auto b = factors();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a[i % a.size()].div(b[(i / a.size()) % b.size()], CONTEXT28));
    ++i;
  }
}
BENCHMARK(BM_Divide);

void BM_QuantizeCeiling12(benchmark::State& state) {
  // The 36 quotients are computed before timing, so quantize gets long digit strings and only
  // quantize is timed.
  std::vector<Decimal> v;
  for (const auto& p : prices()) {
    for (const auto& f : factors()) v.push_back(p.div(f, CONTEXT28));
  }
  // With the ceiling rounding below, each quotient is rounded up to 12 decimal places.
  const Decimal quantum = Decimal::parse("1E-12");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i % v.size()].quantize(quantum, Rounding::ceiling, CONTEXT28));
    ++i;
  }
}
BENCHMARK(BM_QuantizeCeiling12);

void BM_Parse(benchmark::State& state) {
  // The fourth text has 26 significant digits, more than the price lists carry.
  const char* texts[] = {"0.000002005426", "1.50", "101.7", "12345678901234567890.123456"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decimal::parse(texts[i % 4]));
    ++i;
  }
}
BENCHMARK(BM_Parse);

void BM_ParseAndPrint(benchmark::State& state) {
  const char* texts[] = {"0.000002005426", "1.50", "101.7", "12345678901234567890.123456"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The difference from BM_Parse shows what to_string adds to a parse of the same four texts.
    benchmark::DoNotOptimize(Decimal::parse(texts[i % 4]).to_string());
    ++i;
  }
}
BENCHMARK(BM_ParseAndPrint);

// The values bench/decimal_vs_python.py gives CPython's str() and
// format(d, 'f'); keep the two lists the same.
std::vector<Decimal> text_values() {
  std::vector<Decimal> v;
  for (const char* t : {"0.000002005426", "1.50", "0.0087", "101.7", "0.000000123456789012", "42", "1E+12", "-3.14159",
                        "4607500", "12345678901234567890.123456"})
    v.push_back(Decimal::parse(t));
  return v;
}

void BM_ToString(benchmark::State& state) {
  const auto v = text_values();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i % v.size()].to_string());
    ++i;
  }
}
BENCHMARK(BM_ToString);

void BM_ToFixedString(benchmark::State& state) {
  const auto v = text_values();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v[i % v.size()].to_fixed_string());
    ++i;
  }
}
BENCHMARK(BM_ToFixedString);

}  // namespace

BENCHMARK_MAIN();
