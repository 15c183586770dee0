#include "core/clock.hpp"

#include <cmath>
#include <thread>

namespace core::clock {

Clock::~Clock() = default;

std::int64_t Clock::wall_whole() const { return static_cast<std::int64_t>(std::floor(wall())); }

namespace {
std::chrono::nanoseconds span(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  // A day bounds every wait; longer asks are served in pieces by their loops.
  const double capped = seconds < 86400.0 ? seconds : 86400.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(capped * 1e9));
}
}  // namespace

double SystemClock::wall() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
bool SystemClock::wait(const threads::Event& stop, double seconds) const { return stop.wait(span(seconds)); }
void SystemClock::sleep(double seconds) const { std::this_thread::sleep_for(span(seconds)); }

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock) {
  return clock ? std::move(clock) : system_clock();
}

ManualClock::ManualClock(double wall, double monotonic) : wall_(wall), monotonic_(monotonic) {}

double ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}
double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}
std::chrono::milliseconds ManualClock::pass(double seconds) const {
  std::lock_guard lock(mutex_);
  waits_.push_back(seconds);
  if (seconds > 0) {
    wall_ += seconds;
    monotonic_ += seconds;
  }
  return real_pause_;
}
bool ManualClock::wait(const threads::Event& stop, double seconds) const {
  if (stop.is_set()) return true;
  const std::chrono::milliseconds pause = pass(seconds);
  return pause.count() > 0 ? stop.wait(pause) : stop.is_set();
}
void ManualClock::sleep(double seconds) const {
  const std::chrono::milliseconds pause = pass(seconds);
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}
void ManualClock::set_wall(double wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}
void ManualClock::set_monotonic(double monotonic) {
  std::lock_guard lock(mutex_);
  monotonic_ = monotonic;
}
void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  wall_ += seconds;
  monotonic_ += seconds;
}
void ManualClock::set_real_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  real_pause_ = pause;
}
std::vector<double> ManualClock::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

}  // namespace core::clock
