#define PW_STEWARD_CORE_INTERNAL
#include <algorithm>
#include <chrono>

#include "pricewright/steward_core/internal.hpp"
#include "pricewright/uplink_beacon.hpp"

namespace steward_core {

namespace {

using Steady = std::chrono::steady_clock;

// Which of the service's own threads the calling thread is (null: none), so
// a shutdown on it never waits for itself.
thread_local const void* t_service_thread = nullptr;

double seconds_left(Steady::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - Steady::now()).count());
}

// Joins a thread within the time left unless it is the calling thread.
void join_within(core::threads::NamedThread& thread, Steady::time_point deadline) {
  if (!thread.started() || t_service_thread == &thread) return;
  thread.join(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds_left(deadline))));
}

// The telemetry uplink of the profile: the beacon keeps a reference to the
// profile store, which this adapter keeps alive.
class BeaconUplink final : public TelemetryUplinkPort {
 public:
  BeaconUplink(const UplinkHooks& hooks)
      : state_(hooks.state),
        beacon_(hooks.identity, *hooks.state, uplink_beacon::BeaconOptions{hooks.clock, nullptr}) {}
  bool send_telemetry(const core::json::Object& sample) override { return beacon_.send_telemetry(sample); }

 private:
  std::shared_ptr<customer_state::CustomerState> state_;
  uplink_beacon::UplinkBeacon beacon_;
};

// Enters the service lock on behalf of a pairing; leaving releases it.
class PairGuard final : public ScopeGuard {
 public:
  PairGuard(std::shared_ptr<CustomerOptimizerService> owner, internal::ServiceLock lock)
      : owner_(std::move(owner)), lock_(std::move(lock)) {}
  ~PairGuard() override = default;

 private:
  std::shared_ptr<CustomerOptimizerService> owner_;  // outlives the lock it holds
  internal::ServiceLock lock_;
};

}  // namespace

