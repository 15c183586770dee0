/*
 * Exercises the threading helpers: Event is a flag whose timed wait reports whether it was set in
 * time, and NamedThread runs a body under a name, records what the body throws, and supports timed
 * joins, moves and being dropped while the body still runs. The tests share state with bodies only
 * through shared_ptr, so that state stays valid however long a body runs.
 */
#include "core/threads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace ct = core::threads;
using namespace std::chrono_literals;

namespace {

TEST(Event, SetClearAndWait) {
  ct::Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(10ms));
  // A negative timeout returns false at once, without blocking and without throwing.
  EXPECT_FALSE(e.wait(-1s));
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0s));
  EXPECT_TRUE(e.wait(std::chrono::steady_clock::duration::max()));  // no overflow
  // The untimed wait is reached only after set(), so it returns instead of hanging the test.
  e.wait();
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1ms));
}

TEST(Event, WakesAWaiterOnAnotherThread) {
  auto e = std::make_shared<ct::Event>();
  auto woke = std::make_shared<ct::Event>();
  ct::NamedThread waiter("waiter", [e, woke] {
    if (e->wait(60s)) woke->set();
  });
  e->set();
  EXPECT_TRUE(woke->wait(60s));
  EXPECT_TRUE(waiter.join(60s));
}

TEST(OsThreadName, ShortFormWithinFifteenBytes) {
  // Names are cut to at most 15 bytes without splitting a multi-byte UTF-8 sequence. Sixteen bytes
  // of two-byte sequences keep 7 of them (14 bytes), and tab and newline each become an
  // underscore.
  const std::pair<std::string, std::string> cases[] = {
      {"alerts", "alerts"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"local-miner-status-monitor", "local-miner-sta"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"abcdefghijklmn\xe2\x82\xac", "abcdefghijklmn"},  // 3-byte sign would cross byte 15
      {"tab\there\n", "tab_here_"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const auto got = ct::os_thread_name(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_LE(got.size(), 15u);
  }
}

TEST(NamedThread, RunsBodyUnderItsOsName) {
  auto seen = std::make_shared<std::string>();
  ct::NamedThread t("pricing-automation-loop", [seen] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    *seen = buf;
  });
  EXPECT_EQ(t.name(), "pricing-automation-loop");
  EXPECT_TRUE(t.join(60s));
  EXPECT_FALSE(t.is_alive());
  // The body read back the OS-level name, which is the 15-byte short form, while name() keeps the
  // full text.
  EXPECT_EQ(*seen, "pricing-automat");
  EXPECT_EQ(t.error(), std::nullopt);
  EXPECT_EQ(t.exception(), nullptr);
}

TEST(NamedThread, BodyExceptionsAreCaughtAndRecorded) {
  ct::NamedThread a("thrower", [] { throw std::runtime_error("boom"); });
  // A thrown value that is not an exception object is recorded with the fixed text checked below.
  ct::NamedThread b("odd-thrower", [] { throw 42; });
  ASSERT_TRUE(a.join(60s));
  ASSERT_TRUE(b.join(60s));
  EXPECT_EQ(a.error(), std::optional<std::string>("boom"));
  EXPECT_THROW(std::rethrow_exception(a.exception()), std::runtime_error);
  EXPECT_EQ(b.error(), std::optional<std::string>("unknown exception"));
  EXPECT_FALSE(a.is_alive());
}

TEST(NamedThread, TimedJoinAndLiveness) {
  auto release = std::make_shared<ct::Event>();
  ct::NamedThread t("blocked", [release] { release->wait(); });
  EXPECT_TRUE(t.is_alive());
  EXPECT_FALSE(t.join(20ms));
  // A zero timeout only polls, and it returns false while the body is still blocked on release.
  EXPECT_FALSE(t.join(0s));
  EXPECT_TRUE(t.is_alive());
  release->set();
  EXPECT_TRUE(t.join(60s));
  EXPECT_FALSE(t.is_alive());
  EXPECT_TRUE(t.join(0s));  // again: still true
}

TEST(NamedThread, StartRulesAndNeverStarted) {
  ct::NamedThread idle;
  EXPECT_FALSE(idle.started());
  EXPECT_FALSE(idle.is_alive());
  // Joining a handle that never started succeeds at once.
  EXPECT_TRUE(idle.join(0s));
  // An empty body is refused with invalid_argument, and starting an already started handle is a
  // logic_error.
  EXPECT_THROW(idle.start("empty", nullptr), std::invalid_argument);
  idle.start("late", [] {});
  EXPECT_THROW(idle.start("again", [] {}), std::logic_error);
  EXPECT_TRUE(idle.join(60s));
}

TEST(NamedThread, OutlivesItsHandleAndMoves) {
  // A handle dropped while the body still runs detaches it; the body keeps
  // what it shares and finishes later without touching freed memory.
  auto release = std::make_shared<ct::Event>();
  auto finished = std::make_shared<ct::Event>();
  {
    ct::NamedThread t("outliver", [release, finished] {
      release->wait();
      finished->set();
    });
    ct::NamedThread moved(std::move(t));
    // The moved-from handle reports that it was never started. The running body belongs first to
    // moved and then to assigned.
    EXPECT_FALSE(t.started());
    EXPECT_TRUE(moved.is_alive());
    ct::NamedThread assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.is_alive());
  }
  // The release comes only after every handle is gone, so finished being set shows that the
  // dropped body still ran to its end.
  release->set();
  EXPECT_TRUE(finished->wait(60s));
}

}  // namespace
