#pragma once
// The alert hub: the one object through which the service has alerts. It
// opens the profile's alerts.sqlite3 through its connection factory, builds
// the alert queue, the observations and the two outward channels, keeps the
// owner's managed-alerts opt-in, runs the alert worker thread "VantrelAlerts",
// accepts floor signals from pricing without blocking, and answers the
// dashboard's alert actions and view. Every record lives under scope "local".
//
// Threads: the hub takes no lock of its own around its work. action() and
// view() run on dashboard threads beside the worker; each queue call is its
// own database transaction. signal_floor() may run on any thread and never
// blocks (a small mutex guards the bounded signal queue). begin_shutdown()
// and shutdown() may run any number of times from any thread. The worker is
// the only writer of managed_state and last_error (a mutex guards their
// replacement, so view() reads one whole value) and the only user of
// last_collect and last_managed; managed_enabled is an atomic flag.
// Lifetimes: build hubs with create(). The worker thread holds a share of the
// hub for each pass and the wait after it, so a shutdown that times out never
// frees state under a running pass; once the last other share is gone, the
// worker ends before its next pass (the hub may then be destroyed on the
// worker thread). The snapshot and client callbacks must stay callable for
// as long as the worker may run.
// Throws:
//   notice_terms::AlertError "alert_service_stopping", "alert_action_invalid",
//     "alert_explicit_consent_required", "alert_rule_invalid",
//     "alert_managed_rules_use_account", "alert_data_invalid",
//     "alert_managed_consent_use_account", "alert_test_arrival_not_ready",
//     "alert_managed_opt_in_required", "alert_managed_state_invalid" (sync),
//     and the queue's, the webhook rule's and the managed client's refusals
//     unchanged (action);
//   core::SqliteError for storage failures (construction, action, view);
//   construction failures propagate unchanged and start no thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/threads.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_courier.hpp"
#include "pricewright/notice_relay.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/trust_settings.hpp"
#include "pricewright/vantrel_notices.hpp"

namespace api {
class MrrApiClient;
}

namespace notice_hub {

using notice_terms::AlertError;

inline constexpr const char* SCOPE = "local";
inline constexpr const char* THREAD_NAME = "VantrelAlerts";
inline constexpr std::size_t SIGNAL_CAPACITY = 64;
inline constexpr double DEFAULT_SHUTDOWN_TIMEOUT = 8.0;
inline constexpr double PASS_WAIT_SECONDS = 2.0;
inline constexpr double MANAGED_SYNC_INTERVAL = 60.0;
inline constexpr double COLLECT_INTERVAL = 60.0;
inline constexpr std::int64_t FLOOR_BUCKET_SECONDS = 300;
inline constexpr const char* MANAGED_CIPHER = "managed";

inline constexpr const char* PASS_FAILED = "Alert source or delivery unavailable; pricing is unaffected.";
inline constexpr const char* MANAGED_FAILED =
    "Managed alerts unavailable; enrollment and verified arrival are required.";
inline constexpr const char* EXTRAS =
    "Nano 3S LED and firmware extras are unavailable in this application. Firmware emergency alerts remain "
    "independent.";

inline constexpr const char* PREFERENCE_TABLE =
    "CREATE TABLE IF NOT EXISTS vantrel_alert_local_preferences(id INTEGER PRIMARY KEY CHECK(id=1),"
    "managed INTEGER NOT NULL)";

// The service's alert snapshot ({known_rigs, local_devices, unresolved}), or
// nothing when it is busy or stopping.
using Snapshot = std::function<std::optional<core::json::Object>()>;
// A new read-only marketplace client per call.
using ClientFactory = std::function<std::unique_ptr<api::MrrApiClient>()>;
// Seals a webhook destination record into its sealed secret.
using Seal = std::function<std::string(const core::json::Value& record)>;

// A floor signal: (listing id, reason).
using FloorSignal = std::pair<std::string, std::string>;

// First in, first out, at most `capacity` waiting; put never waits.
class FloorSignals {
 public:
  explicit FloorSignals(std::size_t capacity) : capacity_(capacity) {}
  [[nodiscard]] bool try_put(FloorSignal signal) EXCLUDES(mutex_);  // false (dropped) when full
  [[nodiscard]] std::optional<FloorSignal> take() EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);
  bool empty() const { return size() == 0; }

 private:
  const std::size_t capacity_;
  mutable core::Mutex mutex_;
  std::deque<FloorSignal> items_ GUARDED_BY(mutex_);
};

