#pragma once
// LocalMinerConnections: the one object through which the service uses local
// miners. It keeps the paired-miner file `local-miners-v1.json` in the
// profile root (and no other stored state), the latest sample of every
// paired miner and the fresh candidates of inspections (both in memory), and
// runs the owner's operations: inspect one address, discover a small private
// subnet, pair a fresh candidate with an owned listing, refresh and unpair a
// paired miner. A background status monitor ("VantrelLocalMinerStatus")
// refreshes every paired miner about every 30 to 35 s; view() gives the local
// device view. Everything is read-only towards the miners; the view changes
// no pricing input.
//
// Threads: every public call may run on any thread. inspect, discover, pair
// and refresh hold the one operation slot for their whole run (taken without
// waiting: a second one is refused with "local_device_operation_busy");
// unpair and view do not take it. One re-entrant miner lock guards pairs,
// samples, candidates, due times and the file; it is held only for map and
// file work, never across a miner read, a name lookup, a provider call or a
// wait. Lock order: the listing guard (the service lock) before the miner
// lock; nothing here calls the admission, the guard or the provider while
// holding the miner lock. Discovery runs up to four probe threads
// ("VantrelLocalDiscovery-N") and waits for them.
// Lifetimes: the object shares its state with the monitor thread, so a
// shutdown that timed out may be followed by destroying the object while the
// thread finishes on its own. The callbacks (admission, listing guard,
// provider) must stay callable until shutdown() answered true or the process
// ends. Destroying the object begins the shutdown.
// Throws: LocalMinerError with the codes of each operation below and those
// of the transport and probe; the admission's and the listing guard's own
// refusals pass through unchanged. File-system errors that are not turned into
// "local_mapping_save_failed" surface as core::FileError.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"
#include "pricewright/local_miners/probe.hpp"

namespace local_miners {

inline constexpr std::string_view MAPPING_FILE_NAME = "local-miners-v1.json";
inline constexpr std::size_t MAPPING_FILE_MAX_BYTES = 262144;
inline constexpr std::size_t MAX_PAIRS = 128;
inline constexpr std::size_t MAX_CANDIDATES = 32;

// The owner's current listing ids (rig ids as decimal texts).
using ListingIds = std::set<std::string>;
// The owner's address text -> one pinned private IPv4 address.
using Resolver = std::function<std::string(std::string_view address)>;
// Called before every miner access; refuses by throwing.
using Admission = std::function<void()>;
// Entered around the final step of a pairing: returns a handle whose
// destruction leaves the guard (may be empty); refuses by throwing.
using ListingGuard = std::function<std::shared_ptr<void>(const std::string& rig_id)>;
// The current listing ids for the status monitor.
using ListingIdsProvider = std::function<ListingIds()>;

struct MonitorSettings {
  double interval = 30.0;  // seconds between polls of one miner (clamped to 15 .. 300 for the due time)
  // A whole number 0..5 added to each due time; default: a secure random draw.
  std::function<int()> jitter;
  // Due times and the pairing's first poll; default: the component's clock.
  std::shared_ptr<const core::clock::Clock> monotonic;
  // Waits up to `seconds` for `wake`; default: the monotonic clock's wait.
  std::function<void(const core::threads::Event& wake, double seconds)> waiter;
};

struct LocalMinerOptions {
  std::shared_ptr<const MinerProbe> probe;          // default: a new MinerProbe
  Resolver resolver;                                // default: resolve_local
  std::shared_ptr<const core::clock::Clock> clock;  // default: the system clock (observed_at, freshness)
  Admission admission;                              // default: admits everything
  ListingGuard listing_guard;                       // default: a guard that does nothing
  MonitorSettings monitor;
  // Test seam: called as the file's bytes are written; an exception from it
  // fails the save like an I/O error would.
  std::function<void(std::size_t)> on_save_progress;
};

class LocalMinerConnections {
 public:
  // Loads the file: a missing file means no pairs (the folder is made only
  // at the first save). "local_mapping_file_invalid" for a file over 262144
  // bytes, unreadable, or breaking any rule; the file is left as it is. No
  // thread is started.
  explicit LocalMinerConnections(const std::filesystem::path& root, LocalMinerOptions options = {});
  ~LocalMinerConnections();
  LocalMinerConnections(const LocalMinerConnections&) = delete;
  LocalMinerConnections& operator=(const LocalMinerConnections&) = delete;

  const std::filesystem::path& path() const noexcept;

  // Reads the miner at the owner's address and returns the miner candidate
  // with its candidate_token. "local_connection_consent_required",
  // "miner_adapter_invalid", "local_device_monitor_stopping",
  // "local_device_operation_busy", the resolver's and the probe's codes.
  core::json::Object inspect(std::string_view kind, std::string_view address, bool consent);
  // Identity probes of a /28 or smaller private subnet, four at a time:
  // {scanned, candidates (address order), read_only, note}.
  // "local_discovery_consent_required", "miner_adapter_invalid",
  // "local_device_monitor_stopping", "discovery_requires_private_subnet_slash28_or_smaller",
  // "local_device_operation_busy"; an admission refusal ends the discovery.
  core::json::Object discover(std::string_view kind, std::string_view cidr, bool consent);
  // Pairs a fresh candidate with an owned listing and returns view(known_ids).
  // "explicit_owned_listing_selection_required", "local_device_operation_busy",
  // "candidate_stale_inspect_again", "stable_reported_identity_required",
  // "miner_identity_changed", "miner_already_paired_unpair_first",
  // "endpoint_already_paired_unpair_first", "local_device_limit_reached",
  // "local_mapping_save_failed", the probe's and the guard's refusals.
  core::json::Object pair(std::string_view token, std::string_view rig_id, const ListingIds& known_ids, bool confirm);
  // Reads a paired miner again; a miner failure becomes its error sample.
  // "local_device_operation_busy", "paired_device_not_found".
  core::json::Object refresh(std::string_view identity, const ListingIds& known_ids);
  // "local_device_monitor_stopping", "explicit_unpair_confirmation_required",
  // "paired_device_not_found", "local_mapping_save_failed".
  core::json::Object unpair(std::string_view identity, const ListingIds& known_ids, bool confirm);

  // Keeps the provider and starts the monitor when a miner is paired.
  void enable_monitor(ListingIdsProvider provider);
  // Sets stop and wake; returns at once. Never raises.
  void begin_shutdown() noexcept;
  // Stops the monitor and waits for it within `timeout` seconds; true when
  // it has ended or never ran (false when called from the monitor itself).
  // Never raises. One caller at a time.
  bool shutdown(double timeout = 8.0) noexcept;

  // The local device view; a fresh structure the caller may change. Reads
  // only memory and the clock.
  core::json::Object view(const ListingIds& known_ids) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace local_miners
