// The status monitor of LocalMinerConnections: one background thread that
// refreshes every paired miner about every 30 to 35 s, one at a time.
#define PW_LOCAL_MINERS_INTERNAL
#include <algorithm>
#include <chrono>
#include <utility>

#include "pricewright/local_miners/connections.hpp"
#include "pricewright/local_miners/internal.hpp"

namespace local_miners {

void LocalMinerConnections::enable_monitor(ListingIdsProvider provider) {
  core::MutexLock guard(state_->lock);
  state_->provider = std::move(provider);
  state_->ensure_monitor();
}

void LocalMinerConnections::State::ensure_monitor() {
  if (stop.is_set() || !provider || pairs.empty() || thread.is_alive()) return;
  // The thread shares the state: it may outlive a timed-out shutdown and the
  // object that started it.
  thread =
      core::threads::NamedThread("VantrelLocalMinerStatus", [self = shared_from_this()] { State::monitor_loop(self); });
}

void LocalMinerConnections::State::monitor_loop(const std::shared_ptr<State>& self) {
  State& s = *self;
  const double step = std::max(15.0, std::min(s.interval, 300.0));
  while (!s.stop.is_set()) {
    s.wake.clear();
    std::vector<std::pair<double, std::string>> order;
    ListingIdsProvider provider;
    {
      core::MutexLock guard(s.lock);
      provider = s.provider;
      for (const auto& row : s.pairs) {
        const std::string& id = row.at("physical_id").as_string();
        const auto it = s.due.find(id);
        order.emplace_back(it == s.due.end() ? 0.0 : it->second, id);
      }
    }
    std::sort(order.begin(), order.end());
    for (const auto& [due, id] : order) {
      if (s.stop.is_set()) return;
      if (due > s.monotonic->monotonic()) continue;
      try {
        s.running();
        // Asked once per poll, outside the miner lock (it may wait for the
        // service lock). The refresh stores the sample; whoever asks builds
        // the view with their own ids.
        if (provider) provider();
        s.refresh_device(id);
      } catch (...) {
        // A failed poll waits for its next turn; the miner's own failure is
        // already its error sample.
      }
      int jitter = 0;
      try {
        jitter = s.jitter();
      } catch (...) {
        jitter = 0;
      }
      core::MutexLock guard(s.lock);
      if (s.find_pair(id) != std::string::npos) {
        s.due[id] = s.monotonic->monotonic() + step + std::max(0, std::min(jitter, 5));
      }
    }
    double delay = 30.0;
    {
      core::MutexLock guard(s.lock);
      const double now = s.monotonic->monotonic();
      for (const auto& [id, due] : s.due) {
        if (s.find_pair(id) != std::string::npos) delay = std::min(delay, due - now);
      }
    }
    delay = std::max(delay, 0.1);
    if (s.stop.is_set()) return;
    s.waiter(s.wake, delay);
  }
}

void LocalMinerConnections::begin_shutdown() noexcept {
  state_->stop.set();
  state_->wake.set();
}

bool LocalMinerConnections::shutdown(double timeout) noexcept {
  try {
    begin_shutdown();
    using Clock = std::chrono::steady_clock;
    const auto budget = std::chrono::duration<double>(std::max(0.0, std::min(timeout, 1e9)));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);
    if (!state_->lock.try_lock_until(deadline)) return false;
    // After stop is set the thread member is never assigned again, so it can
    // be joined without the lock.
    core::threads::NamedThread* thread = &state_->thread;
    state_->lock.unlock();
    if (!thread->started()) return true;
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    return thread->join(left);
  } catch (...) {
    return false;
  }
}

}  // namespace local_miners
