#pragma once
// Pure helpers that turn marketplace answers into trusted values and the
// service's exact decimals back into texts: rows of a list answer, exact
// amounts, plain and 12-decimal wire texts, canonical digests.
// Threads: pure functions, any thread, no lock, no state.
// Throws: StewardCoreError "provider_list_invalid", "provider_list_incomplete",
// "provider_amount_invalid"; core::DecimalInvalidOperation (no code) from
// wire() for a value of 10^16 or more.
#include <string>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace steward_core {

// The decimal context of every service computation: 28 digits, half to even.
inline constexpr core::DecimalContext SERVICE_CONTEXT = core::CONTEXT28;

// The row maps of a list answer: a list of maps as it is; a map with "id" as
// one row; else the first of its members "list", "records", "rentals" that
// is a list of maps, checked against a non-null "total".
core::json::Array rows(const core::json::Value& value);

// One marketplace value as an exact decimal, exponent kept as written. Zero
// passes only without `positive`; nothing below zero passes.
core::Decimal amount(const core::json::Value& value, bool positive = false);

// Fixed-point text without trailing zeros (at most 28 significant digits).
std::string plain(const core::Decimal& value);

// plain() of the value quantised to 12 decimals, toward +inf (upward) or -inf.
std::string wire(const core::Decimal& value, bool upward = true);

// Lower-case SHA-256 hex of the value's canonical JSON text: keys sorted by
// code point, no white space, ASCII escapes. Exact decimals are written as
// received: fixed-point when their exponent is 0 or below (the digits as
// sent, trailing zeros kept), else in scientific form ("1.5E+3");
// floating-point not-a-number and infinities as NaN, Infinity, -Infinity.
std::string digest(const core::json::Value& value);
// The canonical text digest() hashes.
std::string canonical_text(const core::json::Value& value);

}  // namespace steward_core
