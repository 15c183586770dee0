#pragma once
// The customer optimizer service: the one object behind every dashboard call.
// It holds the profile lock, builds and owns the collaborators of the other
// subsystems (profile store, credential store, installation identity,
// advisor client, telemetry uplink, local miners, alert hub), keeps the rig
// records of the last refresh, and answers the dashboard's reads and saves.
//
// Threads and locks. Dashboard request threads, the alert hub's worker, the
// local miners' status monitor, the telemetry thread and the shell's quit
// threads call in at once. Locks, always taken in this order:
//   1. the shutdown lock (shutdown only; not re-entrant, timed),
//   2. the service lock (re-entrant, timed): held across every marketplace
//      operation (refresh, pricing reads, preview, apply with its write and
//      read-back, reconcile, market, rentals) and while credentials, a
//      policy or the view are saved or built, or automation is started,
//   3. the automation thread guard (start_automation, and shutdown without
//      the service lock; held only to start a thread or to see none can start),
//   4. the advisor client's lock, the gateway's dispatch barrier, the local
//      miners' lock (a pairing enters the service lock through the listing
//      guard before it takes the miners' lock).
// The rig records, the catalogue and the refresh time form one immutable
// snapshot, replaced whole under the service lock and read without it (the
// device view, the listing ids). Pending previews have their own small lock.
// ensure_running, begin_shutdown, credentials_configured, alert_view,
// alert_action, alert_floor, save_ui_preferences (until its view), stop,
// history and send_telemetry's pacing check take no service lock; preview
// signals the alert hub only after releasing it. The before-send check runs
// inside the gateway's dispatch barrier on apply's thread and takes no lock.
// Threads of the service: "VantrelCustomerTelemetry" (from construction to
// shutdown; one look every 300 s) and "VantrelCustomerAutomation" (from
// start_automation until a stop, shutdown or a failure it cannot absorb,
// which sets the stop event; one cycle, then up to 60 s of waiting).
//
// Lifetimes. create() returns the only owner; the threads and the callbacks
// handed to collaborators hold it weakly, so they end quietly once it is
// gone. The profile lock stays held until the process ends.
//
// Throws: StewardCoreError with the codes named at each operation:
// "customer_profile_already_open", "customer_profile_lock_unavailable",
// "application_shutting_down", "mrr_credentials_required",
// "duplicate_provider_listing", "rig_not_discovered",
// "automatic_pricing_confirmation_required", "currency_not_enabled_on_listing",
// "provider_membership_changed", "provider_listing_changed",
// "usd_quote_unavailable", "rig_policy_required", "unresolved_price_write",
// "listing_identity_changed_refresh_required", "preview_expired",
// "approval_required_or_changed", "provider_context_changed",
// "premium_session_expired", "permit_or_payload_invalid",
// "price_write_uncertain_no_retry" (after a write was attempted: the cause
// nested, see std::rethrow_if_nested), "automatic_policy_required",
// "rig_market_unavailable"; inside the before-send check, reaching the caller
// only as the cause of "price_write_uncertain_no_retry":
// "automatic_pricing_stopped", "local_authority_changed",
// "permit_expired_or_pricing_stopped", "customer_provider_required",
// "price_readback_missing", "price_readback_mismatch"; the floor and veto
// codes (steward_core/floors.hpp, steward_core/safety_veto.hpp,
// steward_core/readback.hpp), and the payload and rig record codes
// (steward_core/payload.hpp, steward_core/rig_records.hpp). Failures of the
// collaborators pass through as their own kinds (customer_state's
// CustomerStateError, secrets::SecretStoreError, api::ApiError,
// trust_link::TrustLinkError, the hub's and the local miners' errors,
// storage and decimal failures). Alerts off: notice_terms::AlertError
// "alert_local_state_unavailable". The service's own local-miner codes
// ("mrr_listing_refresh_required", "local_mapping_unavailable",
// "local_device_action_invalid") are local_miners::LocalMinerError (through
// Collaborators::raise_local_miner_error).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/threads.hpp"
#include "platform/data_protection.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/advisor_link.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/quotes.hpp"
#include "pricewright/secrets.hpp"
#include "pricewright/steward_core/payload.hpp"
#include "pricewright/steward_core/rig_records.hpp"
#include "pricewright/trust_link.hpp"

