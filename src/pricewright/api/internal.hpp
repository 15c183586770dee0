#pragma once
// Shared by the api module's own files only: limits, the process-wide clock,
// budget and barrier state, and small text helpers.
#ifndef PW_API_INTERNAL
#error "pricewright/api/internal.hpp belongs to the api module's own files"
#endif
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/api/answers.hpp"

namespace api::internal {

inline constexpr double kSpacingSeconds = 0.15;
inline constexpr std::size_t kBodyLimit = 33554432;          // 32 MiB
inline constexpr std::size_t kBodyReadCap = kBodyLimit + 1;  // one byte past the limit shows an overflow
inline constexpr std::size_t kErrorBodyLimit = 1048576;
inline constexpr std::size_t kDetailLimit = 500;
inline constexpr double kMinimumBlockSeconds = 60.0;
inline constexpr double kMinimumBudgetWait = 0.05;
inline constexpr const char* kUserAgent = "Orbisk-Tariff-Pilot/0.1";
inline constexpr double kMaximumTimeoutSeconds = 86400.0;

// ---- clock seam (process-wide, like the budget it paces) ----

struct ClockSeam {
  std::mutex mutex;
  std::shared_ptr<const core::clock::Clock> clock;
};
ClockSeam& clock_seam();
// The seam's clock, or the system clock when none is set.
std::shared_ptr<const core::clock::Clock> seam_clock();
double mono_now();
void mono_sleep(double seconds);

// ---- budget state ----

extern std::mutex g_budget_lock;
extern std::deque<double> g_request_times;
extern double g_blocked_until;

// ---- dispatch barrier state ----

extern std::mutex g_dispatch_lock;
extern thread_local bool t_holds_dispatch;

struct BarrierSettings {
  std::mutex mutex;
  std::filesystem::path folder;
  std::chrono::milliseconds wait = DISPATCH_WAIT;
};
BarrierSettings& barrier_settings();

// How the marketplace's JSON is read, answers and error bodies alike: prices
// kept as their text, and as lenient as the marketplace's own encoder needs.
core::json::ReadOptions answer_read_options();

// ---- small text helpers ----

// The first `limit` code points of a UTF-8 (or WTF-8) text.
std::string cut_code_points(const std::string& s, std::size_t limit);
// The text of a value, with absent and empty values as the empty text.
std::string text_or_empty(const core::json::Value& v);
// A header's integer: ASCII blanks around, an optional sign, ASCII digits.
std::optional<std::int64_t> header_integer(std::string_view s);
// Seconds the server asks us to wait, between the 60 s floor and the 3600 s cap.
double retry_after_seconds(const std::map<std::string, std::string>& headers);
std::map<std::string, std::string> lowered_headers(const core::http::Headers& headers);

}  // namespace api::internal
