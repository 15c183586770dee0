#pragma once
// The marketplace's answers and failures: the API origin and limits,
// ApiError, the answer record, how a request is sent (request_policy) and how
// an answer is read (read_answer).
// Threads: values, constants and pure functions only. Throws: nothing here;
// ApiError is what the rest of the module throws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/secrets.hpp"

namespace api {

// The marketplace API origin followed by /api/v2: the build setting
// trust_settings::PROVIDER_BASE_URL, read from there.
extern const std::string_view& API_BASE;
inline constexpr int OFFICIAL_REQUEST_LIMIT_PER_MINUTE = 100;  // the marketplace's own limit
inline constexpr int LOCAL_REQUEST_LIMIT_PER_MINUTE = 80;      // what this process admits
inline constexpr double RATE_WINDOW_SECONDS = 60.0;
inline constexpr std::chrono::milliseconds DISPATCH_WAIT{120000};
inline constexpr const char* DISPATCH_MUTEX_PREFIX = "Global\\OrbiskVantrelMRR.";

// Every marketplace failure. code() is a short snake_case text, what() an
// English sentence, status() the HTTP status of the answer that caused it.
class ApiError : public core::CodedError {
 public:
  ApiError(std::string code, const std::string& message, std::optional<int> status = std::nullopt)
      : core::CodedError(std::move(code), message), status_(status) {}
  ~ApiError() override;
  std::optional<int> status() const noexcept { return status_; }

 private:
  std::optional<int> status_;
};

// One successful answer.
struct ApiResponse {
  std::string endpoint;  // as requested, relative to the base URL
  std::string method;    // upper case
  int status = 0;
  double elapsed_ms = 0.0;
  core::json::Value payload;  // the answer's "data" member; null when missing
  std::string raw_body;       // empty where a request path keeps none
  // "server_limit", "server_remaining", "server_reset" (null when absent);
  // empty where a request path keeps none.
  core::json::Object rate_limit;
  bool operator==(const ApiResponse&) const = default;
};

// How one request is sent: never through a proxy nor to a redirect target
// (the signed headers go to the marketplace only); connect and idle deadlines
// of `timeout_seconds`, kept between 1 ms and a day, and the whole exchange
// within three times that, so a trickling peer cannot hold the dispatch
// barrier; the body read one byte past its 32 MiB limit so an oversized answer
// is refused with its status and headers; an error body read up to 1 MiB.
// Only `ca_file` (when not empty) is trusted.
core::http::Policy request_policy(double timeout_seconds, const std::string& ca_file);

// What one answer of `status` with `body` says. outcome is "success", with
// the answer's "data" member as payload (null when missing), or the failure's
// code with its message: "http_error" (status outside 2xx; the answer's own
// safe message or "MRR returned HTTP <status>"), "response_too_large",
// "invalid_json", "invalid_schema" (not an object) or "api_rejected"
// (success not true; the answer's message or data text, cut to 500 code
// points).
struct AnswerReading {
  std::string outcome;
  std::string message;
  core::json::Value payload;
  bool ok() const noexcept { return outcome == "success"; }
};
AnswerReading read_answer(int status, const std::string& body);

}  // namespace api
