// Owner rental paging: one page checked into rows, a listing read page by page.
#define PW_VANTREL_NOTICES_INTERNAL
#include <cmath>
#include <set>

#include "core/text.hpp"
#include "pricewright/api.hpp"
#include "pricewright/vantrel_notices.hpp"
#include "pricewright/vantrel_notices/internal.hpp"

namespace vantrel_notices {

using core::json::Value;

namespace {

// Returned as +10^18 or -10^18 for any larger magnitude, so callers compare against a fixed cap
// instead of handling overflow.
constexpr std::int64_t kSaturated = 1'000'000'000'000'000'000;  // 10^18: far past every bound checked

[[noreturn]] void refuse(const char* code) { throw AlertError(code); }

// Digits (no sign) as an integer, saturated by length before any conversion.
std::int64_t saturated_digits(std::string_view digits, bool negative) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // A number of at most 18 digits is below 10^18, so the loop cannot overflow; longer inputs take
  // kSaturated. For example, "0000123" gives 123 and any 19-digit text gives 10^18.
  std::int64_t value = kSaturated;
  if (digits.size() <= 18) {
    value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The id text rule, reduced to what can ever match the id pattern: a text as
// it is, an integer's digits; every other value gives a text that never matches.
std::string id_text(const Value* value) {
  if (value == nullptr) return {};
  // Text is returned unchanged, so "007" or " 7" reach is_listing_id and fail there.
  if (value->is_string()) return value->as_string();
  if (value->is_integer()) return value->integer_digits();
  return {};
}

}  // namespace

bool is_listing_id(std::string_view text) noexcept {
  // Accepts 1 to 20 ASCII digits with no leading zero; "0" itself is refused, so every accepted id
  // is positive.
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  for (char c : text) {
    if (!core::text::is_ascii_digit(c)) return false;
  }
  return true;
}

namespace internal {

std::optional<std::int64_t> whole_number(const Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    // true counts as 1 and false as 0.
    case core::json::Kind::boolean:
      return value->as_bool() ? 1 : 0;
    case core::json::Kind::integer: {
      const std::string& digits = value->integer_digits();
      // integer_digits carries a leading '-' for negative values, and it is stripped before
      // saturating.
      const bool negative = !digits.empty() && digits.front() == '-';
      return saturated_digits(std::string_view(digits).substr(negative ? 1 : 0), negative);
    }
    case core::json::Kind::number: {
      const double d = value->as_double();
      if (!std::isfinite(d)) return std::nullopt;
      // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; magnitudes of 1e18 and
      // more saturate.
      const double cut = std::trunc(d);
      if (std::fabs(cut) >= 1e18) return cut < 0 ? -kSaturated : kSaturated;
      return static_cast<std::int64_t>(cut);
    }
    case core::json::Kind::decimal: {
      const core::Decimal& d = value->as_decimal();
      if (!d.is_finite()) return std::nullopt;
      // Any magnitude below 1 gives 0; an adjusted exponent of 18 or more means at least 10^18.
      if (d.is_zero() || d.adjusted() < 0) return 0;
      if (d.adjusted() >= 18) return d.is_signed() ? -kSaturated : kSaturated;
      return d.to_integral(core::Rounding::down).to_int64();
    }
    case core::json::Kind::string: {
      // Surrounding whitespace is stripped and one sign is allowed, so "+42" gives 42, while "4.0"
      // and "" give nullopt.
      const std::string text = core::text::strip(value->as_string());
      std::string_view rest(text);
      bool negative = false;
      if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
      }
      if (rest.empty()) return std::nullopt;
      for (char c : rest) {
        if (!core::text::is_ascii_digit(c)) return std::nullopt;
      }
      return saturated_digits(rest, negative);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace internal

// Checks one page against the request that fetched it and turns its entries into rows.
RentalPage rental_page(const Value& payload, std::int64_t start, std::int64_t limit) {
  if (!payload.is_object()) refuse("alert_rental_page_invalid");
  const Value* rentals = payload.find("rentals");
  if (rentals == nullptr || !rentals->is_array()) refuse("alert_rental_page_invalid");
  const auto total = internal::whole_number(payload.find("total"));
  const auto returned = internal::whole_number(payload.find("returned"));
  const auto page_start = internal::whole_number(payload.find("start"));
  const auto page_limit = internal::whole_number(payload.find("limit"));
  if (!total || !returned || !page_start || !page_limit) refuse("alert_rental_page_invalid");

  const auto& entries = rentals->as_array();
  const auto count = static_cast<std::int64_t>(entries.size());
  // The page must echo the requested start and limit, and returned must equal the entry count and
  // fit within limit. total must reach at least this page's end: start 100 with 20 returned needs
  // a total of 120 or more.
  if (*page_start != start || *page_limit != limit || *returned != count || *returned < 0 || *returned > limit ||
      *total < start + *returned || *total > MAX_TOTAL)
    refuse("alert_rental_page_incomplete");

  RentalPage page;
  page.total = *total;
  std::set<std::string> seen;
  for (const Value& entry : entries) {
    std::string id;
    std::string rig_id;
    Value ended;
    if (entry.is_object()) {
      id = id_text(entry.find("id"));
      const Value* rig = entry.find("rig");
      if (rig != nullptr && rig->is_object()) rig_id = id_text(rig->find("id"));
      if (const Value* e = entry.find("ended")) ended = *e;
    }
    // Every entry needs a valid rental id and rig id, and an id repeated within the page also
    // refuses. A non-object entry keeps empty ids and is refused here.
    if (!is_listing_id(id) || !is_listing_id(rig_id) || !seen.insert(id).second)
      refuse("alert_rental_identity_invalid");
    page.rows.push_back(OwnerRental{std::move(id), std::move(rig_id), std::move(ended)});
  }
  return page;
}

// Reads PAGE_SIZE pages from offset 0 until the rows gathered equal the total. It refuses when the
// total changes between pages or an id repeats across pages.
RentalScan fetch_owner_rentals(api::MrrApiClient& client, bool history, const std::function<void()>& before_read) {
  RentalScan scan;
  std::optional<std::int64_t> expected;
  std::set<std::string> ids;
  for (std::int64_t index = 0; index < MAX_PAGES; ++index) {
    const std::int64_t offset = index * PAGE_SIZE;
    // before_read runs before each page request.
    if (before_read) before_read();
    const api::ApiResponse answer =
        client.rentals(Value(history), Value(static_cast<long long>(offset)), Value(static_cast<long long>(PAGE_SIZE)));
    RentalPage page = rental_page(answer.payload, offset, PAGE_SIZE);
    if (expected && page.total != *expected) refuse("alert_rental_pages_changed");
    expected = page.total;
    const bool empty = page.rows.empty();
    for (OwnerRental& row : page.rows) {
      if (!ids.insert(row.id).second) refuse("alert_rental_pages_duplicate");
      scan.rows.push_back(std::move(row));
    }
    // The scan is complete only when the gathered count equals the total exactly.
    if (static_cast<std::int64_t>(scan.rows.size()) == page.total) {
      scan.complete = true;
      return scan;
    }
    // An empty page before the total is reached refuses, since no later page could add rows.
    if (empty) refuse("alert_rental_page_incomplete");
    // This scan is returned with complete still false.
    if (history) return scan;  // the history listing is read one page deep
  }
  // Reached only after MAX_PAGES pages without a complete scan.
  refuse("alert_rental_scan_bounded_incomplete");
}

}  // namespace vantrel_notices
