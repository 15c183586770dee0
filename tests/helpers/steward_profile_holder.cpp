// Child process for the service's profile lock tests.
//   steward_profile_holder try <root> <lock folder> <key folder> <marker>
//     builds the service on <root>; writes "ok" or the refusal code to
//     <marker>; exit 0 when built, 3 when refused, 4 on any other failure.
//   steward_profile_holder hold <root> <lock folder> <key folder> <marker>
//     builds the service, shuts it down (the profile lock stays held),
//     writes "held" to <marker>, then sleeps until killed.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/data_protection.hpp"
#include "pricewright/steward_core.hpp"

namespace {

class QuietUplink final : public steward_core::TelemetryUplinkPort {
 public:
  bool send_telemetry(const core::json::Object&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  const std::string mode = argv[1];
  steward_core::ServiceOptions options;
  options.profile_lock.folder = argv[3];
  options.data_protection = std::make_shared<platform::UserDataProtection>(argv[4]);
  // Quiet once built: no alert worker or miner monitor writing in the profile.
  options.collaborators.alert_hub = [](const steward_core::AlertHubHooks&) { return nullptr; };
  options.collaborators.local_miners = [](const steward_core::LocalMinerHooks&) { return nullptr; };
  // Nor an upload: the telemetry thread's first look would post to the
  // maker's edge and store the next upload time in the profile.
  options.collaborators.uplink = [](const steward_core::UplinkHooks&) { return std::make_shared<QuietUplink>(); };
  std::ofstream marker(argv[5], std::ios::trunc);
  try {
    auto service = steward_core::CustomerOptimizerService::create(argv[2], options);
    // Holding means quiet: the service's threads (the telemetry thread's
    // first look reads the profile) end before "held"; the profile lock stays.
    if (mode == "hold") service->shutdown(30.0);
    marker << (mode == "hold" ? "held" : "ok") << std::flush;
    if (mode == "hold") std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
  } catch (const steward_core::StewardCoreError& e) {
    marker << e.code() << std::flush;
    return 3;
  } catch (const std::exception& e) {
    marker << "failure: " << e.what() << std::flush;
    return 4;
  }
}
