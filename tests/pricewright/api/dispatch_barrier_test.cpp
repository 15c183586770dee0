#include "pricewright/api.hpp"

#include "pricewright/api/test_shared.hpp"

namespace {

using namespace api_tests;

TEST_F(ApiTest, ClientsOfOneProcessNeverOverlap) {
  market_.add_account("ZYXWVUTSRQPONMLK", kSecret);
  market_.set_data("GET", "/rig/mine", json("[]"));
  market_.set_latency(std::chrono::milliseconds(20));
  market_.set_check_nonces(false);  // the two keys' nonces are drawn from one counter here
  std::atomic<std::int64_t> nonce{17000000000000};
  auto make = [&](const std::string& key) {
    return std::make_unique<api::MrrApiClient>(
        secrets::Credentials(key, kSecret), [&] { return ++nonce; }, options());
  };
  std::vector<std::unique_ptr<api::MrrApiClient>> clients;
  clients.push_back(make(kKey));
  clients.push_back(make(kKey));
  clients.push_back(make("ZYXWVUTSRQPONMLK"));  // another key shares the process lock
  std::vector<std::thread> threads;
  for (auto& cl : clients) {
    threads.emplace_back([&cl] {
      for (int i = 0; i < 4; ++i) cl->own_rigs();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(market_.call_count(), 12u);
  EXPECT_EQ(market_.max_in_flight(), 1u);
}

TEST_F(ApiTest, NamedMutexHeldElsewhere) {
  market_.add_account("ZYXWVUTSRQPONMLK", kSecret);
  market_.set_data("GET", "/rig/mine", json("[]"));
  api::testing::set_dispatch_barrier(barrier_dir_ / "locks", std::chrono::milliseconds(300));

  // Another process holds this key's mutex: our request gives up.
  const std::string helper = std::string(PW_HELPER_DIR) + "/api_dispatch_worker";
  const std::string folder = (barrier_dir_ / "locks").string();
  support::Process holder = support::Process::start({helper, "hold", kKey, folder}, support::PIPE_OUT);
  ASSERT_EQ(holder.line(), "held");

  auto c = client();
  EXPECT_EQ(api_error([&] { c->own_rigs(); }), "dispatch_busy|MRR request ordering is busy; retry later|-");
  EXPECT_EQ(nonces_drawn_, 0);
  // Another key is not held up.
  api::MrrApiClient other(
      secrets::Credentials("ZYXWVUTSRQPONMLK", kSecret), [] { return 1; }, options());
  EXPECT_NO_THROW(other.own_rigs());
  // The holder dies without letting go: the mutex is taken over.
  holder.signal(SIGKILL);
  holder.wait();
  EXPECT_NO_THROW(c->own_rigs());

  // A lock folder that cannot be used safely: the ordering is unavailable.
  const auto loose = barrier_dir_ / "loose";
  std::filesystem::create_directories(loose);
  std::filesystem::permissions(loose, std::filesystem::perms::all);
  api::testing::set_dispatch_barrier(loose);
  EXPECT_EQ(api_error([&] { c->own_rigs(); }), "dispatch_lock_unavailable|MRR request ordering is unavailable|-");
}

TEST_F(ApiTest, TwoProcessesWithOneKeyNeverOverlap) {
  two_processes_never_overlap((barrier_dir_ / "shared-locks").string(), {{}, {}});
}

// Named objects are per user, not per environment: a process started from a
// desktop session and one started without its variables still take the same
// lock for one key.
TEST_F(ApiTest, TwoProcessesOfOneUserWithDifferentEnvironmentsNeverOverlap) {
  const auto elsewhere = support::sandbox("environment");
  two_processes_never_overlap(
      "-", {{{"XDG_RUNTIME_DIR", (elsewhere / "run").string()},
             {"XDG_DATA_HOME", (elsewhere / "data").string()},
             {"HOME", (elsewhere / "home").string()}},
            {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}});
}

}  // namespace
