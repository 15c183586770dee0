/*
 * Turns marketplace answers into checked rows and exact amounts, formats decimals for display and
 * for the wire, and hashes values in a canonical JSON form. rows() unwraps list answers and checks
 * any declared total against the row count. amount() goes through text, so a decimal keeps its
 * written exponent. digest() hashes the text that canonical_text() builds with write_canonical, so
 * equal values with members in a different order hash alike.
 */
#include "pricewright/steward_core/payload.hpp"

#include <algorithm>
#include <cmath>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "pricewright/steward_core.hpp"

namespace steward_core {

namespace {

using core::json::Kind;
using core::json::Value;

bool list_of_maps(const Value& value) {
  if (!value.is_array()) return false;
  const auto& items = value.as_array();
  return std::all_of(items.begin(), items.end(), [](const Value& v) { return v.is_object(); });
}

// "total" as received: a text unchanged, an integer's digits, a decimal's text.
std::string total_text(const Value& total) {
  if (total.is_decimal()) return total.as_decimal().to_string();
  return core::json::text_form(total);
}

// Recursive writer: arrays keep their order, object members are sorted by key with std::string
// comparison, and no white space is added anywhere.
void write_canonical(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::integer:
      out += value.integer_digits();
      return;
    case Kind::number: {
      // Not-a-number and infinities are written, not refused, as the bare words.
      const double d = value.as_double();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        out += core::json::format_double(d);
      }
      return;
    }
    case Kind::decimal: {
      const core::Decimal& d = value.as_decimal();
      out += d.is_finite() && d.exponent() <= 0 ? d.to_fixed_string() : d.to_string();
      return;
    }
    case Kind::string:
      out += core::json::quote(value.as_string());
      return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_canonical(item, out);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      std::vector<const core::json::Object::Member*> members;
      for (const auto& member : value.as_object()) members.push_back(&member);
      // UTF-8 byte order is code-point order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        out += core::json::quote(member->first);
        out += ':';
        write_canonical(member->second, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

core::json::Array rows(const Value& value) {
  // An empty array also counts as a list of maps, so it yields no rows instead of throwing.
  if (list_of_maps(value)) return value.as_array();
  if (value.is_object()) {
    const core::json::Object& map = value.as_object();
    // A map with "id" is one row, even if it also has a "list" member.
    if (map.contains("id")) return core::json::Array{value};
    // "rentals" carries the owner-rentals answer's rows.
    for (const char* name : {"list", "records", "rentals"}) {
      const Value* member = map.find(name);
      if (member == nullptr || !list_of_maps(*member)) continue;
      const Value* total = map.find("total");
      // The total is compared as text with the row count. An integer 3 with 3 rows passes, while 3
      // rows against a total of 4 throws incomplete. An absent or null total skips the check.
      if (total != nullptr && !total->is_null() && total_text(*total) != std::to_string(member->as_array().size())) {
        throw StewardCoreError("provider_list_incomplete");
      }
      return member->as_array();
    }
  }
  throw StewardCoreError("provider_list_invalid");
}

core::Decimal amount(const Value& value, bool positive) {
  std::string text;
  if (value.is_decimal()) {
    text = value.as_decimal().to_string();
  } else {
    text = core::json::text_form(value);
  }
  // Surrounding spaces are stripped before parsing. Text that is not a finite decimal, such as
  // "abc" or an infinity, is refused.
  std::optional<core::Decimal> parsed = core::Decimal::try_parse(core::text::strip(text));
  if (!parsed || !parsed->is_finite()) throw StewardCoreError("provider_amount_invalid");
  const core::Decimal zero;
  // Example: "0" passes with positive false and is refused with positive true; "-0.1" is refused
  // either way.
  if (positive ? *parsed <= zero : *parsed < zero) throw StewardCoreError("provider_amount_invalid");
  return *parsed;
}

// normalize drops trailing zeros under SERVICE_CONTEXT, and the fixed notation avoids exponent
// forms. So 1.500 becomes "1.5" and 1E+2 becomes "100".
std::string plain(const core::Decimal& value) { return value.normalize(SERVICE_CONTEXT).to_fixed_string(); }

std::string wire(const core::Decimal& value, bool upward) {
  // Example: 1.5E-12 gives "0.000000000002" upward and "0.000000000001" downward. A value with 12
  // or fewer places is unchanged before plain().
  return plain(value.quantize_places(12, upward ? core::Rounding::ceiling : core::Rounding::floor, SERVICE_CONTEXT));
}

std::string canonical_text(const Value& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

// Values that differ only in member order hash alike, but exact decimals 1.5 and 1.50 do not,
// since their digits are written as received.
std::string digest(const Value& value) { return core::crypto::sha256_hex(canonical_text(value)); }

}  // namespace steward_core
