// The status monitor of LocalMinerConnections, stepped by a test waiter on a
// manual clock: no test waits out a polling interval.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fakes/fake_miners.hpp"
#include "pricewright/local_miners/test_shared.hpp"

namespace {

using namespace lab;

// Counts the attempt-log entries equal to target, which the tests give as "host:port", so one
// refresh can be measured per device while the other device is also polled.
std::size_t attempts_to(const fakes::MinerNetwork& net, const std::string& target) {
  const auto log = net.attempt_log();
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), target));
}

// Reads the status of each device in the view's "devices" array, in array order; the tests pass
// listing ids in the order they expect back.
std::vector<std::string> statuses(const Object& view) {
  std::vector<std::string> out;
  for (const auto& d : view.at("devices").as_array()) out.push_back(d.as_object().at("status").as_string());
  return out;
}

class LocalMinerMonitor : public ::testing::Test {
 protected:
  // Two miners paired by an earlier run; this run starts with the file only.
  LocalMinerConnections& reopen_with_two_pairs() {
    // The pairings go through a first open; the second open yields the object the tests use, and
    // reset_counts clears the pairings' network traffic so later counts show only the monitor's
    // reads.
    l_.open();
    l_.pair("cgminer", kCg1, "101");
    l_.pair("orbisk_nano3s", kNano, "202");
    auto& conn = l_.open();
    l_.net_.reset_counts();
    return conn;
  }
  ListingIdsProvider provider() {
    // Each call counts itself and records the calling thread's name, so tests can check both how
    // often the monitor asked for listing ids and that it asked from its own thread.
    return [this] {
      provider_calls_++;
      provider_thread_ = thread_name();
      return ListingIds{"101", "202"};
    };
  }

  Lab l_;
  // Atomic because the provider runs on the monitor's thread while the test thread reads the
  // count.
  std::atomic<int> provider_calls_{0};
  std::string provider_thread_;
};

TEST_F(LocalMinerMonitor, FirstPassRefreshesEveryLoadedPairThenWaitsItsTurn) {
  auto& conn = reopen_with_two_pairs();
  // Pairs loaded from storage carry no sample yet, and monitoring stays off until enable_monitor.
  EXPECT_EQ(statuses(conn.view({"101", "202"})),
            (std::vector<std::string>{"stale_refresh_required", "stale_refresh_required"}));
  EXPECT_FALSE(conn.view({}).at("automatic_monitoring").as_bool());

  conn.enable_monitor(provider());
  // wait_calls(n) returns once the monitor has reached its n-th wait, so each assertion after it
  // sees a finished pass.
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  EXPECT_EQ(statuses(conn.view({"101", "202"})), (std::vector<std::string>{"fresh", "fresh"}));
  EXPECT_TRUE(conn.view({}).at("automatic_monitoring").as_bool());
  EXPECT_EQ(provider_calls_.load(), 2) << "once per refresh";
  EXPECT_EQ(provider_thread_, "VantrelLocalMin");
  // Due times tie at start: the smaller identity goes first.
  EXPECT_EQ(l_.net_.attempt_log().front(), kNano + ":80");
  // Next polls are due 30 + jitter (2) s after each refresh; the wait is at most 30 s.
  EXPECT_EQ(l_.waiter_.delays().at(0), 30.0);

  const std::size_t before = l_.net_.attempts();
  // At 31 s neither device is due, since each is due at 32 s; the pass makes no attempt and waits
  // only the 1 s left (32 − 31).
  l_.clock_->advance(31);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.waiter_.wait_calls(2));
  EXPECT_EQ(l_.net_.attempts(), before) << "nothing is due yet";
  EXPECT_EQ(l_.waiter_.delays().at(1), 1.0);

  l_.clock_->advance(1);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.waiter_.wait_calls(3));
  EXPECT_EQ(attempts_to(l_.net_, kNano + ":80"), 2u);
  // Seven cgminer commands per full read, as listed in probe_test, so two refreshes make 14
  // attempts.
  EXPECT_EQ(attempts_to(l_.net_, kCg1 + ":4028"), 14u) << "two full cgminer reads";
  EXPECT_EQ(provider_calls_.load(), 4);
  EXPECT_EQ(l_.waiter_.delays().at(2), 30.0);
}

TEST_F(LocalMinerMonitor, AnUnpairWakesTheMonitorAtOnce) {
  auto& conn = reopen_with_two_pairs();
  conn.enable_monitor(provider());
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  const std::size_t before = l_.net_.attempts();
  // No tick follows, so only the unpair itself can have ended the monitor's 30 s wait.
  conn.unpair(kNanoId, {}, true);
  ASSERT_TRUE(l_.waiter_.wait_calls(2)) << "woken without a tick";
  EXPECT_EQ(l_.net_.attempts(), before);
  EXPECT_EQ(provider_calls_.load(), 2);
  // The one left is due 32 s after its refresh.
  EXPECT_EQ(l_.waiter_.delays().at(1), 30.0);
}

