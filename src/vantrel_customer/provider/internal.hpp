/*
 * Collects the provider module's refusals as [[noreturn]] helpers: each fixed code and sentence
 * goes through api_fail into an api::ApiError, while item_invalid throws core::ValueError instead,
 * so a handler for one kind does not catch the other. The #error guard stops compilation unless
 * PW_PROVIDER_INTERNAL is defined before inclusion. is_digits is a plain ASCII digit test.
 */
#pragma once
// Shared by the provider module's own files only: the refusal codes and
// sentences of the gateway and its ledger.
#ifndef PW_PROVIDER_INTERNAL
#error "vantrel_customer/provider/internal.hpp belongs to the provider module's own files"
#endif
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "pricewright/api.hpp"
#include "vantrel_customer/provider/budget.hpp"

namespace provider::internal {

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// ---- codes and sentences -------------------------------------------------------

[[noreturn]] inline void api_fail(const char* code, const char* message, std::optional<int> status = std::nullopt) {
  // The status stays empty unless passed; in this header only the budget refusal supplies one.
  throw api::ApiError(code, message, status);
}

[[noreturn]] inline void throttled_by_budget() {
  api_fail("provider_throttled", "Provider budget is temporarily exhausted", BUDGET_REFUSAL_STATUS);
}
[[noreturn]] inline void clock_rollback() {
  api_fail("clock_rollback", "Provider dispatch paused after clock rollback");
}
[[noreturn]] inline void clock_invalid() { api_fail("clock_invalid", "Provider clock could not be verified"); }
[[noreturn]] inline void nonce_invalid() {
  api_fail("nonce_migration_invalid", "Previous provider nonce could not be verified");
}
[[noreturn]] inline void migration_unavailable() {
  api_fail("nonce_migration_unavailable", "Previous provider nonce ledger is unavailable");
}
[[noreturn]] inline void ledger_unavailable() {
  api_fail("nonce_ledger_unavailable", "Provider nonce ledger is unavailable");
}

[[noreturn]] inline void endpoint_forbidden() {
  api_fail("customer_endpoint_forbidden", "Unsupported customer provider operation");
}
[[noreturn]] inline void response_unavailable() { api_fail("provider_unavailable", "Provider response unavailable"); }
[[noreturn]] inline void body_limit() { api_fail("provider_body_limit", "Provider response is too large"); }

[[noreturn]] inline void item_invalid() { throw core::ValueError("provider_item_invalid"); }

// Empty text is false, and only '0' to '9' pass, so "007" is true while "-1", " 7" and non-ASCII
// digits are false; length is not limited, so true does not mean the value fits an integer.
inline bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace provider::internal
