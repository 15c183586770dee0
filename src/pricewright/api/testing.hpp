#pragma once
// Test seams of the marketplace client, process-wide. Never called by the
// program.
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

// Test seams, process-wide. Not for production code.
namespace testing {
// The clock (monotonic reading and sleep) of the budget and spacing; nullptr
// restores the system clock.
void set_clock(std::shared_ptr<const core::clock::Clock> clock);
// Empties the in-process budget and lifts any block.
void reset_local_budget();
std::size_t local_budget_entries();
double local_blocked_until();
// Where the named mutexes live and how long the barrier waits for one.
void set_dispatch_barrier(std::filesystem::path folder, std::chrono::milliseconds wait = DISPATCH_WAIT);
}  // namespace testing

}  // namespace api
