// What the gateway's persistent budget and nonce ledger cost per request:
// reserve() + nonce() per second in one process and in four processes that
// contend for one key and one account-wide ledger, beside the raw rate of
// single-row "BEGIN IMMEDIATE" commits on the same disk (the storage limit).
//
// Files go to $PW_BENCH_TMP (default ./provider-ledger-bench), so run it from
// the disk you want to measure. Each process runs for a fixed time and
// reports its operation count; the counters show operations per second.
//
// The budget admits 80 requests per 60 s, so the ledger runs on a scaled
// wall clock (1 real microsecond = 0.1 clock second): still one clock for all
// processes, moving forward, and the window never throttles.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "vantrel_customer/provider.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kKey = "bench-key-0123456789abcdef";
constexpr auto kRunTime = std::chrono::milliseconds(3000);

fs::path bench_dir(const std::string& name) {
  const char* env = std::getenv("PW_BENCH_TMP");
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::current_path() / "provider-ledger-bench";
  fs::path dir = base / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

provider::ClockReading scaled_wall_clock() {
  const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return (seconds - 1.7e9) * 1e5 + 1.7e9;
}

// Runs op in `processes` forked children for kRunTime; returns total
// operations and failures over the elapsed seconds.
struct Outcome {
  long ops = 0;
  long failures = 0;
  double seconds = 0;
};

Outcome run_processes(int processes, const std::function<std::function<void()>(int)>& make_op) {
  std::vector<std::pair<pid_t, int>> children;
  const auto start = Clock::now();
  for (int i = 0; i < processes; ++i) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      long ops = 0, failures = 0;
      {
        std::function<void()> op = make_op(i);
        const auto end = Clock::now() + kRunTime;
        while (Clock::now() < end) {
          try {
            op();
            ++ops;
          } catch (const std::exception&) {
            ++failures;
          }
        }
      }
      const long result[2] = {ops, failures};
      if (write(fds[1], result, sizeof result) != sizeof result) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  Outcome out;
  for (auto [pid, fd] : children) {
    long result[2] = {0, 0};
    if (read(fd, result, sizeof result) == sizeof result) {
      out.ops += result[0];
      out.failures += result[1];
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

void report(benchmark::State& state, const Outcome& o) {
  state.counters["ops_per_s"] = static_cast<double>(o.ops) / o.seconds;
  state.counters["failures"] = static_cast<double>(o.failures);
}

// reserve() + nonce(), as the gateway does once per request. Processes share
// the key and the account-wide ledger; each has its own profile (budget file).
void BM_ReserveAndNonce(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const fs::path dir = bench_dir("reserve-nonce");
  for (auto _ : state) {
    const Outcome o = run_processes(processes, [&](int i) -> std::function<void()> {
      provider::BudgetOptions options;
      options.reading = &scaled_wall_clock;
      options.nonce_path = dir / provider::NONCE_FILE_NAME;
      auto budget = std::make_shared<provider::ProviderBudget>(
          dir / ("profile" + std::to_string(i)) / provider::BUDGET_FILE_NAME, kKey, options);
      return [budget] {
        budget->reserve();
        benchmark::DoNotOptimize(budget->nonce());
      };
    });
    report(state, o);
  }
  fs::remove_all(dir);
}

// One connection per commit, as the ledgers open theirs: open, BEGIN
// IMMEDIATE, one-row upsert, COMMIT, close. SQLite defaults, busy timeout 5 s.
void BM_RawImmediateCommit(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool reopen = state.range(1) != 0;
  const fs::path dir = bench_dir("raw-commit");
  const std::string path = (dir / "raw.sqlite3").string();
  {
    core::sqlite::Connection db(path);
    db.exec("CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY,v INTEGER NOT NULL)");
  }
  for (auto _ : state) {
    const Outcome o = run_processes(processes, [&](int) -> std::function<void()> {
      auto kept = std::make_shared<core::sqlite::Connection>(path);
      auto counter = std::make_shared<long>(0);
      return [=] {
        auto once = [&](core::sqlite::Connection& db) {
          core::sqlite::write_transaction(db, [&] {
            core::sqlite::Statement st(db, "INSERT INTO t VALUES('k',?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
            st.bind_int64(1, ++*counter);
            st.step();
          });
        };
        if (reopen) {
          core::sqlite::Connection db(path);
          once(db);
        } else {
          once(*kept);
        }
      };
    });
    report(state, o);
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ReserveAndNonce)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawImmediateCommit)
    ->ArgNames({"processes", "reopen"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
