// The cost of unresolved writes as a profile ages: profiles holding 0, 10,000
// and 100,000 price intents (1 % of them still open), read through
// CustomerState::unresolved() and through GET /api/bootstrap of the real
// dashboard server around the real service (no credentials, local miners,
// alerts and telemetry off, so nothing but the profile is read).
//
// Each benchmark visits the three profiles in turn within one loop (the order
// rotating every round), so load on a shared machine moves them alike, and
// reports the median of each and ratio = 100,000 / empty. The argument says
// whether the open-intent index is present (1) or dropped after the store
// was opened (0), which is how a profile was read before that index existed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/customer_web/server.hpp"
#include "pricewright/customer_web/steward_service.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/trust_link.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 3> kSizes = {0, 10'000, 100'000};

fs::path scratch_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "profile_bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  return root;
}

// `count` intents in the store's own columns, one in a hundred still open.
// Automatic pricing writes a few rigs a minute; an open intent is at most one
// per rig and currency, as reserve_intent allows.
void fill(const fs::path& db, int count) {
  core::sqlite::Connection conn(db.string());
  core::sqlite::write_transaction(conn, [&] {
    core::sqlite::Statement ins(conn, "INSERT INTO price_intents VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < count; ++i) {
      const bool open = i % 100 == 0;
      const int k = i / 100;
      const int rig = open ? k % 500 : i % 500;
      const bool ltc = open ? (k / 500) % 2 == 1 : i % 2 == 1;
      const std::int64_t at = 1'700'000'000 + std::int64_t{i} * 20;
      ins.bind_text(1, "exec-" + std::to_string(i))
          .bind_text(2, std::to_string(100'000 + rig))
          .bind_text(3, ltc ? "LTC" : "BTC")
          .bind_text(4, std::string(64, 'd'))
          .bind_text(5, "0.00000120")
          .bind_text(6, "0.00000123")
          .bind_text(7, std::string(64, 'c'))
          .bind_int64(8, at + 300)
          .bind_text(9, open ? (k % 2 ? "pending" : "uncertain") : "verified")
          .bind_int64(10, at)
          .bind_int64(11, at + 5)
          .bind_text(12, open ? "send_timeout" : "price_confirmed");
      ins.step();
      ins.reset();
    }
  });
}

void drop_open_index(const fs::path& db) {
  core::sqlite::Connection conn(db.string());
  conn.exec("DROP INDEX IF EXISTS price_intents_open");
}

// One filled profile with the service and the dashboard server on it.
struct Profile {
  fs::path dir;
  std::shared_ptr<steward_core::CustomerOptimizerService> service;
  std::shared_ptr<customer_web::CustomerHTTPServer> server;
  std::thread loop;

  Profile(int count, bool with_index) {
    std::string name = "p";
    name += std::to_string(count);
    name += with_index ? "i" : "n";
    dir = scratch_root() / name;
    const fs::path root = dir / "profile";
    fill(customer_state::CustomerState(root).path(), count);
    steward_core::ServiceOptions o;
    o.data_protection = std::make_shared<platform::UserDataProtection>(dir / "protect");
    o.profile_lock.folder = dir / "locks";
    o.advisor_sender = [](std::string_view, const core::json::Object&) -> core::json::Object {
      throw trust_link::TrustLinkError("server_unavailable");
    };
    o.btc_quote = [] { return quotes::ConsolidatedQuote{100.5, "two-source", {}, std::nullopt}; };
    o.collaborators.local_miners = [](const steward_core::LocalMinerHooks&) { return nullptr; };
    o.collaborators.alert_hub = [](const steward_core::AlertHubHooks&) { return nullptr; };
    o.collaborators.uplink = [](const steward_core::UplinkHooks&) { return nullptr; };
    service = steward_core::CustomerOptimizerService::create(root, std::move(o));
    if (!with_index) drop_open_index(service->state().path());
    if (service->state().unresolved().size() != static_cast<std::size_t>((count + 99) / 100)) {
      throw std::runtime_error("the filled profile does not hold 1 % open intents");
    }
    customer_web::ServeOptions serve;
    serve.open_browser = false;
    serve.static_dir = dir;
    server = customer_web::serve(customer_web::steward_service(service), serve);
    loop = std::thread([s = server] { s->serve_forever(0.05); });
  }
  ~Profile() {
    server->shutdown();
    loop.join();
    server->server_close();
    service->shutdown(5);
  }

  // GET /api/bootstrap on a connection of its own, as the page does; the
  // answer's length, or -1 when it is not a 200.
  long bootstrap() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request =
          "GET /api/bootstrap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    const auto line_end = reply.find("\r\n");
    if (line_end == std::string::npos || reply.substr(0, line_end).find(" 200 ") == std::string::npos) return -1;
    return static_cast<long>(reply.size());
  }
};

std::vector<std::unique_ptr<Profile>>& profiles(bool with_index) {
  static std::array<std::vector<std::unique_ptr<Profile>>, 2> sets;
  auto& set = sets[with_index ? 1 : 0];
  if (set.empty()) {
    for (int count : kSizes) set.push_back(std::make_unique<Profile>(count, with_index));
  }
  return set;
}

void release_profiles() {
  for (bool with_index : {false, true}) profiles(with_index).clear();
  std::error_code ignored;
  fs::remove_all(scratch_root(), ignored);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Times `op` on each profile in turn, rotating the order every round.
template <class Op>
void by_size(benchmark::State& state, Op op) {
  using Clock = std::chrono::steady_clock;
  const auto& set = profiles(state.range(0) == 1);
  for (const auto& p : set) op(*p, state);  // warm-up
  std::array<std::vector<double>, kSizes.size()> times;
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t step = 0; step < set.size(); ++step) {
      const std::size_t at = (first + step) % set.size();
      const auto t0 = Clock::now();
      op(*set[at], state);
      times[at].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    first = (first + 1) % set.size();
  }
  const double empty = median(times[0]);
  state.counters["empty_ms"] = empty;
  state.counters["10k_ms"] = median(times[1]);
  state.counters["100k_ms"] = median(times[2]);
  state.counters["ratio"] = empty > 0 ? median(times[2]) / empty : 0;
  state.SetLabel(state.range(0) == 1 ? "open-intent index" : "without the open-intent index");
}

void BM_Unresolved(benchmark::State& state) {
  by_size(state, [](const Profile& p, benchmark::State&) {
    const auto open = p.service->state().unresolved();
    benchmark::DoNotOptimize(open.data());
  });
}
BENCHMARK(BM_Unresolved)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same question as a count, as the dashboard's view asks it: the cost of
// finding the open intents without building a record of each.
void BM_UnresolvedCount(benchmark::State& state) {
  by_size(state,
          [](const Profile& p, benchmark::State&) { benchmark::DoNotOptimize(p.service->state().unresolved_count()); });
}
BENCHMARK(BM_UnresolvedCount)
    ->ArgName("index")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_Bootstrap(benchmark::State& state) {
  by_size(state, [](const Profile& p, benchmark::State& s) {
    if (p.bootstrap() < 0) s.SkipWithError("bootstrap did not answer 200");
  });
}
BENCHMARK(BM_Bootstrap)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The nonce ledger and anything else kept per user go to the scratch folder.
  ::setenv("LOCALAPPDATA", (scratch_root() / "appdata").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  release_profiles();
  return 0;
}
