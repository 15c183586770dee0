// Child process for the profile store's crash test: writes without pause to
// the store under argv[1] until it is killed. Every policy save puts the new
// revision into minimum_net_usd_day, and every intent is reserved and then
// verified, so a reader can tell a torn write from a whole one. Prints one
// line per finished round so the parent knows writes are under way.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "pricewright/customer_state.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: customer_state_writer <root>\n");
    return 2;
  }
  try {
    customer_state::CustomerState store(argv[1]);
    // An intent left open by a killed predecessor is settled first, as the
    // service's reconciliation would.
    for (const auto& open : store.unresolved("7")) store.finish_intent(open.execution_id, "verified", "recovered");
    for (long round = 0;; ++round) {
      const auto current = store.policy("7", "BTC");
      const std::int64_t revision = current ? *current->at("revision").as_int64() : 0;
      core::json::Object doc{{"power_watts", "0"},        {"electricity_usd_kwh", "0"},
                             {"fixed_cost_usd_day", "0"}, {"minimum_net_usd_day", std::to_string(revision + 1)},
                             {"fee_percent", "3"},        {"premium_percent", "0"},
                             {"min_native_price", "0"},   {"max_native_price", "1"},
                             {"currency", "BTC"},         {"auto_enabled", true}};
      store.save_policy("7", core::json::Value(doc), revision);

      const std::string id = "exec-" + std::to_string(::getpid()) + "-" + std::to_string(round);
      store.reserve_intent({id, "7", "BTC", "digest", "0.1", "0.2", "context", 1});
      store.finish_intent(id, "verified", "read_back_matched");
      store.next_nonce();
      std::printf("round %ld\n", round);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer failed: %s\n", e.what());
    return 1;
  }
}
