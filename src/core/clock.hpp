#pragma once
// One seam for time: wall seconds, monotonic seconds and a waiter. Components
// that read time take a `std::shared_ptr<const Clock>`; the default is the
// system clock, tests pass their manual one.
// Threads: every member is safe to call from any thread at once.
// Throws: nothing.
#include <cstdint>
#include <memory>

#include "core/threads.hpp"

namespace core::clock {

class Clock {
 public:
  virtual ~Clock();
  // Seconds since the Unix epoch, fractional.
  virtual double wall() const = 0;
  // Seconds from an arbitrary origin; never goes back.
  virtual double monotonic() const = 0;
  // Waits up to `seconds` (monotonic) for `stop`; true when `stop` is set.
  virtual bool wait(const threads::Event& stop, double seconds) const = 0;
  // Plain pause of `seconds`.
  virtual void sleep(double seconds) const = 0;

  // Whole seconds of wall(), rounded down.
  std::int64_t wall_whole() const;
};

class SystemClock final : public Clock {
 public:
  double wall() const override;
  double monotonic() const override;
  bool wait(const threads::Event& stop, double seconds) const override;
  void sleep(double seconds) const override;
};

// The process's system clock.
std::shared_ptr<const Clock> system_clock();
// `clock` itself, or the system clock when empty.
std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock);

}  // namespace core::clock