namespace steward_core {

// ---- constants and the service's refusal -------------------------------------------

inline constexpr std::string_view PRODUCT_NAME = "Orbisk Vantrel";
inline constexpr std::string_view PRODUCT_VERSION = "0.1.0";
// Smallest rental value in BTC, and the share of a currency's USD value that
// the cost floors count.
const core::Decimal& MINIMUM_RENTAL_BTC();
const core::Decimal& FX_HAIRCUT();

inline constexpr std::string_view PROFILE_MUTEX_PREFIX = "Local\\Orbisk-Vantrel-profile-";
inline constexpr const char* CREDENTIALS_FILE_NAME = "credentials.dpapi";
inline constexpr double DEFAULT_SHUTDOWN_TIMEOUT = 25.0;
inline constexpr double LISTING_FRESH_SECONDS = 300.0;
inline constexpr const char* TELEMETRY_THREAD_NAME = "VantrelCustomerTelemetry";
inline constexpr const char* AUTOMATION_THREAD_NAME = "VantrelCustomerAutomation";
inline constexpr std::int64_t PREVIEW_SECONDS = 60;
inline constexpr const char* DELIVERY_LIMIT_TEXT =
    "Local miner telemetry is not pool-side rental delivery proof; pricing inputs unchanged";
inline constexpr const char* CHECK_UNAVAILABLE = "Unavailable: fresh compatible hardware and MRR fields required";
inline constexpr const char* CHECK_NOT_RENTED = "MRR listing is not reported rented; no rental delivery comparison";
inline constexpr const char* CHECK_BELOW = "Reported miner rate is below advertised MRR capacity";
inline constexpr const char* CHECK_AT_OR_ABOVE = "Reported miner rate is at or above advertised MRR capacity";
inline constexpr const char* DEVICES_UNAVAILABLE_TEXT =
    "Local device inventory unavailable; no pricing inputs changed.";

// The service's refusal: its code is both its message and code().
class StewardCoreError : public core::CodedError {
 public:
  explicit StewardCoreError(const std::string& code) : core::CodedError(code) {}
  ~StewardCoreError() override;
};

// Takes the profile lock of `root` for this process: the named object
// PROFILE_MUTEX_PREFIX + profile digest (platform/profile_identity) through
// the named-mutex layer, held until the process ends. A second call for the
// same profile in this process returns at once. Refuses with
// "customer_profile_already_open" when another process holds it and
// "customer_profile_lock_unavailable" when the named object cannot be made;
// touches nothing in the profile folder.
void acquire_profile_lock(const std::filesystem::path& root, const platform::NamedMutexSettings& settings = {});

// ---- collaborators the service builds (what it uses of them) ------------------------

using ClientPtr = std::unique_ptr<api::MrrApiClient>;
// An injected marketplace client maker: the stored credentials, the profile
// store's own nonce operation (uncalled) and the writes flag as the caller gave it.
using ClientFactory =
    std::function<ClientPtr(const secrets::Credentials& credentials, api::NonceSource next_nonce, bool writes)>;
// A read-only client for the stored credentials at each call.
using ReadClientFactory = std::function<ClientPtr()>;
using ListingIds = std::set<std::string>;

// A scope held around the final step of a pairing; leaving it (destruction)
// releases what entering took.
class ScopeGuard {
 public:
  virtual ~ScopeGuard();
};

// What the service uses of the local-miner component.
class LocalMinerPort {
 public:
  virtual ~LocalMinerPort();
  virtual void enable_monitor(std::function<ListingIds()> known_ids_provider) = 0;
  virtual core::json::Object view(const ListingIds& known_ids) = 0;
  virtual core::json::Value inspect(const core::json::Value& kind, const core::json::Value& address, bool consent) = 0;
  virtual core::json::Value discover(const core::json::Value& kind, const core::json::Value& cidr, bool consent) = 0;
  virtual core::json::Value pair(const core::json::Value& token, const core::json::Value& rig_id,
                                 const ListingIds& known_ids, bool confirm) = 0;
  virtual core::json::Value refresh(const core::json::Value& identity, const ListingIds& known_ids) = 0;
  virtual core::json::Value unpair(const core::json::Value& identity, const ListingIds& known_ids, bool confirm) = 0;
  virtual void begin_shutdown() = 0;
  virtual bool shutdown(double timeout) = 0;
};

struct LocalMinerHooks {
  std::filesystem::path root;
  std::shared_ptr<const core::clock::Clock> clock;
  std::function<void()> admission;
  std::function<std::unique_ptr<ScopeGuard>(const std::string& rig_id)> listing_guard;
};

// What the service uses of the alert hub.
class AlertHubPort {
 public:
  virtual ~AlertHubPort();
  virtual void signal_floor(const std::string& rig_id, const std::string& reason) = 0;
  virtual core::json::Value view() = 0;
  virtual core::json::Value action(const std::string& action, const core::json::Object& data) = 0;
  virtual void begin_shutdown() = 0;
  virtual bool shutdown(double timeout) = 0;
};

struct AlertHubHooks {
  std::filesystem::path root;
  std::shared_ptr<const trust_link::InstallationIdentity> identity;
  std::function<std::optional<core::json::Object>()> snapshot;
  ReadClientFactory client_factory;
  std::shared_ptr<const core::clock::Clock> clock;
};

// What the service uses of the telemetry uplink.
class TelemetryUplinkPort {
 public:
  virtual ~TelemetryUplinkPort();
  virtual bool send_telemetry(const core::json::Object& sample) = 0;
};

struct UplinkHooks {
  std::shared_ptr<const trust_link::InstallationIdentity> identity;
  std::shared_ptr<customer_state::CustomerState> state;
  std::shared_ptr<const core::clock::Clock> clock;
};

// How the service builds the collaborators of other libraries. Empty
// factories build the profile's own: uplink_beacon::UplinkBeacon,
// local_miners::LocalMinerConnections (with its LocalMinerError) and
// notice_hub::NoticeHub. A factory that returns null leaves that feature
// off (local miners, alerts, telemetry).
struct Collaborators {
  std::function<std::shared_ptr<LocalMinerPort>(const LocalMinerHooks&)> local_miners;
  // True for the local-miner component's own error (which switches it off);
  // empty: local_miners::LocalMinerError.
  std::function<bool(const std::exception&)> is_local_miner_error;
  // Throws the local-miner component's error with a code; empty: throws
  // local_miners::LocalMinerError.
  std::function<void(const std::string& code)> raise_local_miner_error;
  std::function<std::shared_ptr<AlertHubPort>(const AlertHubHooks&)> alert_hub;
  std::function<std::shared_ptr<TelemetryUplinkPort>(const UplinkHooks&)> uplink;
};

struct ServiceOptions {
  ClientFactory client_factory;                      // empty: the gateway
  quotes::QuoteSource btc_quote;                     // empty: quotes::fetch_btc_usd
  std::shared_ptr<const core::clock::Clock> clock;   // empty: the system clock
  advisor_link::AdvisorLink::Sender advisor_sender;  // empty: trust_link::post_server
  std::optional<trust_settings::Keyring> keyring;    // absent: the compiled keyring
  // The gateway's marketplace base (origin followed by /api/v2) and TLS
  // trust; empty: the compiled base and the system trust store.
  std::string gateway_origin;
  std::string gateway_ca_file;
  std::shared_ptr<const platform::DataProtection> data_protection;  // empty: the user's
  platform::NamedMutexSettings profile_lock;                        // where the named objects live
  Collaborators collaborators;
  // Test seam: runs in start_automation after its shutdown check, under the
  // service lock, just before the automation thread is looked at; empty: nothing.
  std::function<void()> before_automation_start;
};

struct ShutdownResult {
  bool paused = false;
  bool drained = false;
  core::json::Object to_json() const;  // {"paused", "drained"}
};

// ---- the service -------------------------------------------------------------------

class CustomerOptimizerService : public std::enable_shared_from_this<CustomerOptimizerService> {
 public:
  // Builds the service on `root`: profile lock, profile store, credential
  // store, identity, advisor client, uplink, locks and events, every policy
  // paused, local miners, alert hub, telemetry thread, in that order.
  static std::shared_ptr<CustomerOptimizerService> create(
      const std::filesystem::path& root = customer_state::CUSTOMER_ROOT(), ServiceOptions options = {});
  ~CustomerOptimizerService();
  CustomerOptimizerService(const CustomerOptimizerService&) = delete;
  CustomerOptimizerService& operator=(const CustomerOptimizerService&) = delete;

