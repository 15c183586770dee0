#pragma once
// Stand-in for a thread's Windows message loop: one poll loop over a
// thread-safe message queue (woken through an eventfd), the instance window
// (single_instance.hpp) and a signalfd. Messages keep their Windows numbers.
// A watched signal (SIGINT, SIGTERM, SIGHUP: blocked in every thread since
// the top of main) arrives as WM_CLOSE, as a window close would.
//
// Threads: post() from any thread; everything else on the loop's thread.
// Lifetimes: the instance window given to set_window must stay alive until
// it is replaced or the loop ends.
// Throws: core::FileError when the queue or the signalfd cannot be made or
// polling fails; run passes on what dispatch throws.
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/single_instance.hpp"

namespace platform {

class MessageLoop {
 public:
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // PostMessage to the loop's window; false once the loop has ended.
  bool post(WindowMessage message);
  // PostQuitMessage: run returns `code` after the current dispatch.
  void post_quit(int code);
  // Messages that reach the instance window are dispatched; nullptr: none.
  void set_window(InstanceWindow* window);
  // Delivers these signals (already blocked) as WM_CLOSE.
  void watch_signals(const std::vector<int>& signals);

  // Dispatches messages until post_quit; returns its code.
  int run(const std::function<void(const WindowMessage&)>& dispatch);

 private:
  bool take(WindowMessage& out);

  int wake_fd_ = -1;
  int signal_fd_ = -1;
  InstanceWindow* window_ = nullptr;
  std::mutex mutex_;
  std::deque<WindowMessage> queue_;
  bool ended_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
};

}  // namespace platform
