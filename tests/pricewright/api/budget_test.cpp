/*
 * Exercises the process-wide request budget in three parts: reading rate-limit headers into an
 * object, turning a throttled answer or a low remaining count into a block, and a sliding window
 * of eighty requests per minute. A manual clock installed through api::testing::set_clock supplies
 * the time and records each sleep instead of waiting. The budget state outlives a single test, so
 * each test resets it first and clears both the clock and the budget at its end.
 */
#include "pricewright/api.hpp"

#include "pricewright/api/test_shared.hpp"

namespace {

using namespace api_tests;

TEST(ApiBudgetTest, RateLimitHeaders) {
  using H = std::map<std::string, std::string>;
  struct Case {
    H headers;
    std::string expected;
  };
  // x-ratelimit-remaining is chosen before ratelimit-remaining even when unreadable, which nulls
  // the result. ratelimit-remaining is chosen before x-rate-limit-remaining. Surrounding spaces
  // and a leading sign are accepted, and reset is kept as text.
  const std::vector<Case> cases = {
      {{}, R"({"server_limit":null,"server_remaining":null,"server_reset":null})"},
      {{{"x-ratelimit-remaining", "abc"}, {"ratelimit-remaining", "5"}},
       R"({"server_limit":null,"server_remaining":null,"server_reset":null})"},
      {{{"ratelimit-remaining", " -3 "}, {"x-rate-limit-limit", "+90"}, {"ratelimit-reset", "soon"}},
       R"({"server_limit":90,"server_remaining":-3,"server_reset":"soon"})"},
      {{{"x-rate-limit-remaining", "1"}, {"ratelimit-remaining", "9"}},
       R"({"server_limit":null,"server_remaining":9,"server_reset":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::write_compact(Value(api::rate_limit_headers(c.headers))), c.expected);
  }
}

TEST(ApiBudgetTest, ServerBlocksTheProcess) {
  // Blocks are read on the clock's monotonic scale, which starts at 1000.0 here; the checks below
  // subtract that start.
  api::testing::set_clock(std::make_shared<support::ManualClock>(1'700'000'000.0, 1000.0));
  char past[64], future[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The HTTP dates are built from the real clock, so the date-ahead case allows 10 s of slack
  // either way around 600.
  const std::time_t ahead = now + 600, behind = now - 600;
  ::gmtime_r(&ahead, &tm);
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ::gmtime_r(&behind, &tm);
  std::strftime(past, sizeof past, "%a, %d %b %Y %H:%M:%S GMT", &tm);

  using H = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    H headers;
    bool limited;
    double block_min, block_max;  // seconds from now; 0 = not blocked
  };
  // A throttled answer blocks for retry-after seconds, held between 60 and 3600. NaN, unreadable
  // text and past dates fall back to 60, and a future HTTP date counts from now. An unthrottled
  // answer ignores retry-after; a remaining count of 2 blocks for 60 s while 3 does not.
  const std::vector<Case> cases = {
      {"429 without retry-after", {}, true, 60, 60},
      {"429 retry-after 5", {{"retry-after", "5"}}, true, 60, 60},
      {"429 retry-after 300", {{"retry-after", "300"}}, true, 300, 300},
      {"429 retry-after 90.5", {{"retry-after", "90.5"}}, true, 90.5, 90.5},
      {"429 retry-after capped", {{"retry-after", "999999"}}, true, 3600, 3600},
      {"429 retry-after infinite", {{"retry-after", "Infinity"}}, true, 3600, 3600},
      {"429 retry-after NaN", {{"retry-after", "NaN"}}, true, 60, 60},
      {"429 date ahead", {{"retry-after", future}}, true, 590, 610},
      {"429 date behind", {{"retry-after", past}}, true, 60, 60},
      {"429 garbage", {{"retry-after", "later"}}, true, 60, 60},
      {"remaining 2", {{"x-ratelimit-remaining", "2"}}, false, 60, 60},
      {"remaining 3", {{"x-ratelimit-remaining", "3"}}, false, 0, 0},
      {"plain answer", {{"retry-after", "300"}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting before each case keeps one case's block from carrying into the next.
    api::testing::reset_local_budget();
    api::respect_server_budget(c.headers, c.limited);
    const double blocked = api::testing::local_blocked_until();
    if (c.block_max == 0) {
      EXPECT_EQ(blocked, 0.0);
    } else {
      EXPECT_GE(blocked - 1000.0, c.block_min);
      EXPECT_LE(blocked - 1000.0, c.block_max);
    }
  }
  // A block only ever grows.
  api::testing::reset_local_budget();
  api::respect_server_budget({{"retry-after", "300"}}, true);
  api::respect_server_budget({{"retry-after", "60"}}, true);
  // The second block would end at 1060, before the first at 1300, so the later end is kept.
  EXPECT_EQ(api::testing::local_blocked_until(), 1300.0);
  api::testing::set_clock(nullptr);
  api::testing::reset_local_budget();
}

TEST(ApiBudgetTest, WindowAdmitsEightyPerMinute) {
  const auto clock = std::make_shared<support::ManualClock>(1'700'000'000.0, 5000.0);
  api::testing::set_clock(clock);
  // The clock's sleep list only grows, so the lambda returns just the sleeps recorded after index
  // seen.
  std::size_t seen = 0;  // sleeps before this one were looked at already
  auto sleeps = [&] {
    const auto all = clock->waits();
    return std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
  };
  api::testing::reset_local_budget();
  // Priming records 79 requests at 5000. Ten seconds later the 80th still fits the window without
  // sleeping.
  api::prime_local_budget(79);
  clock->advance(10);
  api::acquire_local_budget();  // the 80th, at 5010
  EXPECT_TRUE(sleeps().empty());
  // The 81st waits for the primed entries at 5000 to leave the 60 s window. That is 5000 + 60 +
  // 0.05 - 5010 = 50.05 s of sleep, ending at 5060.05.
  api::acquire_local_budget();  // the 81st waits until 0.05 s after the oldest leaves
  ASSERT_EQ(sleeps().size(), 1u);
  EXPECT_DOUBLE_EQ(sleeps()[0], 50.05);
  EXPECT_DOUBLE_EQ(clock->monotonic(), 5060.05);
  EXPECT_EQ(api::testing::local_budget_entries(), 2u);  // the 79 primed ones left the window

  // After a quiet minute a request is admitted at once; priming never shrinks.
  clock->advance(120);
  seen = clock->waits().size();
  // Priming 1000 fills the window only up to its 80 slots. Passing true also leads to the 60 s
  // wait checked below.
  api::prime_local_budget(1000, true);
  EXPECT_EQ(api::testing::local_budget_entries(), 80u);
  // Priming a smaller count leaves the 80 entries as they are.
  api::prime_local_budget(3);
  EXPECT_EQ(api::testing::local_budget_entries(), 80u);
  api::acquire_local_budget();  // blocked for 60 s by the recent throttle
  ASSERT_FALSE(sleeps().empty());
  // The acquire ends no earlier than 60 s after 5180.05, the time reached by the advance.
  EXPECT_GE(clock->monotonic(), 5180.05 + 60);
  api::testing::set_clock(nullptr);
  api::testing::reset_local_budget();
}

}  // namespace
