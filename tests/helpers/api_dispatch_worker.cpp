// Child process for the dispatch barrier tests.
//
//   api_dispatch_worker requests <base_url> <ca_file> <key> <secret> <count> <barrier_folder>
//     (barrier folder "-": the default, per-user one)
//     prints "ready", waits for a line on stdin (a start gate, so that both
//     processes compete), then makes <count> GET /rig/mine requests through
//     the base client, 20 ms apart, and prints for each "<start_ns> <end_ns>
//     <outcome>" of the exchange on the shared monotonic clock (taken inside
//     the barrier by the request observer), then "done".
//   api_dispatch_worker hold <key> <barrier_folder>
//     takes the key's named mutex, prints "held" and sleeps until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"

namespace {

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int run_requests(char** argv) {
  if (std::string(argv[6]) != "-") api::testing::set_dispatch_barrier(argv[6]);
  const int count = std::atoi(argv[5]);
  std::int64_t last_nonce = 0;
  api::ClientOptions options;
  options.base_url = argv[1];
  options.ca_file = argv[2];
  options.observe_request = [](const core::json::Object& event) {
    const std::int64_t end = mono_ns();
    const auto elapsed = static_cast<std::int64_t>(event.at("elapsed_ms").as_double() * 1e6);
    std::printf("%lld %lld %s\n", static_cast<long long>(end - elapsed), static_cast<long long>(end),
                event.at("outcome").as_string().c_str());
  };
  api::MrrApiClient client(
      secrets::Credentials(argv[3], argv[4]),
      [&last_nonce] {
        // Microseconds of the wall clock, strictly increasing in this process.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        last_nonce = std::max(now, last_nonce + 1);
        return last_nonce;
      },
      options);
  std::printf("ready\n");
  char gate[8];
  if (std::fgets(gate, sizeof gate, stdin) == nullptr) return 4;
  for (int i = 0; i < count; ++i) {
    // A pause outside the barrier lets the other process in between.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.own_rigs();
  }
  std::printf("done\n");
  return 0;
}

int run_hold(char** argv) {
  platform::NamedMutexSettings settings;
  settings.folder = argv[2];
  auto lock = platform::lock_named_mutex(api::dispatch_mutex_name(argv[1]), std::chrono::milliseconds(5000), settings);
  if (!lock.owns()) return 3;
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "requests" && argc == 8) return run_requests(argv + 1);
    if (mode == "hold" && argc == 4) return run_hold(argv + 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker failed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: api_dispatch_worker requests|hold ...\n");
  return 2;
}
