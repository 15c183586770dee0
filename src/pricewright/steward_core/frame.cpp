/*
 * Holds the service's shared constants and out-of-line destructors, and takes the per-profile lock
 * that lets only one service open a profile folder. acquire_profile_lock turns the profile key
 * into a named mutex name, tries that mutex once, and keeps the handle in a process-wide map that
 * is never destroyed, so the lock stays held until the process ends. A process mutex serialises
 * the calls, and a key already in the map returns at once.
 */
#define PW_STEWARD_CORE_INTERNAL
#include <map>
#include <mutex>

#include "core/crypto.hpp"
#include "platform/profile_identity.hpp"
#include "pricewright/steward_core/internal.hpp"

namespace steward_core {

namespace {

// Held profile locks by profile key. Never destroyed: the kernel releases
// them when the process ends.
std::map<std::string, platform::NamedMutexLock>& held_profiles() {
  static auto* held = new std::map<std::string, platform::NamedMutexLock>();
  return *held;
}

// Serialises every acquire_profile_lock call, so two threads opening the same profile cannot both
// try the named mutex.
std::mutex& profile_lock_guard() {
  static auto* guard = new std::mutex();
  return *guard;
}

}  // namespace

StewardCoreError::~StewardCoreError() = default;
ScopeGuard::~ScopeGuard() = default;
LocalMinerPort::~LocalMinerPort() = default;
AlertHubPort::~AlertHubPort() = default;
TelemetryUplinkPort::~TelemetryUplinkPort() = default;

const core::Decimal& MINIMUM_RENTAL_BTC() {
  static const core::Decimal value = core::Decimal::parse("0.000001");
  return value;
}

const core::Decimal& FX_HAIRCUT() {
  static const core::Decimal value = core::Decimal::parse("0.95");
  return value;
}

core::json::Object ShutdownResult::to_json() const {
  return core::json::Object{{"paused", paused}, {"drained", drained}};
}

void acquire_profile_lock(const std::filesystem::path& root, const platform::NamedMutexSettings& settings) {
  const std::string key = platform::profile_key(root);
  std::lock_guard<std::mutex> guard(profile_lock_guard());
  auto& held = held_profiles();
  // A profile this process already holds is accepted again without touching the named mutex.
  if (held.count(key) != 0) return;
  // Hashing the key gives a fixed-length hex name, whatever characters or length the key has.
  const std::string name = std::string(PROFILE_MUTEX_PREFIX) + core::crypto::sha256_hex(key);
  platform::NamedMutexLock lock;
  try {
    lock = platform::try_lock_named_mutex(name, settings);
  } catch (const platform::NamedMutexError&) {
    throw StewardCoreError("customer_profile_lock_unavailable");
  }
  // An empty handle means the mutex is held elsewhere, which differs from the platform failure
  // reported above.
  if (!lock) throw StewardCoreError("customer_profile_already_open");
  // Stored only after a successful lock, so a refused attempt leaves no entry and a later call
  // tries again.
  held.emplace(key, std::move(lock));
}

}  // namespace steward_core