struct HubOptions {
  Snapshot snapshot;                                              // required
  ClientFactory client_factory;                                   // required
  std::shared_ptr<const core::clock::Clock> clock;                // empty: the system clock
  std::shared_ptr<const notice_courier::DiscordWebhook> discord;  // empty: a default DiscordWebhook
  std::shared_ptr<notice_relay::ManagedAlerts> managed;           // empty: ManagedAlerts(identity, clock)
  Seal seal;                                                      // empty: notice_courier::seal_secret
  bool start = true;                                              // false: no worker thread (tests drive cycle())
};

class NoticeHub : public std::enable_shared_from_this<NoticeHub> {
 public:
  // Builds the hub on `root` in this order: path, callbacks, queue (and its
  // tables), observations (and theirs), channels, events and state,
  // preference table and flag, then the worker thread unless options.start
  // is false. `identity` is only handed to the default ManagedAlerts.
  static std::shared_ptr<NoticeHub> create(const std::filesystem::path& root,
                                           const std::shared_ptr<const trust_link::InstallationIdentity>& identity,
                                           HubOptions options);
  ~NoticeHub();
  NoticeHub(const NoticeHub&) = delete;
  NoticeHub& operator=(const NoticeHub&) = delete;

  // ---- set-up and lifecycle
  // A fresh connection to `path` (busy wait 0.25 s, WAL, then full sync).
  core::sqlite::Connection connect() const;
  // Sets stop and wake, drops the managed session. Returns at once.
  void begin_shutdown();
  // begin_shutdown, then waits at most max(timeout, 0) s for the worker;
  // true when it has ended or never existed (false on the worker itself).
  bool shutdown(double timeout = DEFAULT_SHUTDOWN_TIMEOUT);
  // Queues (rig id, reason) for the worker unless the reason is not one of
  // "protected_floor", "below_protected_floor", "protected_floor_block",
  // "floor_block", the hub is stopping, or 64 signals wait. Never blocks.
  void signal_floor(const std::string& rig_id, const std::string& reason);

  // ---- dashboard
  // The alert action `action` with its `data`: the alerts view, or for
  // "pairing" the managed service's reply.
  core::json::Object action(const std::string& action, const core::json::Object& data);
  // {destinations, rules, recent, events, managed_enabled, managed,
  // last_error, account_url, extras}.
  core::json::Object view() const;

  // ---- worker
  void run();           // passes until stop
  void pass();          // one pass (its error becomes last_error), then the wait on wake
  void cycle();         // one pass; errors propagate
  void sync_managed();  // one managed sync; errors propagate
  void admit() const;   // "alert_service_stopping" once stop is set

  core::json::Object managed_state() const EXCLUDES(state_mutex_);
  void set_managed_state(core::json::Object state) EXCLUDES(state_mutex_);
  std::string last_error() const EXCLUDES(state_mutex_);
  void set_last_error(std::string text) EXCLUDES(state_mutex_);
  bool worker_started() const { return thread_.started(); }
  bool worker_alive() const { return thread_.started() && !ended_->is_set(); }

  // ---- members (in construction order)
  const std::filesystem::path path;
  const std::shared_ptr<const core::clock::Clock> clock;
  const Snapshot snapshot;
  const ClientFactory client_factory;
  const Seal seal;
  const notice_backlog::AlertQueue queue;
  const vantrel_notices::AlertObservations observations;
  const std::shared_ptr<const notice_courier::DiscordWebhook> discord;
  const std::shared_ptr<notice_relay::ManagedAlerts> managed;
  core::threads::Event stop;
  core::threads::Event wake;
  FloorSignals signals{SIGNAL_CAPACITY};
  double last_collect = 0;  // worker only
  double last_managed = 0;  // worker only
  std::atomic<bool> managed_enabled{false};

 private:
  NoticeHub(const std::filesystem::path& root, const std::shared_ptr<const trust_link::InstallationIdentity>& identity,
            HubOptions options);
  void start_worker();

  mutable core::Mutex state_mutex_;
  core::json::Object managed_state_ GUARDED_BY(state_mutex_);
  std::string last_error_ GUARDED_BY(state_mutex_);
  // Set when the worker's body has returned; shared with the body, which may
  // outlive the hub. Waiting on it (never joining) lets several threads call
  // shutdown at once.
  std::shared_ptr<core::threads::Event> ended_ = std::make_shared<core::threads::Event>();
  core::threads::NamedThread thread_;
};

// {"destinations": [], "channels": {"email": false, "push": false}}.
core::json::Object initial_managed_state();

// The address of the account's alerts page on the maker's site.
std::string account_url();

}  // namespace notice_hub
