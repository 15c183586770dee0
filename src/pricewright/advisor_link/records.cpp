/*
 * Validates and normalises the records exchanged with the advisor. match checks texts against
 * fixed value patterns. normalize_context accepts a context object only when it has exactly the
 * context members and each one passes its check. normalize_policy merges a partial policy over
 * built-in defaults and then validates the result. digest_value and rig_identity hash canonical
 * JSON and a prefixed rig id. The only shared state is the defaults object, built on first use and
 * never changed. Failures throw TrustLinkError with a code for each record kind.
 */
#include "pricewright/advisor_link/records.hpp"

#define PW_ADVISOR_LINK_INTERNAL

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "pricewright/advisor_link/internal.hpp"

namespace advisor_link {

namespace json = core::json;
using namespace internal;

namespace {

// Shorter rig ids are smaller; equal lengths compare digit by digit.
bool rig_less(const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

// The at() lookups below run only after has_exactly has passed for the full context member list.
bool valid_context(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Object& c = value.as_object();
  if (!has_exactly(c, CONTEXT_FIELDS)) return false;

  if (!is_text(c.find("provider"), "miningrigrentals")) return false;
  if (!is_text(c.find("algorithm_source"), "authenticated_rig_mine")) return false;
  if (!match(Pattern::label, c.at("algorithm"))) return false;
  if (!match(Pattern::digest, c.at("catalog_revision"))) return false;
  if (!match(Pattern::label, c.at("region"))) return false;
  for (std::string_view unit_member : {"capacity_unit", "rate_unit"}) {
    const std::string* unit = text_of(c.at(unit_member));
    if (unit == nullptr || !contains(UNITS, *unit)) return false;
  }
  const std::string* currency = text_of(c.at("currency"));
  if (currency == nullptr || !contains(CURRENCIES, *currency)) return false;
  // price_unit must equal currency + "/" + rate_unit + "/day", for example "BTC/TH/day". as_string
  // is reached only after the loop above has shown rate_unit to be a text.
  if (!is_text(c.find("price_unit"), *currency + "/" + c.at("rate_unit").as_string() + "/day")) return false;
  const json::Value& period = c.at("period_seconds");
  // is_integer already excludes fractions. Comparing the digit text then pins the period to
  // exactly one day.
  if (!period.is_integer() || period.integer_digits() != "86400") return false;
  const json::Value& capacity = c.at("advertised_capacity");
  // The advertised capacity must be strictly positive, while current_price only has to be an
  // amount and may be "0".
  if (!match(Pattern::amount, capacity) || !(amount(capacity) > constant("0"))) return false;
  if (!match(Pattern::amount, c.at("current_price"))) return false;

  const json::Value& enabled = c.at("enabled_currencies");
  if (!enabled.is_array()) return false;
  const json::Array& currencies = enabled.as_array();
  // One to five entries, which is the size of CURRENCIES.
  if (currencies.empty() || currencies.size() > 5) return false;
  if (!std::all_of(currencies.begin(), currencies.end(), [](const json::Value& v) { return v.is_string(); })) {
    return false;
  }
  // The order must be strictly ascending, which also rejects duplicates. ["BTC","LTC"] passes,
  // while ["LTC","BTC"] and ["BTC","BTC"] fail.
  for (std::size_t i = 1; i < currencies.size(); ++i) {
    if (!(currencies[i - 1].as_string() < currencies[i].as_string())) return false;
  }
  if (!std::all_of(currencies.begin(), currencies.end(),
                   [](const json::Value& v) { return contains(CURRENCIES, v.as_string()); })) {
    return false;
  }
  // The context's own currency must be one of the enabled ones.
  if (std::none_of(currencies.begin(), currencies.end(),
                   [&](const json::Value& v) { return v.as_string() == *currency; })) {
    return false;
  }

  const json::Value& listings = c.at("own_listing_ids");
  if (!listings.is_array()) return false;
  const json::Array& ids = listings.as_array();
  // One to a thousand listing ids.
  if (ids.empty() || ids.size() > 1000) return false;
  if (!std::all_of(ids.begin(), ids.end(), [](const json::Value& v) { return match(Pattern::rig, v); })) {
    return false;
  }
  // rig_less is strict, so ids must rise numerically with no repeats. "9" before "10" passes
  // because the shorter id is smaller.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (!rig_less(ids[i - 1].as_string(), ids[i].as_string())) return false;
  }
  return true;
}

// These policy members must each be an amount text after merging.
constexpr auto kPolicyAmounts = std::to_array<std::string_view>({
    "protected_floor",
    "economic_floor",
    "opportunity_floor",
    "visibility_floor",
    "permitted_min",
    "permitted_max",
    "premium_fraction",
    "step_up",
    "step_down",
    "hysteresis_fraction",
});

// p is already merged with policy_defaults(), so optional members are present by the time these
// checks run.
bool valid_merged_policy(const json::Object& p) {
  if (!has_exactly(p, POLICY_FIELDS)) return false;
  if (!match(Pattern::label, p.at("revision"))) return false;
  for (std::string_view member : kPolicyAmounts) {
    if (!match(Pattern::amount, p.at(member))) return false;
  }
  for (std::string_view member : {"daily_lower", "daily_upper"}) {
    const json::Value& v = p.at(member);
    if (!v.is_null() && !match(Pattern::amount, v)) return false;
  }
  // The bounds are compared as decimal amounts, not as texts.
  if (amount(p.at("permitted_min")) > amount(p.at("permitted_max"))) return false;
  if (amount(p.at("premium_fraction")) > constant("0.5")) return false;
  const json::Value& cooldown = p.at("cooldown_seconds");
  // Accepts integers from 0 to 86400 inclusive, because is_int(cooldown, 86401) is true for 86401
  // and every larger integer.
  if (!is_int(cooldown, 0) || is_int(cooldown, 86401)) return false;
  // Any non-negative integer is accepted here, including one beyond 64 bits.
  if (!is_int(p.at("last_price_change_at"), 0)) return false;
  for (std::string_view member : {"delivery_ok", "booking_safe", "uncertain_write"}) {
    if (!p.at(member).is_bool()) return false;
  }
  return true;
}

}  // namespace

// ---- record layer --------------------------------------------------------------

bool match(Pattern pattern, std::string_view t) {
  switch (pattern) {
    case Pattern::amount:
      return match_amount(t);
    case Pattern::digest:
      return t.size() == 64 &&
             all_of(t, [](char c) { return core::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
    case Pattern::label:
      return !t.empty() && t.size() <= 80 && all_of(t, [](char c) {
        return core::text::is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '/' || c == '-';
      });
    case Pattern::rig:
      return match_rig(t);
    case Pattern::token:
      return t.size() >= 16 && t.size() <= 128 &&
             all_of(t, [](char c) { return core::text::is_ascii_alnum(c) || c == '_' || c == '-'; });
  }
  // Reached only for a Pattern value outside the listed cases.
  return false;
}

bool match(Pattern pattern, const json::Value& value) {
  return value.is_string() && match(pattern, std::string_view(value.as_string()));
}

const json::Object& policy_defaults() {
  // A function-local static, so it is built on the first call and shared by all later calls.
  static const json::Object defaults = [] {
    json::Object d;
    d.append_unchecked("economic_floor", json::Value("0"));
    d.append_unchecked("opportunity_floor", json::Value("0"));
    d.append_unchecked("visibility_floor", json::Value("0"));
    d.append_unchecked("daily_lower", json::Value(nullptr));
    d.append_unchecked("daily_upper", json::Value(nullptr));
    d.append_unchecked("hysteresis_fraction", json::Value("0"));
    return d;
  }();
  return defaults;
}

void fail() { throw TrustLinkError("premium_response_invalid"); }

bool is_int(const json::Value& value, std::int64_t minimum) {
  if (!value.is_integer()) return false;
  // as_int64 yields a value only when the integer fits in 64 bits; larger integers fall through to
  // the sign check.
  if (std::optional<std::int64_t> v = value.as_int64()) return *v >= minimum;
  // Beyond 64 bits: only the sign decides.
  return value.integer_digits()[0] != '-';
}

std::string digest_value(const json::Object& value) {
  // Hashing the canonical form makes the digest independent of member order.
  return core::crypto::sha256_hex(trust_link::canonical_json(value));
}

std::string rig_identity(std::string_view rig_id) {
  // The id is checked before hashing, so a malformed id never yields an identity.
  if (!match_rig(rig_id)) throw TrustLinkError("rig_id_invalid");
  std::string material(RIG_IDENTITY_PREFIX);
  material += rig_id;
  return core::crypto::sha256_hex(material);
}

json::Object normalize_context(const json::Value& value) {
  if (!valid_context(value)) throw TrustLinkError("premium_context_invalid");
  return value.as_object();
}

json::Object normalize_policy(const json::Value& value) {
  if (!value.is_object()) throw TrustLinkError("premium_policy_invalid");
  const json::Object& given = value.as_object();
  // Unknown member names are refused before any merging.
  for (const auto& [name, member] : given) {
    if (!contains(POLICY_FIELDS, name)) throw TrustLinkError("premium_policy_invalid");
  }
  json::Object merged = policy_defaults();
  // set keeps the defaults' positions for members they already have and appends the rest, so a
  // given member overrides its default.
  for (const auto& [name, member] : given) merged.set(name, member);
  // Required members missing from the input fail here, through has_exactly on the merged object.
  if (!valid_merged_policy(merged)) throw TrustLinkError("premium_policy_invalid");
  return merged;
}

}  // namespace advisor_link