  // ---- running state and shutdown
  void ensure_running() const;
  void begin_shutdown();
  ShutdownResult shutdown(double timeout = DEFAULT_SHUTDOWN_TIMEOUT);

  // ---- marketplace client and credentials
  ClientPtr client(bool writes = false) const;
  ReadClientFactory read_only_client_factory() const;
  bool credentials_configured() const;
  void save_credentials(const std::string& api_key, const std::string& api_secret);

  // ---- rig refresh and dashboard view
  core::json::Object refresh();
  core::json::Object view();

  // ---- local-miner bridges
  ListingIds local_listing_ids() const;
  ListingIds local_monitor_ids();
  std::unique_ptr<ScopeGuard> local_pair_guard(const std::string& rig_id);
  core::json::Object local_device_view();
  core::json::Value local_device_action(const std::string& action, const core::json::Object& data);

  // ---- policies and appearance
  core::json::Object save_ui_preferences(const std::string& layout, const std::string& density);
  core::json::Object save_policy(const std::string& rig_id, const core::json::Value& value,
                                 std::int64_t expected_revision, bool confirm_automation = false);

  // ---- pricing reads
  std::pair<core::json::Object, std::vector<std::string>> exact_listing(api::MrrApiClient& client,
                                                                        const std::string& rig_id);
  bool bookings_clear(api::MrrApiClient& client, const std::string& rig_id);
  core::Decimal quote() const;

