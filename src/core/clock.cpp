/*
 * Implements the time seam on std::chrono: wall time from system_clock and monotonic time from
 * steady_clock, with both waits bounded by span. system_clock() shares one instance, which
 * or_system falls back to.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace core::clock {

Clock::~Clock() = default;

std::int64_t Clock::wall_whole() const { return static_cast<std::int64_t>(std::floor(wall())); }

namespace {
std::chrono::nanoseconds span(double seconds) {
  // Zero, negative and NaN all fail this test, so wait and sleep return at once.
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
  // Function-local static: built once, then shared by every caller.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock) {
  return clock ? std::move(clock) : system_clock();
}

}  // namespace core::clock
