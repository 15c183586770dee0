// JSON read and canonical write of a ~4 MiB marketplace-like answer, with
// RapidJSON's parse of the same bytes side by side when it is available.
// Reads also report page faults per parse: how much a reader pays depends on
// whether malloc hands freed memory back to the kernel between parses, so
// bench/json_conditions.py runs this program under both allocator settings.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"

#ifdef PW_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

using namespace core::json;

// Minor page faults of this process so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void faults_per_iteration(benchmark::State& state, long before) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
}

// Many listing objects as the marketplace returns them: prices as decimal
// texts, integers, a few fractional numbers and nested records.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = R"({"success":true,"data":{"records":[)";
    unsigned seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFF; };
    int n = 0;
    while (s.size() < 4u * 1024u * 1024u) {
      if (n) s += ',';
      const std::string id = std::to_string(100000 + n);
      const std::string p = "0.0000" + std::to_string(1000 + rnd() % 9000);
      s += R"({"id":")" + id + R"(","name":"Rig )" + id + R"( \u00e9lite SHA-256 \/ ASIC","owner":"miner_)" +
           std::to_string(rnd() % 5000) +
           R"(","type":"sha256","status":{"status":"available","hours":"0","rented":false},)"
           R"("online":true,"xnonce":"no","poolstatus":"online","region":"eu-de","rpi":")" +
           std::to_string(rnd() % 100) + "." + std::to_string(rnd() % 100) +
           R"(","suggested_diff":"","optimal_diff":{"min":"4194304","max":"8388608"},"ndevices":1,)"
           R"("price":{"type":"th","BTC":{"currency":"BTC","price":")" +
           p +
           R"(","hour":"0.00000051",)"
           R"("minimum":"0.00012345","enabled":true},"LTC":{"currency":"LTC","price":"0.0023","enabled":false}},)"
           R"("minhours":3,"maxhours":168,"hashrate":{"advertised":{"hash":)" +
           std::to_string(rnd()) + R"(,"type":"th","nice":"110.00T"},"last_5min":{"hash":)" +
           std::to_string(rnd() % 1000) + "." + std::to_string(rnd() % 1000) +
           R"(,"type":"th"}},"error_notice":null,)"
           R"("description":"Stable rig, 99.9% uptime.\nPool changes welcome.","lastrental":1700000000,"rating":4.75})";
      ++n;
    }
    s += "],\"total\":" + std::to_string(n) + "}}";
    return s;
  }();
  return doc;
}

void BM_JsonRead(benchmark::State& state) {
  const std::string& doc = document();
  ReadOptions o;
  o.fractions = static_cast<FractionMode>(state.range(0));
  const long faults = minor_faults();
  for (auto _ : state) {
    Value v = parse(doc, o);
    benchmark::DoNotOptimize(v);
  }
  faults_per_iteration(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(state.range(0) == 0 ? "fractions as double" : "fractions as exact decimal");
}
BENCHMARK(BM_JsonRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_JsonWriteCanonical(benchmark::State& state) {
  const std::string& doc = document();
  const Value v = parse(doc);
  std::size_t out = 0;
  for (auto _ : state) {
    std::string s = write_canonical(v);
    out = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(BM_JsonWriteCanonical)->Unit(benchmark::kMillisecond);

void BM_JsonWriteCompact(benchmark::State& state) {
  const Value v = parse(document());
  std::size_t out = 0;
  for (auto _ : state) {
    std::string s = write_compact(v);
    out = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out));
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);

#ifdef PW_HAVE_RAPIDJSON
// Our read and RapidJSON's, alternating within one loop (each goes first
// every other round) after a warm-up of both, so that load on the machine
// and cold pages move both alike. Counters give the median time of each and
// rapidjson_ms / ours_ms: how fast ours is relative to RapidJSON.
void BM_JsonReadVsRapidJson(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = document();
  ReadOptions o;
  o.fractions = static_cast<FractionMode>(state.range(0));
  auto ours = [&] {
    Value v = parse(doc, o);
    benchmark::DoNotOptimize(v);
  };
  auto theirs = [&] {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  };
  long faults_a = 0, faults_b = 0;
  auto timed = [](auto&& f, long& faults) {
    const long f0 = minor_faults();
    const auto t0 = Clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    faults += minor_faults() - f0;
    return ms;
  };
  for (int i = 0; i < 3; ++i) ours(), theirs();
  std::vector<double> a, b;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      a.push_back(timed(ours, faults_a));
      b.push_back(timed(theirs, faults_b));
    } else {
      b.push_back(timed(theirs, faults_b));
      a.push_back(timed(ours, faults_a));
    }
    ours_first = !ours_first;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double ma = median(a), mb = median(b);
  state.counters["ours_ms"] = ma;
  state.counters["rapidjson_ms"] = mb;
  state.counters["ratio"] = ma > 0 ? mb / ma : 0;
  const double rounds = a.empty() ? 1.0 : static_cast<double>(a.size());
  state.counters["ours_faults"] = static_cast<double>(faults_a) / rounds;
  state.counters["rapidjson_faults"] = static_cast<double>(faults_b) / rounds;
  state.SetLabel(state.range(0) == 0 ? "fractions as double" : "fractions as exact decimal");
}
BENCHMARK(BM_JsonReadVsRapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RapidJsonRead(benchmark::State& state) {
  const std::string& doc = document();
  const long faults = minor_faults();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  faults_per_iteration(state, faults);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RapidJsonRead)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