TEST_F(LocalMinerMonitor, TheFirstPairingStartsTheMonitorWhichPollsItOneIntervalLater) {
  auto& conn = l_.open();
  // With no pairs the monitor is enabled but idle.
  conn.enable_monitor(provider());
  EXPECT_FALSE(conn.view({}).at("automatic_monitoring").as_bool()) << "nothing to watch yet";
  l_.pair("cgminer", kCg1, "101");
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  EXPECT_TRUE(conn.view({}).at("automatic_monitoring").as_bool());
  // The refresh at 30 s is the monitor's first call to the provider.
  EXPECT_EQ(provider_calls_.load(), 0) << "the pairing stored its own sample";
  EXPECT_EQ(l_.waiter_.delays().at(0), 30.0);
  l_.clock_->advance(30);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.waiter_.wait_calls(2));
  EXPECT_EQ(provider_calls_.load(), 1);
}

TEST_F(LocalMinerMonitor, ARefreshThatFindsAnOwnerOperationRunningIsSkipped) {
  auto& conn = l_.open();
  l_.pair("cgminer", kCg1, "101");
  conn.enable_monitor(provider());
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  // While armed, the gate holds the next refresh inside its admission check until release.
  l_.gate_.arm();
  // The owner's refresh runs on another thread and holds the device's slot while the gate holds
  // it.
  auto owner = std::async(std::launch::async, [&] { return conn.refresh(kCg1Id, {"101"}); });
  ASSERT_TRUE(l_.gate_.wait_entered());
  const std::size_t before = l_.net_.attempts();
  l_.clock_->advance(30);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.waiter_.wait_calls(2));
  EXPECT_EQ(provider_calls_.load(), 1);
  EXPECT_EQ(l_.net_.attempts(), before) << "the busy slot refused the monitor's read";
  EXPECT_EQ(l_.waiter_.delays().at(1), 30.0) << "it waits for its next turn";
  l_.gate_.release();
  EXPECT_EQ(statuses(owner.get()), std::vector<std::string>{"fresh"});
}

TEST_F(LocalMinerMonitor, ShutdownWaitsForTheMonitorWithinItsTimeout) {
  {
    Lab never;
    // A Lab whose monitor was never enabled stops at once, even with a zero timeout.
    EXPECT_TRUE(never.open().shutdown(0)) << "no monitor ever ran";
  }
  auto& conn = l_.open();
  l_.pair("cgminer", kCg1, "101");
  conn.enable_monitor(provider());
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  // The monitor is inside a refresh, held by its admission check.
  l_.gate_.arm();
  l_.clock_->advance(30);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.gate_.wait_entered());
  // A zero timeout cannot outlast the refresh the gate is holding, so shutdown reports false. The
  // stop is still requested.
  EXPECT_FALSE(conn.shutdown(0));
  EXPECT_FALSE(conn.view({}).at("automatic_monitoring").as_bool()) << "stopping, though still running";
  l_.gate_.release();
  EXPECT_TRUE(conn.shutdown(30));
  EXPECT_EQ(statuses(conn.view({"101"})), std::vector<std::string>{"local_device_monitor_stopping"})
      << "the refresh it was in recorded the stop";
  // Once shut down, the object ignores a new provider.
  conn.enable_monitor(provider());
  EXPECT_FALSE(conn.view({}).at("automatic_monitoring").as_bool()) << "a stopped monitor never starts again";
}

// Set when the last holder lets go: the monitor's state outlives the object.
struct Token {
  // Not owned; it points at an Event that the test keeps alive longer than every Token.
  core::threads::Event* gone;
  ~Token() { gone->set(); }
};

TEST_F(LocalMinerMonitor, ATimedOutShutdownLeavesTheThreadItsOwnState) {
  core::threads::Event gone;
  auto& conn = l_.open();
  l_.pair("cgminer", kCg1, "101");
  // Token is never copied. The shared_ptr is copied into the provider lambda, so the event fires
  // only when the monitor's copy of the provider is destroyed.
  std::shared_ptr<Token> token(new Token{&gone});
  conn.enable_monitor([token] { return ListingIds{"101"}; });
  // From here the provider's captured copy is the only holder.
  token.reset();
  ASSERT_TRUE(l_.waiter_.wait_calls(1));
  l_.gate_.arm();
  l_.clock_->advance(30);
  l_.waiter_.tick();
  ASSERT_TRUE(l_.gate_.wait_entered());
  EXPECT_FALSE(conn.shutdown(0));
  l_.conn_.reset();  // the object goes while its monitor is still inside a refresh
  // The object is gone, but the event is unset: the monitor thread still holds the provider.
  EXPECT_FALSE(gone.is_set());
  l_.gate_.release();
  EXPECT_TRUE(gone.wait(std::chrono::seconds(30))) << "the thread ends and releases the state itself";
}

}  // namespace
