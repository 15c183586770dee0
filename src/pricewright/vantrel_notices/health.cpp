// Paired-miner health incidents per listing, and the bounded reading of
// miner measures.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#define PW_VANTREL_NOTICES_INTERNAL
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "pricewright/vantrel_notices.hpp"
#include "pricewright/vantrel_notices/health.hpp"
#include "pricewright/vantrel_notices/internal.hpp"

namespace vantrel_notices {

using core::Decimal;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::Connection;
using core::sqlite::Statement;

namespace {

// A measure whose first significant digit sits at 10^100 or above becomes ±10^100.
constexpr std::int64_t kMaxAdjusted = 100;                    // |measure| >= 10^100 saturates
constexpr std::size_t kMaxSignificant = 60;                   // digits kept of a longer measure
// Exponent digits stop accumulating once this is reached, so a very long exponent cannot overflow
// int64. Clamping it here still lands past the ±100 bounds.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;  // 10^15, past every bound above

constexpr std::string_view kUnreachable = "miner_unreachable_or_timeout";
constexpr std::string_view kCheckPrefix = "Reported miner rate is ";
constexpr std::string_view kBelowMark = "below advertised";

[[noreturn]] void not_a_number() { throw core::DecimalInvalidOperation("measure is not a number"); }

// A plain decimal text ([sign] digits [. digits] [e [sign] digits]) as a
// bounded decimal, classified by exponent and length before any conversion.
Decimal measure_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // Accepts "5", ".5", "5." and "+1e3". There is no white-space trimming, so " 5" fails at the
  // end-of-text check.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t int_begin = i;
  while (i < text.size() && core::text::is_ascii_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < text.size() && core::text::is_ascii_digit(text[i])) ++i;
    frac_digits = text.substr(frac_begin, i - frac_begin);
  }
  // A text with no mantissa digits is refused: "", ".", "-", "e5".
  if (int_digits.empty() && frac_digits.empty()) not_a_number();
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < text.size() && core::text::is_ascii_digit(text[i])) {
      // Once the cap is reached the remaining digits are consumed but ignored:
      // "1e99999999999999999999" gives an exponent of 10^15.
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_begin) not_a_number();
    exponent = std::min(exponent, kExponentCap);
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) not_a_number();

  std::string significant;
  significant.reserve(std::min<std::size_t>(int_digits.size() + frac_digits.size(), kMaxSignificant + 1));
  // Leading zeros are counted across both parts, so "0.00123" skips three.
  std::size_t skipped = 0;  // leading zeros over both parts
  bool started = false;
  std::size_t total_significant = 0;
  for (std::string_view part : {int_digits, frac_digits}) {
    for (char c : part) {
      if (!started && c == '0') {
        ++skipped;
        continue;
      }
      started = true;
      ++total_significant;
      if (significant.size() < kMaxSignificant) significant.push_back(c);
    }
  }
  // Every digit is zero: plain zero, dropping sign and exponent ("-0.00e5" → 0).
  if (!started) return Decimal();  // zero
  // Adjusted exponent: position of the first significant digit.
  const auto int_count = static_cast<std::int64_t>(int_digits.size());
  // "0.00123" gives 0 + 1 − 1 − 3 = −3 (1.23e-3); "123e2" gives 2 + 3 − 1 − 0 = 4 (12300).
  const std::int64_t adjusted = exponent + int_count - 1 - static_cast<std::int64_t>(skipped);
  // The sign is kept: "-5e100" → −1E+100.
  if (adjusted >= kMaxAdjusted) return Decimal::from_parts(negative, "1", kMaxAdjusted);
  // Below 10^-100 the value is plain zero, whatever its sign.
  if (adjusted < -kMaxAdjusted) return Decimal();
  if (total_significant <= kMaxSignificant) {
    // Exact: keep the representation as written (its exponent is small here).
    const std::string digits = std::string(int_digits) + std::string(frac_digits);
    std::string_view trimmed(digits);
    while (trimmed.size() > 1 && trimmed.front() == '0') trimmed.remove_prefix(1);
    // "1.50" gives digits "150" and exponent −2, staying 1.50; "007.0" trims to "70" at exponent
    // −1, giving 7.0.
    return Decimal::from_parts(negative, trimmed, exponent - static_cast<std::int64_t>(frac_digits.size()));
  }
  // A longer measure keeps its first 60 significant digits, truncated rather than rounded. For a
  // 61-digit integer the adjusted exponent is 60, so the exponent is 60 − 60 + 1 = 1 and the last
  // digit is dropped.
  return Decimal::from_parts(negative, significant, adjusted - static_cast<std::int64_t>(kMaxSignificant) + 1);
}

