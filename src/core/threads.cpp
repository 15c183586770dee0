/*
 * Provides a manual-reset Event and a thread wrapper that names its OS thread, records any
 * exception escaping its body and can be joined with a time-out. The wrapper and its thread share
 * a reference-counted State holding the mutex, condition variable, done flag and recorded error.
 * Because of that share, an owner can give up on a thread that is still running by detaching it.
 * Both types turn a time-out into a wait through the same helper, which treats very long time-outs
 * as an untimed wait.
 */
#include "core/threads.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>

namespace core::threads {

namespace {

// Waits longer than this are treated as "for ever" so that now() + timeout
// cannot overflow.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

// Three cases: a time-out of kForever or more waits with no deadline; zero or negative only tests
// pred once without blocking; anything else waits until now + timeout. The result is pred's value
// when the wait ends.
template <class Pred>
bool wait_with_timeout(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::duration timeout, Pred pred) {
  if (timeout >= kForever) {
    cv.wait(lock, pred);
    return true;
  }
  if (timeout <= std::chrono::steady_clock::duration::zero()) return pred();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return cv.wait_until(lock, deadline, pred);
}

}  // namespace

// ---- Event -----------------------------------------------------------------

void Event::set() {
  // Notified under the lock: a waiter may destroy the event as soon as its
  // wait returns, which it cannot do before this unlock.
  std::lock_guard lock(mutex_);
  flag_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return wait_with_timeout(cv_, lock, timeout, [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

// ---- NamedThread -----------------------------------------------------------

std::string os_thread_name(std::string_view logical_name) {
  // Example: 14 ASCII bytes followed by "é" (C3 A9) is 16 bytes. The cut at 15 lands on A9, a
  // continuation byte, so it backs up to 14 and drops the whole "é".
  constexpr std::size_t kMax = 15;  // Linux: 16 bytes including the NUL
  std::size_t cut = std::min(logical_name.size(), kMax);
  // Never split a UTF-8 sequence: back up over continuation bytes.
  if (cut < logical_name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(logical_name[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(logical_name.substr(0, cut));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

// Owned jointly by the NamedThread and the running thread's lambda, so it outlives whichever of
// the two ends last. done, exception and error_text are read and written only under mutex.
struct NamedThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr exception;
  std::string error_text;
  std::function<void()> body;
};

NamedThread::NamedThread(std::string name, std::function<void()> body) { start(std::move(name), std::move(body)); }

NamedThread::~NamedThread() { release(); }

// A finished thread is joined. One still running, or one whose owner is the thread itself, is
// detached, because join would block or, on self, fail.
void NamedThread::release() noexcept {
  if (!thread_.joinable()) return;
  bool done;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
  }
  if (done && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();  // still running: it keeps its own share of the state
  }
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The current thread is released first, since assigning over a joinable std::thread would
    // terminate the program.
    release();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void NamedThread::start(std::string name, std::function<void()> body) {
  // Both checks throw before any thread exists, so a failed start leaves the object unchanged.
  if (state_) throw std::logic_error("thread already started: " + name);
  if (!body) throw std::invalid_argument("thread body missing: " + name);
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  std::string os_name = os_thread_name(name);
  thread_ = std::thread([state, os_name = std::move(os_name)] {
    pthread_setname_np(pthread_self(), os_name.c_str());
    std::exception_ptr caught;
    std::string text;
    try {
      // The body (and what it captured) is destroyed before the thread
      // reports itself done.
      auto run = std::move(state->body);
      state->body = nullptr;
      run();
    } catch (const std::exception& e) {
      caught = std::current_exception();
      text = e.what();
    } catch (...) {
      caught = std::current_exception();
      text = "unknown exception";
    }
    {
      std::lock_guard lock(state->mutex);
      state->exception = caught;
      state->error_text = std::move(text);
      state->done = true;
    }
    // Notifying after the unlock is fine here: the lambda's own copy of state keeps the condition
    // variable alive.
    state->cv.notify_all();
  });
  name_ = std::move(name);
  state_ = std::move(state);
}

bool NamedThread::join(std::chrono::steady_clock::duration timeout) {
  if (!state_) return true;
  // A thread cannot join itself, so this reports not ended instead of blocking.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;  // joining itself
  {
    std::unique_lock lock(state_->mutex);
    if (!wait_with_timeout(state_->cv, lock, timeout, [this] { return state_->done; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

// kForever makes the helper wait with no deadline.
void NamedThread::join() { join(kForever); }

bool NamedThread::is_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->done;
}

std::optional<std::string> NamedThread::error() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->exception) return std::nullopt;
  return state_->error_text;
}

std::exception_ptr NamedThread::exception() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->exception;
}

}  // namespace core::threads
