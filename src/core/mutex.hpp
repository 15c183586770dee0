#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis can follow.
// Members a mutex guards say GUARDED_BY(mutex_), helpers called with it held
// say REQUIRES(mutex_), and entry points that take it say EXCLUDES(mutex_), so
// a read without the lock or a second lock of it on one path fails the lint
// pass (clang -Wthread-safety). Under GCC the attributes are empty and the
// types are plain std::mutex and a lock guard.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Re-entrant, with a deadline: for a lock a thread may take again while it
// holds it, and that shutdown waits for at most a while. The analysis does
// not know it is re-entrant, so a function that may run with it held says
// neither EXCLUDES nor REQUIRES and simply takes it.
class CAPABILITY("mutex") RecursiveTimedMutex {
 public:
  RecursiveTimedMutex() = default;
  RecursiveTimedMutex(const RecursiveTimedMutex&) = delete;
  RecursiveTimedMutex& operator=(const RecursiveTimedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  template <class Clock, class Duration>
  [[nodiscard]] bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    return mutex_.try_lock_until(deadline);
  }

 private:
  std::recursive_timed_mutex mutex_;
};

// Holds a Mutex (or a RecursiveTimedMutex) for its scope. Waits on a
// condition variable go through it, so the analysis sees the mutex held
// before and after the wait (the wait itself lets it go and takes it back).
template <class M = Mutex>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The predicate runs with the mutex held; a lambda is a function of its
  // own to the analysis, so one that reads guarded members says so:
  // [this]() REQUIRES(mutex_) { return ready_; }.
  template <class Predicate>
  void wait(std::condition_variable_any& cv, Predicate ready) {
    cv.wait(mutex_, ready);
  }
  void wait(std::condition_variable_any& cv) { cv.wait(mutex_); }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable_any& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) {
    return cv.wait_until(mutex_, deadline, ready);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable_any& cv, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    return cv.wait_for(mutex_, timeout, ready);
  }

 private:
  M& mutex_;
};

}  // namespace core
