#pragma once
// What the api tests share.
#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fakes/fake_marketplace.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/secrets.hpp"
#include "support/assets.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace api_tests {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using fakes::FakeMarketplace;

inline const std::string kKey = "ABCDEFGHIJKLMNOP1234";
inline const std::string kSecret = "secretsecretsecret!~";

inline Value json(const std::string& text) { return core::json::parse(text); }

struct Interval {
  std::int64_t start, end;
  int process;
};

using support::EnvChanges;

inline const std::string kRequests = "requests";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    market_.add_account(kKey, kSecret);
    barrier_dir_ = support::sandbox("barrier");
    api::testing::set_dispatch_barrier(barrier_dir_ / "locks");
    api::testing::set_clock(clock_);
    api::testing::reset_local_budget();
  }
  void TearDown() override {
    api::testing::set_clock(nullptr);
    api::testing::reset_local_budget();
    api::testing::set_dispatch_barrier({});
  }

  api::ClientOptions options() {
    api::ClientOptions o;
    o.base_url = market_.base_url() + "/";
    o.ca_file = market_.ca_file();
    o.observe_request = [this](const Object& e) { events_.push_back(e); };
    return o;
  }
  std::unique_ptr<api::MrrApiClient> client(api::ClientOptions o) {
    return std::make_unique<api::MrrApiClient>(
        secrets::Credentials(" " + kKey + "\n", kSecret), [this] { return ++nonces_drawn_ + 17000000000000; },
        std::move(o));
  }
  std::unique_ptr<api::MrrApiClient> client() { return client(options()); }

  // The one error a call raises, as "code|message|status".
  static std::string api_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const api::ApiError& e) {
      return e.code() + "|" + e.what() + "|" + (e.status() ? std::to_string(*e.status()) : "-");
    }
    return "<no error>";
  }
  static std::string value_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const api::ApiError&) {
      return "<api error>";
    } catch (const core::ValueError& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Two helper processes make `per_process` requests each with one key,
  // ordered by the dispatch barrier in `folder` ("-": the default per-user
  // one); child i runs with the environment changed by child_envs[i].
  // Checks that the marketplace never saw two requests at once.
  void two_processes_never_overlap(const std::string& folder, const std::vector<EnvChanges>& child_envs) {
    market_.set_data("GET", "/rig/mine", json("[]"));
    market_.set_latency(std::chrono::milliseconds(25));
    const std::string helper = std::string(PW_HELPER_DIR) + "/api_dispatch_worker";
    const int per_process = 6;

    const std::string count = std::to_string(per_process), base_url = market_.base_url(), ca = market_.ca_file();
    const std::vector<std::string> argv = {helper, kRequests, base_url, ca, kKey, kSecret, count, folder};
    std::vector<support::Process> children;
    for (const EnvChanges& changes : child_envs) {
      children.push_back(support::Process::start(argv, support::PIPE_IN | support::PIPE_OUT, changes));
    }
    // Both ready, then both released at once.
    for (auto& child : children) ASSERT_EQ(child.line(), "ready");
    for (auto& child : children) {
      ASSERT_TRUE(child.write("go\n"));
      child.close_in();
    }
    std::vector<Interval> intervals;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::string out = children[i].rest();
      ASSERT_EQ(children[i].wait(), 0) << out;
      std::istringstream lines(out);
      std::string line;
      int count = 0;
      while (std::getline(lines, line) && line != "done") {
        std::istringstream fields(line);
        Interval iv{0, 0, static_cast<int>(i)};
        std::string outcome;
        fields >> iv.start >> iv.end >> outcome;
        EXPECT_EQ(outcome, "success");
        intervals.push_back(iv);
        ++count;
      }
      EXPECT_EQ(count, per_process);
    }
    // Seen from both sides: the marketplace never had two requests at once, and
    // the exchanges measured inside each process's barrier are disjoint.
    EXPECT_EQ(market_.max_in_flight(), 1u);
    std::sort(intervals.begin(), intervals.end(), [](auto& a, auto& b) { return a.start < b.start; });
    bool interleaved = false;
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      EXPECT_LE(intervals[i - 1].end, intervals[i].start) << "overlap at " << i;
      interleaved |= intervals[i - 1].process != intervals[i].process;
    }
    EXPECT_TRUE(interleaved) << "the processes never competed";
    // Nonces reached the marketplace in increasing order, every call signed.
    for (const auto& call : market_.calls()) EXPECT_TRUE(call.signed_ok) << call.refusal;
    EXPECT_EQ(market_.call_count(), static_cast<std::size_t>(2 * per_process));
  }

  FakeMarketplace market_;
  std::filesystem::path barrier_dir_;
  // Monotonic time that jumps instead of sleeping, so spacing and budget
  // waits cost nothing; every sleep is recorded.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::vector<Object> events_;
  std::int64_t nonces_drawn_ = 0;
};

}  // namespace api_tests