// Counter sums, differences and the product by 100 are exact: the context is
// widened to every digit the result can have, so nothing rounds. Measures are
// bounded (see measure_text), so these stay a few hundred digits at most.
core::DecimalContext exact_context(std::int64_t digits) {
  core::DecimalContext ctx = core::CONTEXT28;
  // A copy of CONTEXT28 whose precision is at least 1.
  ctx.precision = static_cast<int>(std::max<std::int64_t>(digits, 1));
  return ctx;
}

// The span from the highest adjusted exponent down to the lowest exponent, plus 2 for the units
// digit and a carry. For 9.9 + 0.1 that is 0 − (−1) + 2 = 3 digits, enough for 10.0.
Decimal exact_add(const Decimal& a, const Decimal& b) {
  const std::int64_t top = std::max(a.adjusted(), b.adjusted());
  const std::int64_t bottom = std::min(a.exponent(), b.exponent());
  return a.add(b, exact_context(top - bottom + 2));
}

Decimal exact_sub(const Decimal& a, const Decimal& b) { return exact_add(a, b.negate()); }

// A product never has more digits than its factors together.
Decimal exact_mul(const Decimal& a, const Decimal& b) {
  return a.mul(b, exact_context(static_cast<std::int64_t>(a.digit_count() + b.digit_count())));
}

// Only the JSON boolean true; the text "true" or the number 1 count as false.
bool exactly_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// A missing or non-object "metrics" gives a shared empty object, so every lookup in it finds
// nothing.
const Object& metrics_of(const Object& row) {
  static const Object empty;
  const Value* m = row.find("metrics");
  return m != nullptr && m->is_object() ? m->as_object() : empty;
}

// An integer reading (observed_at) saturated to +-10^18 like a page member;
// DecimalInvalidOperation when it is not a number.
std::int64_t whole_seconds(const Value& value) {
  const auto seconds = internal::whole_number(&value);
  if (!seconds) not_a_number();
  return *seconds;
}

// rows points into the devices array given to health, so a Listing is valid only while that array
// lives.
struct Listing {
  std::string rig_id;
  DeviceRows rows;
};

}  // namespace

// Every accepted kind goes through measure_text, so all share the same bounds. Booleans, null,
// arrays and objects, and non-finite numbers, are not numbers.
Decimal measure(const Value& value) {
  switch (value.kind()) {
    case core::json::Kind::string:
      return measure_text(value.as_string());
    case core::json::Kind::integer:
      return measure_text(value.integer_digits());
    case core::json::Kind::decimal:
      if (!value.as_decimal().is_finite()) not_a_number();
      return measure_text(value.as_decimal().to_string());
    case core::json::Kind::number:
      if (!std::isfinite(value.as_double())) not_a_number();
      return measure_text(Decimal::from_double(value.as_double()).to_string());
    default:
      not_a_number();
  }
}

ListingHealth listing_health(const DeviceRows& rows) {
  ListingHealth health;
  // Across the rows, current and all_fresh can only be cleared and offline can only be set: one
  // unreachable miner marks the listing offline, and one stale miner clears all_fresh.
  for (const Object* row : rows) {
    health.current = health.current && exactly_true(row->find("mapped_listing_current"));
    const Value* status = row->find("status");
    health.offline =
        health.offline || (status != nullptr && status->is_string() && status->as_string() == kUnreachable);
    health.all_fresh = health.all_fresh && exactly_true(row->find("fresh"));
  }
  return health;
}

