#pragma once
// One seam for time: wall seconds, monotonic seconds and a waiter. Components
// that read time take a `std::shared_ptr<const Clock>`; the default is the
// system clock, tests pass a ManualClock.
// Threads: every member is safe to call from any thread at once.
// Throws: nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// A clock that only moves when told. wait() and sleep() advance both readings
// by the asked time at once (wait stops early when `stop` is already set), and
// record what was asked; `real_pause` lets a waiting loop yield for a moment
// of real time so other threads can run.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double monotonic = 1000.0);
  double wall() const override;
  double monotonic() const override;
  bool wait(const threads::Event& stop, double seconds) const override;
  void sleep(double seconds) const override;

  void set_wall(double wall);  // a wall step, either way
  void set_monotonic(double monotonic);
  void advance(double seconds);  // both readings
  void set_real_pause(std::chrono::milliseconds pause);
  std::vector<double> waits() const;  // every wait/sleep asked, in order

 private:
  // Records a wait or sleep, moves time on by it, and gives the real pause to take.
  std::chrono::milliseconds pass(double seconds) const;

  mutable std::mutex mutex_;
  mutable double wall_;
  mutable double monotonic_;
  mutable std::vector<double> waits_;
  std::chrono::milliseconds real_pause_{0};
};

}  // namespace core::clock
