#pragma once
// Observations that raise alerts: the owner's rentals paged from the
// marketplace (rental_page, fetch_owner_rentals), and AlertObservations, which
// turns rentals, unresolved price writes and paired-miner health into events
// of the durable alert queue, remembering what it has already seen in three
// tables of alerts.sqlite3.
//
// Threads: the paging functions keep no state and may run on any thread. An
// AlertObservations holds no lock and no connection between calls; each
// observation is one or more write transactions of the queue, ordered against
// every other writer by SQLite's write lock. The alert worker is its only
// caller in the program.
// Lifetimes: AlertObservations keeps its own copy of the queue (a factory and
// a clock), so it needs nothing to outlive it.
// Throws:
//   notice_terms::AlertError "alert_rental_page_invalid",
//     "alert_rental_page_incomplete", "alert_rental_identity_invalid",
//     "alert_rental_pages_changed", "alert_rental_pages_duplicate",
//     "alert_rental_scan_bounded_incomplete" (paging);
//     "alert_rental_pages_duplicate", "alert_rental_history_conflicts_with_live",
//     "alert_rental_identity_changed", "alert_rental_completed_identity_invalid"
//     (rentals); the queue's refusals ("alert_clock_rollback",
//     "alert_event_rate_limited", ...) pass through unchanged, except that a
//     rental or unresolved write whose event is rate limited is held back
//     (see rentals, uncertain);
//   the marketplace client's errors (api::ApiError and the gateway's) and
//     the before_read callback's error pass through unchanged;
//   core::SqliteError for storage failures;
//   core::DecimalError when a miner measure is not a number, core::ValueError
//     when a device row lacks a required field (health).
// Outside numbers (marketplace totals, miner counters and temperatures) are
// classified by their exponent and length and saturated; no huge power of ten
// is ever built and no unbounded digit string converted.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "pricewright/notice_backlog.hpp"
#include "pricewright/notice_terms.hpp"

namespace api {
class MrrApiClient;
}

namespace vantrel_notices {

using notice_terms::AlertError;

// ---- owner rental paging ------------------------------------------------------

inline constexpr std::int64_t PAGE_SIZE = 100;
inline constexpr std::int64_t MAX_PAGES = 4;  // offsets 0, 100, 200, 300
inline constexpr std::int64_t MAX_TOTAL = 10'000'000;

// True for 1 to 20 ASCII digits without a leading zero (the whole text).
bool is_listing_id(std::string_view text) noexcept;

// One rental as the marketplace lists it.
struct OwnerRental {
  std::string id;           // rental id
  std::string rig_id;       // listing id
  core::json::Value ended;  // the marketplace's `ended` as sent; null when absent
  bool operator==(const OwnerRental&) const = default;
};

struct RentalPage {
  std::vector<OwnerRental> rows;
  std::int64_t total = 0;
};

// Checks one page of the owner-rentals answer requested at `start` with
// `limit` and returns its rows in page order with the page's total.
RentalPage rental_page(const core::json::Value& payload, std::int64_t start, std::int64_t limit);

struct RentalScan {
  std::vector<OwnerRental> rows;
  bool complete = false;  // the rows are the whole listing
};

// Reads the active (history false) or history listing page by page through
// `client.rentals`, calling `before_read` before every page. The active
// listing is read whole (at most 4 pages) or refused; the history listing is
// read one page deep.
RentalScan fetch_owner_rentals(api::MrrApiClient& client, bool history, const std::function<void()>& before_read = {});

// ---- observations -------------------------------------------------------------

// Schema of the observation tables, each "IF NOT EXISTS".
extern const char* const OBSERVATION_SCHEMA;

class AlertObservations {
 public:
  // Creates the three observation tables on one connection of the queue.
  explicit AlertObservations(notice_backlog::AlertQueue queue, std::string scope = "local");

  const notice_backlog::AlertQueue queue;
  const std::string scope;

  // Rental started / ended events for the rentals of `known_rigs`. Nothing
  // happens unless `active_complete`. The first complete pass of a scope only
  // records the live rentals (the baseline). Returns the number of rental
  // events newly stored. Each rental's event and row form one savepoint: a
  // rental whose event the intake refuses as "alert_event_rate_limited" is
  // left as it was (not stored, or still "active"), so a later pass raises
  // it; the other rentals and the baseline are still written.
  int rentals(const std::vector<OwnerRental>& active, const std::vector<OwnerRental>& completed, bool active_complete,
              const std::set<std::string>& known_rigs) const;

  // "uncertain_price_write" once per unresolved write ({execution_id,
  // rig_id} records); the first pass of a scope is silent. A write whose
  // event the intake refuses as "alert_event_rate_limited" is not remembered,
  // so a later pass raises it; the others and the marker are still written.
  void uncertain(const core::json::Array& rows) const;

  // Forgets the rental baseline, the stored rentals and their incidents.
  void reset_provider_baseline() const;

  // Paired-miner health per listing: offline/recovered, temperature,
  // rejected shares and reported rate below the listing.
  void health(const core::json::Array& devices, const core::json::Object& aggregates,
              const core::Decimal& temperature = core::Decimal::from_int(85),
              const core::Decimal& reject_percent = core::Decimal::from_int(10)) const;
};

namespace internal {
// The whole-number rule of a page member, saturated to +-10^18; nullopt when
// the value is not a whole number.
[[nodiscard]] std::optional<std::int64_t> whole_number(const core::json::Value* value);
// A measure (decimal text, integer, exact decimal or double) as a bounded
// decimal: magnitudes of 10^100 and more become 10^100, below 10^-100 zero,
// and only the first 60 significant digits are kept. DecimalInvalidOperation
// when it is not a number.
core::Decimal measure(const core::json::Value& value);
// An integer reading (observed_at) saturated to +-10^18 like a page member; DecimalInvalidOperation
// when it is not a number.
std::int64_t whole_seconds(const core::json::Value& value);
}  // namespace internal

}  // namespace vantrel_notices