std::optional<bool> offline_observation(const ListingHealth& health) {
  // No verdict for a listing that is not current, nor for one that is reachable but not all fresh.
  // Otherwise the listing is offline (raise) or recovered.
  if (!health.current || !(health.offline || health.all_fresh)) return std::nullopt;
  return health.offline;
}

std::optional<Decimal> hottest_temperature(const DeviceRows& rows) {
  std::optional<Decimal> hottest;
  bool every_temperature = true;
  for (const Object* row : rows) {
    const Value* t = metrics_of(*row).find("temperature_c");
    if (t == nullptr) {
      every_temperature = false;
      // Keeping on reading means a non-numeric temperature on any miner still throws, even after a
      // miner without one.
      continue;  // the others are still read, so a bad one still ends the pass
    }
    const Decimal value = measure(*t);
    if (!hottest || value > *hottest) hottest = value;
  }
  // A verdict needs every miner's temperature; an empty listing also yields none.
  if (!every_temperature) return std::nullopt;
  return hottest;
}

bool counted_share_delta(std::int64_t elapsed_seconds, const Decimal& accepted_delta, const Decimal& rejected_delta) {
  const Decimal zero;
  // Deltas count only 5..180 s apart, with both counters non-decreasing; a counter reset shows as
  // a negative delta and is not counted.
  return elapsed_seconds >= 5 && elapsed_seconds <= 180 && accepted_delta >= zero && rejected_delta >= zero;
}

std::optional<bool> rejects_observation(const Decimal& accepted, const Decimal& rejected,
                                        const Decimal& reject_percent) {
  const Decimal shares = exact_add(accepted, rejected);
  // Fewer than 10 shares gives no verdict. 90 accepted and 10 rejected gives 10%, which meets the
  // default of 10 and raises.
  if (shares < Decimal::from_int(10)) return std::nullopt;
  // The one rounding: the division, to 28 significant digits.
  const Decimal percent = exact_mul(rejected, Decimal::from_int(100)).div(shares, core::CONTEXT28);
  return percent >= reject_percent;
}

std::optional<bool> rate_mismatch_observation(const Object& aggregates, std::string_view rig_id) {
  const Value* aggregate = aggregates.find(rig_id);
  const Value* check =
      aggregate != nullptr && aggregate->is_object() ? aggregate->find("rental_delivery_check") : nullptr;
  // No verdict unless the listing's aggregate has a rental_delivery_check text starting with the
  // fixed prefix; the verdict is whether it mentions "below advertised".
  if (check == nullptr || !check->is_string() || !check->as_string().starts_with(kCheckPrefix)) return std::nullopt;
  return check->as_string().find(kBelowMark) != std::string::npos;
}

