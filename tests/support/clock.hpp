#pragma once
// The one manual clock tests use. Header only, so helper programs that link
// no test support can use it too.
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "core/threads.hpp"

namespace support {

using core::clock::Clock;

// A clock that only moves when told. wait() and sleep() advance both readings
// by the asked time at once (wait stops early when `stop` is already set), and
// record what was asked.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double monotonic = 1000.0) : wall_(wall), monotonic_(monotonic) {}

  double wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  bool wait(const core::threads::Event& stop, double seconds) const override {
    if (stop.is_set()) return true;
    pass(seconds);
    return stop.is_set();
  }
  void sleep(double seconds) const override { pass(seconds); }

  void set_wall(double wall) {  // a wall step, either way
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void advance(double seconds) {  // both readings
    std::lock_guard lock(mutex_);
    wall_ += seconds;
    monotonic_ += seconds;
  }
  std::vector<double> waits() const {  // every wait/sleep asked, in order
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // Records a wait or sleep and moves time on by it.
  void pass(double seconds) const {
    std::lock_guard lock(mutex_);
    waits_.push_back(seconds);
    if (seconds > 0) {
      wall_ += seconds;
      monotonic_ += seconds;
    }
  }

  mutable std::mutex mutex_;
  mutable double wall_;
  mutable double monotonic_;
  mutable std::vector<double> waits_;
};

}  // namespace support
