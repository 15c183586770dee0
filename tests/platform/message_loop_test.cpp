/*
 * Tests platform::MessageLoop. A blocked SIGHUP that the loop watches reaches the run callback as
 * one WM_CLOSE message. Messages posted from another thread arrive in the order they were posted.
 * In both tests the callback ends the loop with post_quit, and run returns the code given to
 * post_quit.
 */
#include "platform/message_loop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <vector>

#include "core/threads.hpp"

namespace {

TEST(MessageLoop, QuitSignalsArriveAsWindowClose) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // SIGHUP is blocked before it is sent, so the pthread_kill below leaves it pending instead of
  // running its default action; the old mask is put back at the end.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  platform::MessageLoop loop;
  loop.watch_signals({SIGHUP});
  ASSERT_EQ(pthread_kill(pthread_self(), SIGHUP), 0);
  std::vector<std::uint32_t> seen;
  const int code = loop.run([&](const platform::WindowMessage& m) {
    seen.push_back(m.message);
    loop.post_quit(3);
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{platform::WM_CLOSE});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(MessageLoop, MessagesPostedFromOtherThreadsArriveInOrder) {
  platform::MessageLoop loop;
  core::threads::NamedThread poster("poster", [&] {
    // The three fields are message, wparam and lparam, as the checks in the callback confirm; each
    // carries i, i and -i.
    for (std::uint32_t i = 10; i < 20; ++i) loop.post({i, i, -static_cast<std::int64_t>(i)});
  });
  std::vector<std::uint32_t> seen;
  loop.run([&](const platform::WindowMessage& m) {
    EXPECT_EQ(m.wparam, m.message);
    EXPECT_EQ(m.lparam, -static_cast<std::int64_t>(m.message));
    seen.push_back(m.message);
    // 19 is the last message the poster sends, so the loop quits only after all ten have arrived.
    if (m.message == 19) loop.post_quit(0);
  });
  poster.join();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

}  // namespace