namespace {

// Groups rows by rig_id in order of first appearance. It runs before any observation, so a row
// without a text rig_id stops the pass before anything is written.
std::vector<Listing> listings_of(const Array& devices) {
  std::vector<Listing> listings;
  std::map<std::string, std::size_t> index;
  for (const Value& device : devices) {
    const Object& row = device.as_object();
    const std::string& rig_id = row.at("rig_id").as_string();
    auto [at, fresh] = index.emplace(rig_id, listings.size());
    if (fresh) listings.push_back(Listing{rig_id, {}});
    listings[at->second].rows.push_back(&row);
  }
  return listings;
}

struct ShareDeltas {
  Decimal accepted;
  Decimal rejected;
  bool complete = true;  // every miner has counters and a counted delta
};

// Sums each miner's counter deltas against its stored previous reading and
// stores the new reading, in one transaction.
ShareDeltas share_deltas(const AlertObservations& self, const std::string& rig, const DeviceRows& rows) {
  ShareDeltas sums;
  sums.complete = self.queue.transaction([&](Connection& c) {
    // Called only for the queue's clock check inside this transaction; the returned time is not
    // used.
    self.queue.now(c, self.scope);  // only the clock check
    bool complete = true;
    for (const Object* row : rows) {
      const Object& metrics = metrics_of(*row);
      const Value* accepted_value = metrics.find("accepted_shares");
      const Value* rejected_value = metrics.find("rejected_shares");
      if (accepted_value == nullptr || rejected_value == nullptr) {
        complete = false;
        // A miner lacking either counter stores no reading, so it also has no previous reading on
        // the next pass.
        continue;
      }
      const Decimal accepted = measure(*accepted_value);
      const Decimal rejected = measure(*rejected_value);
      const std::int64_t observed_at = whole_seconds(row->at("observed_at"));
      const std::string& device = row->at("physical_id").as_string();
      Statement read(c, "SELECT accepted,rejected,observed_at FROM vantrel_alert_counters WHERE scope=? AND device=?");
      read.bind_text(1, self.scope).bind_text(2, device);
      // First sight of this miner: no delta, but its reading is still stored below as the next
      // pass's baseline.
      if (!read.step()) {
        complete = false;
      } else {
        const std::int64_t elapsed = observed_at - read.column_int64(2);
        // The stored counters are read back through measure, so they obey the same bounds as fresh
        // ones.
        const Decimal accepted_delta = exact_sub(accepted, measure(Value(read.column_text(0))));
        const Decimal rejected_delta = exact_sub(rejected, measure(Value(read.column_text(1))));
        if (counted_share_delta(elapsed, accepted_delta, rejected_delta)) {
          sums.accepted = exact_add(sums.accepted, accepted_delta);
          sums.rejected = exact_add(sums.rejected, rejected_delta);
        } else {
          // An uncounted delta makes the whole listing's sum incomplete, yet the new reading still
          // replaces the old one.
          complete = false;
        }
      }
      // One row per (scope, device); rig_id is overwritten too, so a miner that moves to another
      // listing keeps its counters.
      Statement store(c,
                      "INSERT INTO vantrel_alert_counters VALUES (?,?,?,?,?,?) ON CONFLICT(scope,device) DO UPDATE "
                      "SET rig_id=excluded.rig_id,accepted=excluded.accepted,rejected=excluded.rejected,"
                      "observed_at=excluded.observed_at");
      store.bind_text(1, self.scope)
          .bind_text(2, device)
          .bind_text(3, rig)
          .bind_text(4, accepted.to_string())
          .bind_text(5, rejected.to_string())
          .bind_int64(6, observed_at);
      store.step();
    }
    return complete;
  });
  return sums;
}

void observe(const AlertObservations& self, const std::string& rig, std::string_view code, bool active,
             std::optional<std::string> recovery = std::nullopt) {
  // The recovery code is supplied only by the offline observation.
  self.queue.observe(self.scope, rig, code, Value(active),
                     notice_backlog::ObserveOptions{rig, Value(true), std::move(recovery)});
}

}  // namespace

void AlertObservations::health(const Array& devices, const Object& aggregates, const Decimal& temperature,
                               const Decimal& reject_percent) const {
  for (const Listing& listing : listings_of(devices)) {
    const std::string& rig = listing.rig_id;
    const ListingHealth state = listing_health(listing.rows);
    if (const std::optional<bool> offline = offline_observation(state)) {
      observe(*this, rig, "miner_offline", *offline, std::string("miner_recovered"));
    }
    // Temperature, rejects and rate checks need a current, all-fresh listing. Counters of a
    // skipped listing are not advanced, so the next delta usually spans more than 180 s and is not
    // counted.
    if (!state.current || !state.all_fresh) continue;

    if (const std::optional<Decimal> hottest = hottest_temperature(listing.rows)) {
      // A temperature equal to the limit counts as hot.
      observe(*this, rig, "miner_temperature", *hottest >= temperature);
    }
    const ShareDeltas deltas = share_deltas(*this, rig, listing.rows);
    if (deltas.complete) {
      if (const std::optional<bool> rejects = rejects_observation(deltas.accepted, deltas.rejected, reject_percent)) {
        observe(*this, rig, "miner_rejects", *rejects);
      }
    }
    if (const std::optional<bool> below = rate_mismatch_observation(aggregates, rig)) {
      observe(*this, rig, "rental_hashrate_mismatch", *below);
    }
  }
}

}  // namespace vantrel_notices