  // ---- price preview and apply
  // A price proposal for one listing in one currency (13 members, kept 60 s
  // under its token) or the advisor's decision not to price (5 members).
  // Refuses with "rig_policy_required", "unresolved_price_write",
  // "listing_identity_changed_refresh_required" and the refusals of the
  // reads, floors, advisor and veto; "configured_max_below_protected_floor",
  // "local_cost_floor_veto" and a non-price decision whose reason names a
  // floor also signal the alert hub, after the service lock is released.
  core::json::Object preview(const std::string& rig_id, const std::string& currency);
  // Writes a previewed price once: re-reads and re-checks everything, takes
  // the advisor's execution permit, records a pending intent, sends through
  // the gateway's exact write and reads the price back. Returns the receipt
  // {"status": "verified", rig_id, currency, price, execution_id}. Before the
  // token is spent: "preview_expired", "approval_required_or_changed",
  // "unresolved_price_write", "provider_context_changed",
  // "premium_session_expired", "permit_or_payload_invalid" and the
  // collaborators' refusals; after it: only "price_write_uncertain_no_retry"
  // (the cause nested), the intent finished "uncertain". Never retried.
  core::json::Object apply(const std::string& preview_token, bool explicit_confirmation = false,
                           bool automatic = false);
  // Settles the rig's open price intents by one exact read-back; returns
  // those still open, oldest first. Takes the service lock, no shutdown check.
  std::vector<customer_state::PriceIntent> reconcile(const std::string& rig_id);

  // ---- automatic pricing
  // {"running": true}; "application_shutting_down", "automatic_policy_required".
  core::json::Object start_automation();
  // {"stopped": true}; takes no service lock; a profile store failure passes.
  core::json::Object stop();
  // One cycle of at most min(maximum, 3) automatic policies in rotation:
  // {"running", "processed"}. Only the automation thread calls it.
  core::json::Object automatic_cycle(std::int64_t maximum = 3);

  // ---- market, rentals and history (read-only)
  // "rig_market_unavailable" before any request; the reads' refusals pass.
  core::json::Object market(const std::string& rig_id, const std::string& currency);
  core::json::Array rentals(bool history = false);
  core::json::Array history() const;

  // ---- telemetry
  // The 11-member health sample (no rig id, price, name or credential).
  core::json::Object telemetry_sample();
  // True when the uplink accepted a sample; false on every other outcome.
  bool send_telemetry();

  // ---- alert bridges
  std::optional<core::json::Object> alert_snapshot();
  core::json::Value alert_view() const;
  core::json::Value alert_action(const std::string& action, const core::json::Object& data);
  void alert_floor(const std::string& rig_id) const;

  // ---- pending previews (kept by the preview, dropped by saves and shutdown)
  void keep_preview(const std::string& token, core::json::Object preview) EXCLUDES(previews_lock_);
  [[nodiscard]] std::optional<core::json::Object> pending_preview(const std::string& token) const
      EXCLUDES(previews_lock_);
  std::size_t pending_preview_count() const EXCLUDES(previews_lock_);

