// How a request is sent and an answer read, without a network.
#include "pricewright/api/answers.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using core::json::Value;

// The cases show how a timeout in seconds becomes a step: connect and idle limits each get the
// step and the total gets three steps. Zero, negative and NaN all become 1 ms, infinity stops at
// 86,400,000 ms (one day), and 30.0 gives 30000 ms with a 90000 ms total.
TEST(ApiRequestPolicy, DeadlinesAreBoundedAndSignedRequestsGoNowhereElse) {
  struct Case {
    double seconds;
    long long step_ms;
  };
  for (const Case& c : std::vector<Case>{{30.0, 30000},
                                         {0.0, 1},
                                         {-5.0, 1},
                                         {std::numeric_limits<double>::quiet_NaN(), 1},
                                         {std::numeric_limits<double>::infinity(), 86'400'000}}) {
    const core::http::Policy p = api::request_policy(c.seconds, "/tmp/ca.pem");
    EXPECT_EQ(p.connect_timeout.count(), c.step_ms) << c.seconds;
    EXPECT_EQ(p.idle_timeout.count(), c.step_ms) << c.seconds;
    EXPECT_EQ(p.total_timeout.count(), 3 * c.step_ms) << c.seconds;
    EXPECT_EQ(p.proxy, core::http::ProxyMode::ignore);
    EXPECT_EQ(p.redirects, core::http::RedirectMode::refuse);
    // The limit is one byte past 32 MiB (33554432). A body of exactly 32 MiB fits, and one more
    // byte marks it as too long. Long bodies are cut rather than refused.
    EXPECT_EQ(p.max_body, 33554433u);
    EXPECT_EQ(p.long_body, core::http::LongBodyMode::cut);
    EXPECT_EQ(p.error_body, core::http::ErrorBodyMode::read);
    EXPECT_EQ(p.ca_file, "/tmp/ca.pem");
  }
}

TEST(ApiAnswer, EachFailureHasItsCodeAndMessage) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
    std::string message;
  };
  // A non-2xx status uses a non-empty "message" from the body and otherwise falls back to "MRR
  // returned HTTP <status>". A leading byte-order mark makes the body invalid JSON. "success" must
  // be the boolean true. A rejection reports "message", else text "data", cut to 500 characters.
  const std::vector<Case> cases = {
      {500, R"({"message":"maintenance"})", "http_error", "maintenance"},
      {429, "<html>", "http_error", "MRR returned HTTP 429"},
      {404, R"({"message":""})", "http_error", "MRR returned HTTP 404"},
      {200, std::string(33554433, ' '), "response_too_large", "MRR response exceeded 32 MiB"},
      {200, "{", "invalid_json", "MRR returned invalid JSON"},
      {200, "\xEF\xBB\xBF{}", "invalid_json", "MRR returned invalid JSON"},
      {200, "[1]", "invalid_schema", "MRR returned an unexpected response"},
      {200, R"({"success":false,"data":"no such rig"})", "api_rejected", "no such rig"},
      {200, R"({"success":false,"message":"","data":{"id":1}})", "api_rejected", "MRR rejected the request"},
      {200, R"({"success":"true","data":1})", "api_rejected", "MRR rejected the request"},
      {200, R"({"success":false,"message":")" + std::string(600, 'x') + "\"}", "api_rejected", std::string(500, 'x')},
  };
  for (const Case& c : cases) {
    const api::AnswerReading r = api::read_answer(c.status, c.body);
    // Only the first 60 bytes of the body go into a failure message, since one case holds over 32
    // MiB of spaces.
    EXPECT_FALSE(r.ok()) << c.body.substr(0, 60);
    EXPECT_EQ(r.outcome, c.outcome) << c.body.substr(0, 60);
    EXPECT_EQ(r.message, c.message) << c.body.substr(0, 60);
  }
}

TEST(ApiAnswer, SuccessCarriesTheDataMemberWithFractionsAsTheirText) {
  // The fraction 0.10 comes back as the string "0.10", keeping its written digits, while the
  // integer id stays a number.
  const api::AnswerReading r = api::read_answer(201, R"({"success":true,"data":{"price":0.10,"id":7}})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.payload.is_object());
  const Value* price = r.payload.find("price");
  ASSERT_NE(price, nullptr);
  ASSERT_TRUE(price->is_string());
  EXPECT_EQ(price->as_string(), "0.10");
  // A success with no "data" member gives a null payload, not a failure.
  const api::AnswerReading empty = api::read_answer(200, R"({"success":true})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.payload.is_null());
}

}  // namespace
