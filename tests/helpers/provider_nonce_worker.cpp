// Child process for the gateway's cross-process tests. The API key and
// secret come from PW_PROVIDER_KEY and PW_PROVIDER_SECRET (never printed).
//
//   provider_nonce_worker gateway <base_url> <ca_file> <budget> <ledger> <locks> <count> <go>
//     once <go> exists: <count> GET /rig/mine through a CustomerProvider.
//   provider_nonce_worker ledger <budget> <ledger> <count> <go>
//     once <go> exists: <count> ProviderBudget::nonce() calls, no barrier.
//
// Prints one line per nonce drawn ("nonce <n>") and, for each failure,
// "error <code>"; exit 0 when nothing failed, 1 otherwise, 64 on bad usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"
#include "vantrel_customer/provider.hpp"

namespace {

void wait_for(const std::filesystem::path& go) {
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  const std::string key = env("PW_PROVIDER_KEY");
  const std::string secret = env("PW_PROVIDER_SECRET");
  int failures = 0;
  std::string out;
  try {
    if (mode == "gateway" && argc == 9) {
      api::testing::set_dispatch_barrier(argv[6]);
      provider::BudgetOptions options;
      options.nonce_path = std::filesystem::path(argv[5]);
      provider::ProviderOptions popts;
      popts.transport = provider::https_transport(argv[2], argv[3]);
      provider::CustomerProvider gateway(secrets::Credentials(key, secret),
                                         provider::ProviderBudget(argv[4], key, options), popts);
      const int count = std::atoi(argv[7]);
      wait_for(argv[8]);
      for (int i = 0; i < count; ++i) {
        try {
          gateway.own_rigs();
        } catch (const provider::ApiError& e) {
          ++failures;
          out += "error " + e.code() + "\n";
        }
      }
    } else if (mode == "ledger" && argc == 6) {
      provider::BudgetOptions options;
      options.nonce_path = std::filesystem::path(argv[3]);
      provider::ProviderBudget budget(argv[2], key, options);
      const int count = std::atoi(argv[4]);
      wait_for(argv[5]);
      for (int i = 0; i < count; ++i) {
        try {
          out += "nonce " + std::to_string(budget.nonce()) + "\n";
        } catch (const provider::ApiError& e) {
          ++failures;
          out += "error " + e.code() + "\n";
        }
      }
    } else {
      return 64;
    }
  } catch (const std::exception& e) {
    std::fprintf(stdout, "error setup %s\n", e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failures == 0 ? 0 : 1;
}
