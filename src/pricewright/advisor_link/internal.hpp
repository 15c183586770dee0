#pragma once
// Shared by the advisor_link module's own files only: the small text and
// member checks the records, the price item and the client apply.
#ifndef PW_ADVISOR_LINK_INTERNAL
#error "pricewright/advisor_link/internal.hpp belongs to the advisor_link module's own files"
#endif
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace advisor_link::internal {

namespace json = core::json;

inline bool all_of(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

inline bool match_amount(std::string_view t) {
  const std::size_t point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  if (whole.empty() || whole.size() > 18 || !all_of(whole, core::text::is_ascii_digit)) return false;
  if (whole.size() > 1 && whole[0] == '0') return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = t.substr(point + 1);
  return !fraction.empty() && fraction.size() <= 12 && all_of(fraction, core::text::is_ascii_digit) &&
         fraction.back() != '0';
}

inline bool match_rig(std::string_view t) {
  return !t.empty() && t.size() <= 20 && all_of(t, core::text::is_ascii_digit) && t[0] != '0';
}

inline bool contains(const auto& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// Member names of `object` equal `names` as sets.
template <std::size_t N>
bool has_exactly(const json::Object& object, const std::array<std::string_view, N>& names) {
  if (object.size() != N) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return object.contains(n); });
}

inline bool is_text(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string() == expected;
}

inline const std::string* text_of(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

// The exact decimal value of an amount text that already matched the amount
// pattern (so parsing cannot fail and the value is never huge).
inline core::Decimal amount(const json::Value& v) { return core::Decimal::parse(v.as_string()); }
inline core::Decimal constant(std::string_view text) { return core::Decimal::parse(text); }

}  // namespace advisor_link::internal
