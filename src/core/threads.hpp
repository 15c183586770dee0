#pragma once
// Event and a named background thread with a timed join. Whatever a thread
// body uses must outlive the body: a thread may outlive a timed shutdown, so
// bodies capture shared_ptr, not references to short-lived objects.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace core::threads {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or the time-out passes (monotonic clock); returns is_set().
  bool wait(std::chrono::steady_clock::duration timeout) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

// OS thread name for a logical name: at most 15 bytes, cut on a UTF-8
// boundary, control characters replaced by "_".
std::string os_thread_name(std::string_view logical_name);

class NamedThread {
 public:
  NamedThread() = default;
  // Starts at once (see start).
  NamedThread(std::string name, std::function<void()> body);
  // Joins a finished thread; detaches one still running (its state is
  // shared with the thread, so nothing dangles).
  ~NamedThread();
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;

  // Starts the body on a new thread. An exception escaping the body is caught
  // and recorded (see error()). std::logic_error when already started.
  void start(std::string name, std::function<void()> body);
  // Waits up to `timeout` for the body to end; true when it has ended (and
  // the OS thread is joined). True too when never started.
  bool join(std::chrono::steady_clock::duration timeout);
  void join();
  bool is_alive() const;  // started and the body has not ended
  bool started() const noexcept { return state_ != nullptr; }
  const std::string& name() const noexcept { return name_; }
  // The escaped exception's what() (or a fixed text for non-std exceptions),
  // once the body has ended with one.
  std::optional<std::string> error() const;
  std::exception_ptr exception() const;

 private:
  struct State;
  void release() noexcept;
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace core::threads
