#pragma once
// Strict readers of miner replies: reply bytes into a JSON object (exact
// decimals, duplicate names, NaN and a byte-order mark refused), one reply
// section, a short printable text, a bounded non-negative number and the
// STATUS check of a cgminer reply. Miner texts stay data: nothing here
// interprets them beyond these rules.
// Threads: pure functions.
// Throws: LocalMinerError "miner_response_size_invalid",
// "miner_duplicate_response_key", "miner_json_invalid",
// "miner_response_invalid" (json); "miner_section_unavailable" (rows);
// "miner_host_or_command_not_permitted", "miner_command_not_supported",
// "miner_command_unavailable_or_denied" (success). text and number never fail.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/local_miners/basics.hpp"

namespace local_miners {

// Non-empty, at most MAX_BYTES, strict UTF-8, exactly one JSON object.
core::json::Object json(std::string_view raw);

// The member `key` of payload: an array of 1 to 64 objects (not a copy).
const core::json::Array& rows(const core::json::Object& payload, std::string_view key);

// A string or an integer, white space stripped, 1 to 160 characters, none
// below 32 or equal to 127; otherwise the empty text. A string that is not
// well-formed UTF-8 (a lone surrogate escape) gives the empty text too.
std::string text(const core::json::Value& value);
// The same for a member of an object (absent reads as null).
std::string text(const core::json::Object& object, std::string_view key);

// A string, integer or decimal as a finite decimal 0 <= n <= maximum with at
// most 30 fractional digits and 64 coefficient digits, in plain fixed-point
// notation keeping its own digits (12.50, 1E+3 -> 1000); else nullopt.
[[nodiscard]] std::optional<std::string> number(const core::json::Value& value, std::string_view maximum = "1e30");

// Checks every row of the STATUS section; the first whose STATUS is not "I",
// "S" or "W" refuses.
void success(const core::json::Object& payload);

// The first present member, in the order given, that is not
// falsy (null, false, 0, "", [], {}), else the last member's value (null when
// absent).
core::json::Value first_truthy(const core::json::Object& object, std::initializer_list<std::string_view> keys);

}  // namespace local_miners
