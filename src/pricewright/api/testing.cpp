/*
 * These test-only setters and readers reach the process-wide clock, budget and barrier state. Each
 * takes the same mutex the request path uses for that state, so a test can call them while other
 * threads run requests. Every change applies to all clients in the process at once.
 */
#include "pricewright/api/testing.hpp"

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

// ---- test seams ------------------------------------------------------------------------

namespace testing {

void set_clock(std::shared_ptr<const core::clock::Clock> clock) {
  std::lock_guard<std::mutex> g(clock_seam().mutex);
  clock_seam().clock = std::move(clock);
}

// Both are cleared under one lock, so no reader sees an empty history with a block left over.
void reset_local_budget() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  g_request_times.clear();
  g_blocked_until = 0.0;
}

std::size_t local_budget_entries() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  return g_request_times.size();
}

double local_blocked_until() {
  std::lock_guard<std::mutex> g(g_budget_lock);
  return g_blocked_until;
}

// Takes effect at the next barrier construction, which copies both values under this same mutex; a
// barrier already held keeps its named mutex.
void set_dispatch_barrier(fs::path folder, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> g(barrier_settings().mutex);
  barrier_settings().folder = std::move(folder);
  barrier_settings().wait = wait;
}

}  // namespace testing

}  // namespace api
