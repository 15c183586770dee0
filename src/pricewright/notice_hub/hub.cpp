// Hub set-up, connection factory, lifecycle and floor signals.
#include <algorithm>
#include <chrono>

#include "core/sqlite.hpp"
#include "pricewright/notice_hub.hpp"

namespace notice_hub {

using core::json::Object;
using core::json::Value;

namespace {

// The hub whose worker runs on this thread (a thread never joins itself).
thread_local const NoticeHub* t_worker_hub = nullptr;

// The queue's tables are created while the members are still being initialised, so a storage
// failure aborts construction before any thread exists.
notice_backlog::AlertQueue initialized_queue(const std::filesystem::path& path,
                                             const std::shared_ptr<const core::clock::Clock>& clock) {
  notice_backlog::AlertQueue queue(notice_backlog::connector(path), clock);
  queue.initialize();
  return queue;
}

// Only these four reasons reach the worker. Any other reason from pricing is dropped without
// notice.
bool accepted_reason(const std::string& reason) {
  return reason == "protected_floor" || reason == "below_protected_floor" || reason == "protected_floor_block" ||
         reason == "floor_block";
}

}  // namespace

// ---- floor signal queue ---------------------------------------------------------

bool FloorSignals::try_put(FloorSignal signal) {
  // The size check and the push happen under one lock, so the capacity holds even with several
  // callers at once.
  core::MutexLock lock(mutex_);
  // When the queue is full the new signal is dropped and older ones are kept. The caller still
  // returns at once.
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(signal));
  return true;
}

// take never waits. An empty queue gives nullopt, which ends the worker's drain loop.
std::optional<FloorSignal> FloorSignals::take() {
  core::MutexLock lock(mutex_);
  if (items_.empty()) return std::nullopt;
  FloorSignal out = std::move(items_.front());
  items_.pop_front();
  return out;
}

std::size_t FloorSignals::size() const {
  core::MutexLock lock(mutex_);
  return items_.size();
}

// ---- construction -----------------------------------------------------------------

Object initial_managed_state() {
  return Object{{"destinations", Value(core::json::Array{})},
                {"channels", Value(Object{{"email", Value(false)}, {"push", Value(false)}})}};
}

std::string account_url() {
  return std::string(trust_settings::PUBLIC_BASE_URL) + std::string(notice_terms::NOTIFICATION_URL);
}

// Members initialise in declaration order, so path and clock are ready before the queue uses them,
// and the queue exists before observations is built from it.
NoticeHub::NoticeHub(const std::filesystem::path& root,
                     const std::shared_ptr<const trust_link::InstallationIdentity>& identity, HubOptions options)
    : path(root / notice_backlog::DATABASE_NAME),
      clock(core::clock::or_system(std::move(options.clock))),
      snapshot(std::move(options.snapshot)),
      client_factory(std::move(options.client_factory)),
      seal(options.seal ? std::move(options.seal)
                        : Seal([](const Value& record) { return notice_courier::seal_secret(record); })),
      queue(initialized_queue(path, clock)),
      observations(queue),
      discord(options.discord ? std::move(options.discord) : std::make_shared<const notice_courier::DiscordWebhook>()),
      managed(options.managed ? std::move(options.managed)
                              : std::make_shared<notice_relay::ManagedAlerts>(
                                    identity, notice_relay::ManagedAlerts::Options{{}, clock})),
      managed_state_(initial_managed_state()) {
  // The opt-in is read at start-up, and a missing row means not opted in. The table is created
  // here because action("managed") upserts into the same row.
  const bool enabled = notice_backlog::with_connection(queue.connect, [](core::sqlite::Connection& c) {
    c.exec(PREFERENCE_TABLE);
    core::sqlite::Statement read(c, "SELECT managed FROM vantrel_alert_local_preferences WHERE id=1");
    return read.step() && read.column_int64(0) != 0;
  });
  managed_enabled.store(enabled);
}

std::shared_ptr<NoticeHub> NoticeHub::create(const std::filesystem::path& root,
                                             const std::shared_ptr<const trust_link::InstallationIdentity>& identity,
                                             HubOptions options) {
  const bool start = options.start;
  // The hub is built with new because the constructor is private. The worker starts only after the
  // shared_ptr owns the hub, because weak_from_this needs an owner.
  std::shared_ptr<NoticeHub> hub(new NoticeHub(root, identity, std::move(options)));
  if (start) hub->start_worker();
  return hub;
}

NoticeHub::~NoticeHub() {
  // No owner is left, so no pass runs: make sure a detached worker ends.
  stop.set();
  wake.set();
}

core::sqlite::Connection NoticeHub::connect() const { return queue.connect(); }

void NoticeHub::start_worker() {
  // The thread keeps only a weak pointer and the shared ended event, so between passes it does not
  // keep the hub alive.
  const std::weak_ptr<NoticeHub> weak = weak_from_this();
  thread_.start(THREAD_NAME, [weak, ended = ended_] {
    struct Ended {
      std::shared_ptr<core::threads::Event> event;
      // The guard's destructor sets the event, so ended fires on every way out of the body,
      // including an exception.
      ~Ended() { event->set(); }
    } mark{ended};
    // A share of the hub is held for each pass and its wait, so a shutdown
    // that gives up waiting never frees what a pass still uses.
    for (;;) {
      const std::shared_ptr<NoticeHub> self = weak.lock();
      // The loop ends before the next pass once the hub is gone or stop is set.
      if (!self || self->stop.is_set()) return;
      // This records the hub so that a shutdown() called from inside a pass sees it is on the
      // worker and returns false instead of waiting on itself.
      t_worker_hub = self.get();
      self->pass();
    }
  });
}

// ---- lifecycle ---------------------------------------------------------------------

void NoticeHub::begin_shutdown() {
  stop.set();
  wake.set();
  // Dropping the managed session here means a shutdown does not have to wait for the worker to do
  // it.
  managed->invalidate();
}

bool NoticeHub::shutdown(double timeout) {
  begin_shutdown();
  // A hub built with start false has no worker to wait for, so it counts as ended.
  if (!thread_.started()) return true;
  if (t_worker_hub == this) return false;
  // A negative timeout becomes no wait at all. The 1e9-second cap keeps the conversion inside the
  // range of the steady clock's duration. For example, shutdown(-3) only reports whether the
  // worker has already ended.
  const double seconds = std::max(timeout, 0.0);
  return ended_->wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 1e9))));
}

void NoticeHub::signal_floor(const std::string& rig_id, const std::string& reason) {
  if (!accepted_reason(reason)) return;
  if (stop.is_set()) return;
  // A signal dropped because the queue is full does not wake the worker.
  if (!signals.try_put({rig_id, reason})) return;
  wake.set();
}

// ---- state shared with the dashboard ------------------------------------------------

Object NoticeHub::managed_state() const {
  core::MutexLock lock(state_mutex_);
  return managed_state_;
}

void NoticeHub::set_managed_state(Object state) {
  core::MutexLock lock(state_mutex_);
  managed_state_ = std::move(state);
}

std::string NoticeHub::last_error() const {
  core::MutexLock lock(state_mutex_);
  return last_error_;
}

void NoticeHub::set_last_error(std::string text) {
  core::MutexLock lock(state_mutex_);
  last_error_ = std::move(text);
}

}  // namespace notice_hub
