/*
 * Converts raw reply bytes into checked values. json screens size and UTF-8 before the core reader
 * runs with exact-decimal, no-duplicate options, and maps its failures onto module codes. rows,
 * text and number then extract bounded pieces, and success judges the STATUS rows of a cgminer
 * reply. Nothing keeps state beyond the constant limits and the shared null value.
 */
#include "pricewright/local_miners/replies.hpp"

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace local_miners {

namespace {

constexpr std::size_t kMaxRows = 64;
constexpr std::size_t kMaxTextChars = 160;

// Stands in for an absent member; being neither string nor integer, it yields the empty text.
const core::json::Value kNull;

core::json::ReadOptions miner_read_options() {
  core::json::ReadOptions o;
  o.fractions = core::json::FractionMode::as_decimal;
  o.allow_nonfinite = false;
  o.reject_duplicate_keys = true;
  o.detect_encoding = false;
  o.allow_bom = false;
  o.max_bytes = MAX_BYTES;
  return o;
}

// Integers go through their digit text, so no width limit applies; booleans, null, arrays and
// objects give nullopt.
std::optional<core::Decimal> decimal_of(const core::json::Value& value) {
  switch (value.kind()) {
    case core::json::Kind::string:
      return core::Decimal::try_parse(value.as_string());
    case core::json::Kind::integer:
      return core::Decimal::from_integer_text(value.integer_digits());
    case core::json::Kind::decimal:
      return value.as_decimal();
    default:
      return std::nullopt;
  }
}

// A string "45" does not match; only an integer 45 or a finite decimal equal to 45 does.
bool equals_45(const core::json::Value* code) {
  if (code == nullptr) return false;
  if (code->is_integer()) return code->integer_digits() == "45";
  if (code->is_decimal()) return code->as_decimal().is_finite() && code->as_decimal() == core::Decimal::from_int(45);
  return false;
}

}  // namespace

core::json::Object json(std::string_view raw) {
  if (raw.empty() || raw.size() > MAX_BYTES) throw LocalMinerError("miner_response_size_invalid");
  // Strict UTF-8 first: the reader alone would let encoded surrogates through.
  if (!core::text::is_valid_utf8(raw)) throw LocalMinerError("miner_json_invalid");
  core::json::Value value;
  try {
    value = core::json::parse(raw, miner_read_options());
  } catch (const core::JsonError& e) {
    // A duplicate name keeps its own code; every other reader failure becomes miner_json_invalid.
    if (e.reason() == core::JsonError::Reason::duplicate_key) throw LocalMinerError("miner_duplicate_response_key");
    throw LocalMinerError("miner_json_invalid");
  }
  if (!value.is_object()) throw LocalMinerError("miner_response_invalid");
  return std::move(value.as_object());
}

const core::json::Array& rows(const core::json::Object& payload, std::string_view key) {
  const core::json::Value* section = payload.find(key);
  if (section == nullptr || !section->is_array()) throw LocalMinerError("miner_section_unavailable");
  const auto& list = section->as_array();
  if (list.empty() || list.size() > kMaxRows) throw LocalMinerError("miner_section_unavailable");
  for (const auto& row : list) {
    if (!row.is_object()) throw LocalMinerError("miner_section_unavailable");
  }
  return list;
}

std::string text(const core::json::Value& value) {
  std::string raw;
  if (value.is_string()) {
    raw = value.as_string();
  } else if (value.is_integer()) {
    raw = value.integer_digits();
  } else {
    return {};
  }
  // Stripping comes first, so surrounding white space neither counts toward the 160 characters nor
  // fails the control-character check.
  const auto cps = core::text::decode_utf8(core::text::strip(raw));
  if (!cps || cps->empty() || cps->size() > kMaxTextChars) return {};
  for (char32_t c : *cps) {
    if (c < 32 || c == 127) return {};
  }
  return core::text::encode_utf8(*cps);
}

std::string text(const core::json::Object& object, std::string_view key) {
  const core::json::Value* v = object.find(key);
  return text(v == nullptr ? kNull : *v);
}

std::optional<std::string> number(const core::json::Value& value, std::string_view maximum) {
  const auto n = decimal_of(value);
  if (!n || !n->is_finite()) return std::nullopt;
  const auto max = core::Decimal::parse(maximum);
  if (*n < core::Decimal() || *n > max) return std::nullopt;
  // With the default bound the range is 0 to 10^30; 0.5 passes, while 1E-31 fails the
  // fractional-digit limit.
  if (n->exponent() < -30 || n->digit_count() > 64) return std::nullopt;
  return n->to_fixed_string();
}

void success(const core::json::Object& payload) {
  // rows throws when STATUS is missing or empty, so no reply passes without at least one status
  // row.
  for (const auto& row_value : rows(payload, "STATUS")) {
    const auto& row = row_value.as_object();
    const core::json::Value* status = row.find("STATUS");
    if (status != nullptr && status->is_string()) {
      const auto& s = status->as_string();
      // A missing or non-string STATUS falls through to the refusal checks like any other letter.
      if (s == "I" || s == "S" || s == "W") continue;
    }
    const std::string message = core::text::casefold(text(row, "Msg"));
    // Denial is tested before the unsupported-command wording, so a row matching both reports
    // miner_host_or_command_not_permitted.
    if (equals_45(row.find("Code")) || message.find("access denied") != std::string::npos) {
      throw LocalMinerError("miner_host_or_command_not_permitted");
    }
    if (message.find("invalid command") != std::string::npos || message.find("unknown command") != std::string::npos) {
      throw LocalMinerError("miner_command_not_supported");
    }
    throw LocalMinerError("miner_command_unavailable_or_denied");
  }
}

core::json::Value first_truthy(const core::json::Object& object, std::initializer_list<std::string_view> keys) {
  const core::json::Value* last = nullptr;
  for (auto key : keys) {
    last = object.find(key);
    if (last != nullptr && !core::json::is_falsy(*last)) return *last;
  }
  // With keys a and b, where a holds 0 and b is absent, the result is null, not 0: the fallback is
  // the last key's lookup, not the last member present.
  return last == nullptr ? core::json::Value() : *last;
}

}  // namespace local_miners
