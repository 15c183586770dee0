/*
 * Builds the transport policy for one request and sorts one answer into an outcome record, with no
 * shared state. request_policy is applied before sending. read_answer runs on the returned status
 * and body, checking status, then size, JSON shape, then the success flag, so the first check that
 * fails names the outcome.
 */
#include "pricewright/api/answers.hpp"

#define PW_API_INTERNAL

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api/budget.hpp"
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// A reference, so it is bound before any code runs.
const std::string_view& API_BASE = trust_settings::PROVIDER_BASE_URL;

ApiError::~ApiError() = default;

core::http::Policy request_policy(double timeout_seconds, const std::string& ca_file) {
  core::http::Policy policy;
  policy.proxy = core::http::ProxyMode::ignore;
  policy.redirects = core::http::RedirectMode::refuse;
  // Kept between 1 ms and a day, so an infinite or absurd setting still
  // yields a real deadline (and no overflow below).
  double seconds = timeout_seconds;
  // The negated test also turns NaN into 1 ms, since NaN fails every comparison.
  if (!(seconds >= 0.001)) seconds = 0.001;
  if (seconds > kMaximumTimeoutSeconds) seconds = kMaximumTimeoutSeconds;
  // Example: 2.5 seconds rounds to 2500 ms for connect and idle, and the whole exchange gets 7500
  // ms.
  const auto step = std::chrono::milliseconds(std::llround(seconds * 1000.0));
  policy.connect_timeout = step;
  policy.idle_timeout = step;
  policy.total_timeout = step * 3;
  policy.max_body = kBodyReadCap;
  policy.long_body = core::http::LongBodyMode::cut;
  policy.error_body = core::http::ErrorBodyMode::read;
  policy.max_error_body = kErrorBodyLimit;
  policy.ca_file = ca_file;
  return policy;
}

AnswerReading read_answer(int status, const std::string& body) {
  // Status is judged before size, so an oversized error body still yields http_error with its
  // status.
  if (status < 200 || status > 299) {
    auto message = safe_error_message(body);
    if (!message || message->empty()) message = "MRR returned HTTP " + std::to_string(status);
    return {"http_error", *message, {}};
  }
  if (body.size() > kBodyLimit) return {"response_too_large", "MRR response exceeded 32 MiB", {}};
  Value doc;
  try {
    doc = core::json::parse(body, answer_read_options());
  } catch (const core::ValueError&) {
    return {"invalid_json", "MRR returned invalid JSON", {}};
  }
  if (!doc.is_object()) return {"invalid_schema", "MRR returned an unexpected response", {}};
  const Value* success = doc.find("success");
  // A missing success member, a non-boolean one (even 1 or "true") and false all count as
  // rejection.
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    std::string detail = "MRR rejected the request";
    // Only the first present, non-falsy member counts; if it is not a string the generic detail
    // stays and data is not tried.
    for (const char* name : {"message", "data"}) {
      const Value* v = doc.find(name);
      if (v == nullptr || core::json::is_falsy(*v)) continue;
      if (v->is_string()) detail = v->as_string();
      break;
    }
    return {"api_rejected", cut_code_points(detail, kDetailLimit), {}};
  }
  const Value* data = doc.find("data");
  // A missing data member gives a null payload, not a failure.
  return {"success", "", data ? *data : Value()};
}

}  // namespace api
