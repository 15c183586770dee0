/*
 * Runs a poll loop over a mutex-guarded queue. post appends a message and bumps an eventfd so that
 * poll wakes. run drains the queue and checks quit_ after each dispatch and before sleeping. It
 * then polls the eventfd, the optional signalfd and the window, and signals and window messages
 * are posted into the same queue. The End guard sets ended_ on any exit, after which post refuses
 * messages.
 */
#include "platform/message_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"

namespace platform {

namespace {

[[noreturn]] void fail(const char* step) {
  const int err = errno;
  throw core::FileError(err, std::string("message loop: ") + step + ": " + std::strerror(err));
}

}  // namespace

MessageLoop::MessageLoop() {
  // The eventfd sums its writes, so one non-blocking read clears every pending wake.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) fail("eventfd");
}

MessageLoop::~MessageLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

bool MessageLoop::post(WindowMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // ended_ is tested under the same lock as the push, so nothing is queued once run has
    // finished.
    if (ended_) return false;
    queue_.push_back(message);
  }
  const std::uint64_t one = 1;
  // Only EINTR is retried; the message is already queued either way.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

void MessageLoop::post_quit(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  quit_code_ = code;
}

void MessageLoop::set_window(InstanceWindow* window) { window_ = window; }

void MessageLoop::watch_signals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : signals) sigaddset(&set, s);
  // The first call passes -1 and gets a new descriptor; later calls replace the signal set on the
  // same one.
  const int fd = ::signalfd(signal_fd_, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) fail("signalfd");
  signal_fd_ = fd;
}

bool MessageLoop::take(WindowMessage& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

int MessageLoop::run(const std::function<void(const WindowMessage&)>& dispatch) {
  struct End {
    MessageLoop* self;
    ~End() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->ended_ = true;
    }
  } end{this};
  for (;;) {
    WindowMessage m;
    while (take(m)) {
      dispatch(m);
      std::lock_guard<std::mutex> lock(mutex_);
      // A quit makes run return right after the current dispatch, leaving later messages queued.
      if (quit_) return quit_code_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return quit_code_;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake_fd_, POLLIN, 0};
    const int signal_at = signal_fd_ >= 0 ? static_cast<int>(n) : -1;
    if (signal_fd_ >= 0) fds[n++] = {signal_fd_, POLLIN, 0};
    // The slot indices follow what is present; with no signalfd but a window, window_at is 1.
    const int window_at = window_ ? static_cast<int>(n) : -1;
    if (window_) fds[n++] = {window_->fd(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents) {
      std::uint64_t count = 0;
      while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    if (signal_at >= 0 && fds[signal_at].revents) {
      signalfd_siginfo info{};
      // Each pending siginfo becomes one WM_CLOSE, read until the non-blocking fd runs dry.
      while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        post(WindowMessage{WM_CLOSE, 0, 0});
      }
    }
    if (window_at >= 0 && fds[window_at].revents) {
      std::vector<WindowMessage> arrived;
      window_->receive(arrived);
      for (const WindowMessage& a : arrived) post(a);
    }
  }
}

}  // namespace platform
