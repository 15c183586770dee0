#pragma once
// The in-process request budget shared by every base client, and the
// reading of the server's rate-limit and error answers.
// Threads and locks: process-wide state under one mutex, held only to read
// or change it, never while waiting; acquire_local_budget sleeps (on the
// module's clock) outside the lock. Lifetimes: the state lives as long as the
// process. Throws: nothing beyond std::bad_alloc.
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
#include "pricewright/api/answers.hpp"
#include "pricewright/secrets.hpp"

namespace api {

// ---- in-process request budget (shared by every base client) -----------------

// Blocks until the budget admits one request and records it.
void acquire_local_budget();
// Seeds a freshly started process with the last minute's usage.
void prime_local_budget(std::int64_t recent_requests, bool recently_limited = false);
// Rate-limit record of lower-cased answer headers.
core::json::Object rate_limit_headers(const std::map<std::string, std::string>& headers);
// Blocks the budget when the server throttled (limited) or nearly ran out.
void respect_server_budget(const std::map<std::string, std::string>& headers, bool limited = false);
// Message text of an error body: "message" or "error" text, else a "data"
// text, cut to 500 code points; nullopt otherwise.
[[nodiscard]] std::optional<std::string> safe_error_message(std::string_view raw);

}  // namespace api