namespace internal {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int compare_digits(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace internal

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<CustomerOptimizerService> CustomerOptimizerService::create(const std::filesystem::path& root,
                                                                           ServiceOptions options) {
  std::shared_ptr<CustomerOptimizerService> service(new CustomerOptimizerService(root, std::move(options)));
  service->attach_collaborators();
  service->start_telemetry_thread();
  return service;
}

CustomerOptimizerService::CustomerOptimizerService(const std::filesystem::path& root, ServiceOptions options) {
  // Nothing before the lock reads or writes the profile folder.
  acquire_profile_lock(root, options.profile_lock);
  state_ = std::make_shared<customer_state::CustomerState>(root);
  credential_store_ =
      std::make_unique<secrets::DpapiCredentialStore>(state_->root() / CREDENTIALS_FILE_NAME, options.data_protection);
  trust_settings::Keyring keyring = options.keyring ? *options.keyring : trust_settings::public_keyring();
  identity_ = trust_link::InstallationStore(state_->root(), options.data_protection).load_or_create();
  const std::shared_ptr<const core::clock::Clock> clock = core::clock::or_system(options.clock);
  premium_ = std::make_shared<advisor_link::AdvisorLink>(identity_, std::move(keyring), options.advisor_sender, clock);
  const UplinkHooks uplink_hooks{identity_, state_, clock};
  edge_ = options.collaborators.uplink ? options.collaborators.uplink(uplink_hooks)
                                       : std::make_shared<BeaconUplink>(uplink_hooks);
  clock_ = clock;
  btc_quote_ = options.btc_quote ? options.btc_quote : quotes::QuoteSource([] { return quotes::fetch_btc_usd(); });
  client_factory_ = std::move(options.client_factory);
  gateway_origin_ = std::move(options.gateway_origin);
  gateway_ca_file_ = std::move(options.gateway_ca_file);
  collaborators_ = std::move(options.collaborators);
  before_automation_start_ = std::move(options.before_automation_start);
  wire_collaborators(collaborators_);
  snapshot_ = std::make_shared<const RigSnapshot>();
  shutdown_ = std::make_shared<core::threads::Event>();
  stop_ = std::make_shared<core::threads::Event>();
  stop_->set();
  state_->pause_all();
}

void CustomerOptimizerService::attach_collaborators() {
  const std::weak_ptr<CustomerOptimizerService> weak = weak_from_this();
  if (collaborators_.local_miners) {
    LocalMinerHooks hooks;
    hooks.root = state_->root();
    hooks.clock = clock_;
    hooks.admission = [weak] {
      const auto self = weak.lock();
      if (!self) throw StewardCoreError("application_shutting_down");
      self->ensure_running();
    };
    hooks.listing_guard = [weak](const std::string& rig_id) -> std::unique_ptr<ScopeGuard> {
      const auto self = weak.lock();
      if (!self) throw StewardCoreError("application_shutting_down");
      return self->local_pair_guard(rig_id);
    };
    try {
      local_miners_ = collaborators_.local_miners(hooks);
      if (local_miners_) {
        local_miners_->enable_monitor([weak] {
          const auto self = weak.lock();
          return self ? self->local_monitor_ids() : ListingIds();
        });
      }
    } catch (const std::exception& e) {
      if (!collaborators_.is_local_miner_error || !collaborators_.is_local_miner_error(e)) throw;
      local_miners_.reset();
    }
  }
  if (collaborators_.alert_hub) {
    AlertHubHooks hooks;
    hooks.root = state_->root();
    hooks.identity = identity_;
    hooks.snapshot = [weak]() -> std::optional<core::json::Object> {
      const auto self = weak.lock();
      if (!self) return std::nullopt;
      return self->alert_snapshot();
    };
    hooks.client_factory = read_only_client_factory();
    hooks.clock = clock_;
    try {
      alerts_ = collaborators_.alert_hub(hooks);
    } catch (...) {
      // Alerts stay off for the life of the service; pricing is unaffected.
      alerts_.reset();
    }
  }
  auto_cursor_ = 0;
}

void CustomerOptimizerService::start_telemetry_thread() {
  const std::weak_ptr<CustomerOptimizerService> weak = weak_from_this();
  const std::shared_ptr<core::threads::Event> stop = shutdown_;
  const void* marker = &telemetry_thread_;
  telemetry_thread_.start(TELEMETRY_THREAD_NAME, [weak, stop, marker] {
    t_service_thread = marker;
    while (!stop->is_set()) {
      {
        const auto self = weak.lock();
        if (!self) return;
        try {
          self->telemetry_step();
        } catch (...) {
          // A failed pass waits for the next one.
        }
      }
      // Real time, not the service clock: a test's manual clock would spin.
      if (stop->wait(std::chrono::seconds(300))) return;
    }
  });
}

void CustomerOptimizerService::telemetry_step() { send_telemetry(); }

// Called under the service lock and the automation thread guard by
// start_automation, with the stop event just cleared and no live automation
// thread.
void CustomerOptimizerService::start_automation_thread() {
  const std::weak_ptr<CustomerOptimizerService> weak = weak_from_this();
  const std::shared_ptr<core::threads::Event> stop = stop_;
  const std::shared_ptr<core::threads::Event> shutdown = shutdown_;
  const void* marker = &auto_thread_;
  core::threads::NamedThread next;
  next.start(AUTOMATION_THREAD_NAME, [weak, stop, shutdown, marker] {
    t_service_thread = marker;
    while (!shutdown->is_set() && !stop->is_set()) {
      {
        const auto self = weak.lock();
        if (!self) return;
        try {
          self->automatic_cycle(3);
        } catch (...) {
          // A failure the cycle lets through ends the loop; with the stop
          // event set the view says so and a new start works.
          stop->set();
          return;
        }
      }
      // Real time, like the telemetry loop; a stop ends the wait at once.
      stop->wait(std::chrono::seconds(60));
    }
  });
  auto_thread_ = std::move(next);
}

CustomerOptimizerService::~CustomerOptimizerService() {
  begin_shutdown();
  // No strong owner is left, so a loop that still runs ends at its next check.
  const auto deadline = Steady::now() + std::chrono::seconds(30);
  { std::lock_guard<std::timed_mutex> guard(auto_thread_guard_); }  // no start is left in flight
  join_within(auto_thread_, deadline);
  join_within(telemetry_thread_, deadline);
  try {
    if (local_miners_) local_miners_->shutdown(seconds_left(deadline));
    if (alerts_) alerts_->shutdown(seconds_left(deadline));
  } catch (...) {
    // A destructor reports nothing.
  }
}

// ---- running state and shutdown -----------------------------------------------------

void CustomerOptimizerService::ensure_running() const {
  if (shutdown_ && shutdown_->is_set()) throw StewardCoreError("application_shutting_down");
}

void CustomerOptimizerService::begin_shutdown() {
  shutdown_->set();
  stop_->set();
  if (alerts_) alerts_->begin_shutdown();
  if (local_miners_) local_miners_->begin_shutdown();
}

bool CustomerOptimizerService::TimedLock::lock_until(Steady::time_point deadline) {
  core::MutexLock lock(mutex_);
  if (!lock.wait_until(cv_, deadline, [this]() REQUIRES(mutex_) { return !held_; })) return false;
  held_ = true;
  return true;
}

void CustomerOptimizerService::TimedLock::unlock() {
  {
    core::MutexLock lock(mutex_);
    held_ = false;
  }
  cv_.notify_one();
}

ShutdownResult CustomerOptimizerService::shutdown(double timeout) {
  begin_shutdown();
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(timeout, 0.0)));
  if (!shutdown_lock_.lock_until(deadline)) return ShutdownResult{false, false};
  struct Release {
    TimedLock& lock;
    ~Release() { lock.unlock(); }
  } release{shutdown_lock_};