  // ---- parts, for the shell and tests
  customer_state::CustomerState& state() const { return *state_; }
  const secrets::DpapiCredentialStore& credential_store() const { return *credential_store_; }
  advisor_link::AdvisorLink& premium() const { return *premium_; }
  const std::shared_ptr<const trust_link::InstallationIdentity>& identity() const { return identity_; }
  const std::shared_ptr<TelemetryUplinkPort>& edge() const { return edge_; }
  const std::shared_ptr<LocalMinerPort>& local_miners() const { return local_miners_; }
  const std::shared_ptr<AlertHubPort>& alerts() const { return alerts_; }
  const std::shared_ptr<const core::clock::Clock>& clock() const { return clock_; }
  bool automatic_pricing_running() const { return !stop_->is_set(); }
  bool telemetry_thread_alive() const { return telemetry_thread_.is_alive(); }
  // The rig records of the last refresh, in the refresh's order.
  std::vector<core::json::Object> rigs() const;
  std::int64_t catalog_at() const;
  std::size_t catalog_size() const;

 private:
  // What a refresh replaces, as one immutable whole.
  struct RigSnapshot {
    std::vector<std::pair<std::string, core::json::Object>> rigs;  // in the refresh's order
    algorithms::Catalog catalog;
    std::int64_t catalog_at = 0;
    const core::json::Object* find(std::string_view rig_id) const;
  };

  // Not re-entrant, timed: a second entry, on any thread, waits its time.
  class TimedLock {
   public:
    bool lock_until(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
    void unlock() EXCLUDES(mutex_);

   private:
    core::Mutex mutex_;
    std::condition_variable_any cv_;
    bool held_ GUARDED_BY(mutex_) = false;
  };

  CustomerOptimizerService(const std::filesystem::path& root, ServiceOptions options);
  void attach_collaborators();
  void start_telemetry_thread();
  void telemetry_step();
  void start_automation_thread();

  // What a preview and an apply read afresh for one listing.
  struct PricingRead;
  PricingRead read_pricing(api::MrrApiClient& market, const std::string& rig_id, const core::json::Object& setting,
                           const std::string& currency, const core::json::Object* reference);
  core::json::Object preview_locked(const std::string& rig_id, const std::string& currency);
  void before_send(const std::string& rig_id, const std::string& currency, const core::json::Object& preview,
                   const core::json::Object& context, const core::json::Object& policy, const core::json::Value& exact,
                   const core::json::Object& setting, const core::Decimal& btc_usd, const core::Decimal& conversion,
                   bool automatic, std::int64_t permit_expires_at) const;
  void forget_preview(const std::string& token) EXCLUDES(previews_lock_);

  std::shared_ptr<const RigSnapshot> snapshot() const EXCLUDES(snapshot_guard_);
  void replace_snapshot(std::shared_ptr<const RigSnapshot> next) EXCLUDES(snapshot_guard_);
  void drop_previews() EXCLUDES(previews_lock_);
  ListingIds listing_ids_of(const RigSnapshot& snapshot) const;
  [[noreturn]] void raise_local_miner_error(const std::string& code) const;

  std::shared_ptr<customer_state::CustomerState> state_;
  std::unique_ptr<secrets::DpapiCredentialStore> credential_store_;
  std::shared_ptr<const trust_link::InstallationIdentity> identity_;
  std::shared_ptr<advisor_link::AdvisorLink> premium_;
  std::shared_ptr<TelemetryUplinkPort> edge_;
  std::shared_ptr<const core::clock::Clock> clock_;
  quotes::QuoteSource btc_quote_;
  ClientFactory client_factory_;
  std::string gateway_origin_;
  std::string gateway_ca_file_;
  Collaborators collaborators_;

  mutable std::recursive_timed_mutex lock_;  // the service lock
  mutable core::Mutex snapshot_guard_;       // held only to copy or swap the pointer
  std::shared_ptr<const RigSnapshot> snapshot_ GUARDED_BY(snapshot_guard_);
  mutable core::Mutex previews_lock_;
  std::map<std::string, core::json::Object> previews_ GUARDED_BY(previews_lock_);
  std::shared_ptr<core::threads::Event> shutdown_;
  TimedLock shutdown_lock_;
  std::shared_ptr<core::threads::Event> stop_;

  std::shared_ptr<LocalMinerPort> local_miners_;
  std::shared_ptr<AlertHubPort> alerts_;
  // Guards the automation thread's handle between start_automation and the
  // joins of shutdown and the destructor; taken after the service lock.
  std::timed_mutex auto_thread_guard_;
  core::threads::NamedThread auto_thread_;
  std::int64_t auto_cursor_ = 0;
  std::function<void()> before_automation_start_;
  core::threads::NamedThread telemetry_thread_;
};

}  // namespace steward_core
