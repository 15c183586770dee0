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

namespace internal {

// ---- clock seam --------------------------------------------------------------

// Process-wide, like the budget it paces: the system clock unless a test
// sets another (testing::set_clock).
ClockSeam& clock_seam() {
  static ClockSeam seam;
  return seam;
}

std::shared_ptr<const core::clock::Clock> seam_clock() {
  std::lock_guard<std::mutex> g(clock_seam().mutex);
  return core::clock::or_system(clock_seam().clock);
}

double mono_now() { return seam_clock()->monotonic(); }

void mono_sleep(double seconds) {
  if (!(seconds > 0)) return;
  seam_clock()->sleep(seconds);
}

// ---- budget state --------------------------------------------------------------

std::mutex g_budget_lock;
std::deque<double> g_request_times;
double g_blocked_until = 0.0;

// ---- dispatch barrier state --------------------------------------------------------

std::mutex g_dispatch_lock;
thread_local bool t_holds_dispatch = false;

BarrierSettings& barrier_settings() {
  static BarrierSettings settings;
  return settings;
}

// ---- small text helpers ----------------------------------------------------------

// The first `limit` code points of a UTF-8 (or WTF-8) text.
std::string cut_code_points(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

core::json::ReadOptions answer_read_options() {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_text;
  options.allow_nonfinite = true;
  options.reject_duplicate_keys = false;
  options.allow_bom = false;
  return options;
}

// The text of a value, with absent and empty values as the empty text.
std::string text_or_empty(const Value& v) { return core::json::is_falsy(v) ? std::string() : core::json::text_form(v); }

// A header's integer: ASCII blanks around, an optional sign, ASCII digits.
std::optional<std::int64_t> header_integer(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!core::text::is_ascii_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// Seconds the server asks us to wait, between the 60 s floor and the 3600 s cap.
double retry_after_seconds(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("retry-after");
  const std::string text = it == headers.end() ? std::string("60") : it->second;
  double delay = kMinimumBlockSeconds;
  if (auto d = core::Decimal::try_parse(core::text::strip(text))) {
    if (d->is_nan()) {
      delay = kMinimumBlockSeconds;
    } else if (d->is_infinite()) {
      delay = d->is_signed() ? kMinimumBlockSeconds : static_cast<double>(core::http::kRetryAfterMaxSeconds);
    } else {
      delay = d->to_double();
    }
  } else if (auto s = core::http::parse_retry_after_or_date(text, static_cast<std::int64_t>(std::time(nullptr)))) {
    delay = static_cast<double>(*s);
  }
  return std::clamp(delay, kMinimumBlockSeconds, static_cast<double>(core::http::kRetryAfterMaxSeconds));
}

std::map<std::string, std::string> lowered_headers(const core::http::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[lower] = value;  // the last of repeated headers wins
  }
  return out;
}

}  // namespace internal

}  // namespace api