  // Without the service lock: automation is off at once, whoever holds it.
  state_->pause_all();
  bool service_lock_taken = false;
  {
    internal::ServiceLock lock(lock_, std::defer_lock);
    service_lock_taken = lock.try_lock_until(deadline);
    if (service_lock_taken) {
      state_->pause_all();
      drop_previews();
      premium_->clear();
    }
  }  // released before any thread is joined
  // With shutdown begun, a start that takes the guard after this refuses, so
  // the automation thread's handle is this thread's alone from here on. Not
  // held while joining: the loop may wait for the service lock a start holds.
  bool auto_handle_settled = false;
  {
    std::unique_lock<std::timed_mutex> guard(auto_thread_guard_, std::defer_lock);
    auto_handle_settled = guard.try_lock_until(deadline);
  }
  if (auto_handle_settled) join_within(auto_thread_, deadline);
  join_within(telemetry_thread_, deadline);
  const bool miners_done = local_miners_ ? local_miners_->shutdown(seconds_left(deadline)) : true;
  const bool alerts_done = alerts_ ? alerts_->shutdown(seconds_left(deadline)) : true;
  const bool drained = service_lock_taken && auto_handle_settled && miners_done && alerts_done &&
                       !auto_thread_.is_alive() && !telemetry_thread_.is_alive();
  if (drained) {
    drop_previews();
    premium_->clear();
  }
  return ShutdownResult{true, drained};
}

// ---- shared state -----------------------------------------------------------------------

const core::json::Object* CustomerOptimizerService::RigSnapshot::find(std::string_view rig_id) const {
  for (const auto& [id, record] : rigs) {
    if (id == rig_id) return &record;
  }
  return nullptr;
}

std::shared_ptr<const CustomerOptimizerService::RigSnapshot> CustomerOptimizerService::snapshot() const {
  core::MutexLock guard(snapshot_guard_);
  return snapshot_;
}

void CustomerOptimizerService::replace_snapshot(std::shared_ptr<const RigSnapshot> next) {
  core::MutexLock guard(snapshot_guard_);
  snapshot_ = std::move(next);
}

std::vector<core::json::Object> CustomerOptimizerService::rigs() const {
  std::vector<core::json::Object> out;
  for (const auto& entry : snapshot()->rigs) out.push_back(entry.second);
  return out;
}

std::int64_t CustomerOptimizerService::catalog_at() const { return snapshot()->catalog_at; }
std::size_t CustomerOptimizerService::catalog_size() const { return snapshot()->catalog.size(); }

void CustomerOptimizerService::drop_previews() {
  core::MutexLock guard(previews_lock_);
  previews_.clear();
}

void CustomerOptimizerService::keep_preview(const std::string& token, core::json::Object preview) {
  core::MutexLock guard(previews_lock_);
  previews_[token] = std::move(preview);
}

std::optional<core::json::Object> CustomerOptimizerService::pending_preview(const std::string& token) const {
  core::MutexLock guard(previews_lock_);
  const auto found = previews_.find(token);
  if (found == previews_.end()) return std::nullopt;
  return found->second;
}

std::size_t CustomerOptimizerService::pending_preview_count() const {
  core::MutexLock guard(previews_lock_);
  return previews_.size();
}

// ---- local-miner guard (built here: it needs the owner) -----------------------------------

std::unique_ptr<ScopeGuard> CustomerOptimizerService::local_pair_guard(const std::string& rig_id) {
  internal::ServiceLock lock(lock_);
  ensure_running();
  if (listing_ids_of(*snapshot()).count(rig_id) == 0) raise_local_miner_error("mrr_listing_refresh_required");
  return std::make_unique<PairGuard>(shared_from_this(), std::move(lock));
}

}  // namespace steward_core
