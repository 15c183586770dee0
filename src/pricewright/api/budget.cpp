/*
 * Keeps a process-wide sliding window of request timestamps and a blocked-until time, both under
 * g_budget_lock, and reads the server's rate-limit headers and error bodies. acquire_local_budget
 * admits requests against the window, prime_local_budget seeds it at start-up, and
 * respect_server_budget moves the blocked-until time forward from answer headers, which
 * acquire_local_budget then honours. Header lookups match exact lower-case names, so callers pass
 * lower-cased headers.
 */
#include "pricewright/api/budget.hpp"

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
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// ---- in-process budget ---------------------------------------------------------------

void acquire_local_budget() {
  for (;;) {
    const double now = mono_now();
    double wait = kMinimumBudgetWait;
    {
      std::lock_guard<std::mutex> g(g_budget_lock);
      // An entry exactly 60 s old is dropped, so a slot frees at its timestamp plus 60 s.
      while (!g_request_times.empty() && g_request_times.front() <= now - RATE_WINDOW_SECONDS) {
        g_request_times.pop_front();
      }
      // Admission needs both an expired server block and fewer than 80 timestamps still in the
      // window.
      if (now >= g_blocked_until && g_request_times.size() < static_cast<std::size_t>(LOCAL_REQUEST_LIMIT_PER_MINUTE)) {
        g_request_times.push_back(now);
        return;
      }
      wait = std::max(wait, g_blocked_until - now);
      if (!g_request_times.empty()) {
        // Wait until the oldest entry leaves the window plus a small margin: oldest at t=10, now
        // t=40 waits 30 s plus the margin. The loop then rechecks, since another thread may take
        // the slot first.
        wait = std::max(wait, g_request_times.front() + RATE_WINDOW_SECONDS - now + kMinimumBudgetWait);
      }
    }
    mono_sleep(wait);
  }
}

void prime_local_budget(std::int64_t recent_requests, bool recently_limited) {
  const double now = mono_now();
  std::lock_guard<std::mutex> g(g_budget_lock);
  // Capped at the local limit, and a negative count adds nothing. Entries already present count
  // toward the target. Every seeded entry is stamped now, so 95 recent requests seed 80 entries
  // and block admission for a full minute.
  const std::int64_t wanted = std::min<std::int64_t>(LOCAL_REQUEST_LIMIT_PER_MINUTE, recent_requests);
  while (static_cast<std::int64_t>(g_request_times.size()) < wanted) g_request_times.push_back(now);
  // max keeps a longer block already in place from being shortened.
  if (recently_limited) g_blocked_until = std::max(g_blocked_until, now + kMinimumBlockSeconds);
}

Object rate_limit_headers(const std::map<std::string, std::string>& headers) {
  // The spellings are tried in order, so an x-ratelimit-* header wins over the others.
  const auto first = [&](std::initializer_list<const char*> names) -> const std::string* {
    for (const char* n : names) {
      auto it = headers.find(n);
      if (it != headers.end()) return &it->second;
    }
    return nullptr;
  };
  const auto integer = [](const std::string* text) -> Value {
    if (text == nullptr) return Value();
    auto v = header_integer(*text);
    return v ? Value(*v) : Value();
  };
  const std::string* reset = first({"x-ratelimit-reset", "ratelimit-reset", "x-rate-limit-reset"});
  return Object{
      {"server_limit", integer(first({"x-ratelimit-limit", "ratelimit-limit", "x-rate-limit-limit"}))},
      {"server_remaining", integer(first({"x-ratelimit-remaining", "ratelimit-remaining", "x-rate-limit-remaining"}))},
      {"server_reset", reset ? Value(*reset) : Value()}};
}

void respect_server_budget(const std::map<std::string, std::string>& headers, bool limited) {
  const Object record = rate_limit_headers(headers);
  const Value& remaining = record.at("server_remaining");
  // Two or fewer remaining counts as nearly out; a missing or non-integer value never does.
  const bool nearly_out = remaining.is_integer() && *remaining.as_int64() <= 2;
  if (!limited && !nearly_out) return;
  const double delay = retry_after_seconds(headers);
  const double now = mono_now();
  std::lock_guard<std::mutex> g(g_budget_lock);
  // The block only ever moves later; the delay comes from retry_after_seconds on the same headers.
  g_blocked_until = std::max(g_blocked_until, now + delay);
}

std::optional<std::string> safe_error_message(std::string_view raw) {
  Value doc;
  try {
    doc = core::json::parse(raw, answer_read_options());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  // message is tried before error, and a non-string message lets error be tried; data comes only
  // after both.
  for (const char* name : {"message", "error"}) {
    const Value* v = doc.find(name);
    if (v != nullptr && v->is_string()) return cut_code_points(v->as_string(), kDetailLimit);
  }
  const Value* data = doc.find("data");
  if (data != nullptr && data->is_string()) return cut_code_points(data->as_string(), kDetailLimit);
  return std::nullopt;
}

}  // namespace api
