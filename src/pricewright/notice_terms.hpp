#pragma once
// The vocabulary every alert component shares: the one alert error, the event
// catalogue and channel names, the canonical alert form of JSON and its
// digest, the alert event record, the notification derived from it, and quiet
// hours with their time zones. No state, no delivery, no I/O beyond reading
// the system time-zone database.
//
// Threads: every function may run on any thread at the same time as any
// other; zone look-ups are thread-safe, and a Zone handle is an immutable
// value that may be copied and shared freely.
// Lifetimes: nothing to manage; returned records are fresh copies.
// Throws: AlertError with one of the codes below; the canonical form's
// refusal of a NaN or infinity is a plain core::ValueError ("Out of range
// float values are not JSON compliant"), as is text whose bytes do not
// decode (core::JsonError, "JSON string is not valid UTF-8": a stray or
// missing continuation byte, an overlong form, past U+10FFFF). A surrogate
// in its three-byte form (ED A0 80 .. ED BF BF) is not refused: it is
// written as its \u escape, as the JSON reader keeps an escaped lone
// surrogate, so "\ud800" read and written again is unchanged; two such
// halves in a row come out as the escaped pair of the one character above
// U+FFFF. Nothing here keeps or changes the caller's data.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace notice_terms {

// The one error of every alert module: a plain value error whose message is
// exactly one snake_case code.
class AlertError : public core::ValueError {
 public:
  explicit AlertError(const std::string& code) : core::ValueError(code) {}
  ~AlertError() override;
};

// ---- catalogue -----------------------------------------------------------------

struct EventKind {
  std::string_view code;
  std::string_view severity;  // "info", "warning" or "critical"
  std::string_view source;
  std::string_view title;
  std::string_view text;
};

// Fixed at build time; its order is the order in which views list the codes.
inline constexpr auto EVENTS = std::to_array<EventKind>({
    {"rental_started", "info", "MiningRigRentals", "Rental started", "A confirmed owner rental started."},
    {"rental_ended", "info", "MiningRigRentals", "Rental ended",
     "A previously observed owner rental is confirmed completed."},
    {"protected_floor_block", "warning", "Vantrel", "Protected pricing held",
     "A proposed price was held by the protected minimum."},
    {"uncertain_price_write", "critical", "Vantrel", "Price change needs review",
     "A price send or readback is uncertain. Vantrel will not retry that write."},
    {"miner_offline", "warning", "Supported paired miner", "Paired miner unavailable",
     "Supported paired hardware for this listing is unavailable."},
    {"miner_recovered", "info", "Supported paired miner", "Paired miner recovered",
     "Previously unavailable paired hardware has fresh verified status again."},
    {"miner_temperature", "warning", "Supported paired miner", "High reported temperature",
     "A supported fresh temperature field crossed your alert threshold."},
    {"miner_rejects", "warning", "Supported paired miner", "Rejected share increase",
     "Validated counter deltas crossed your configured rejection threshold."},
    {"rental_hashrate_mismatch", "warning", "MRR + supported paired miner", "Reported hashrate below listing",
     "Fresh compatible local readings are below advertised listing capacity. This is not pool-side delivery proof."},
    {"test_notification", "info", "Vantrel", "Vantrel channel test",
     "This tests only the selected notification destination. Provider acceptance does not prove arrival."},
});

// The catalogue entry of `code`, or nullptr.
const EventKind* find_event(std::string_view code) noexcept;

// "discord" is the chat webhook; "email" and "push" go through the maker's
// managed-alerts service.
inline constexpr auto CHANNELS = std::to_array<std::string_view>({"discord", "email", "push"});
bool is_channel(std::string_view name) noexcept;

// The alerts page of the owner's account on the maker's site.
inline constexpr std::string_view NOTIFICATION_URL = "/account/vantrel/alerts";

// ---- canonical alert form and digest -----------------------------------------------

// Keys sorted by code point at every depth, "," and ":", every character
// outside 0x20..0x7E escaped (lower-case \u hex, surrogate pairs), doubles in
// their shortest round-trip form, no member dropped, no trailing newline.
// NaN and infinities refused (plain value error); text that does not decode
// refused, a surrogate's three-byte form written as its escape (see above).
std::string canonical(const core::json::Value& value);
// SHA-256 of canonical(value) as 64 lower-case hex digits.
std::string digest(const core::json::Value& value);

// ---- alert event record and notification --------------------------------------------

// A copy of the record {event_id, code, rig_id, occurred_at}, or
// "alert_event_fields_invalid" (not an object, other member names),
// "alert_event_invalid" (code not in EVENTS, event_id not 64 lower-case hex
// text, occurred_at not an integer in 0..2^63-1, rig_id not text or not a
// listing id), "alert_listing_required" (empty rig_id for any code but
// "test_notification").
core::json::Object validate_event(const core::json::Value& value);

// A new valid record whose event_id is digest([code, rig_id, occurrence]),
// computed before any check, so the id never depends on `now`. All refusals
// of validate_event apply; an occurrence the canonical form refuses fails
// with the canonical form's value error.
core::json::Object event(std::string_view code, std::string_view rig_id, const core::json::Value& occurrence,
                         std::int64_t now);

// The notification record {title, body, severity, source, event_id, url} of a
// valid event; every refusal of validate_event applies.
core::json::Object message(const core::json::Value& value);

// ---- time zones and quiet hours ----------------------------------------------------------

struct ZoneData;  // the looked-up zone, opaque outside this module

// A resolved time zone. "UTC" is built in and never touches the database.
class Zone {
 public:
  const std::string& name() const noexcept;
  bool is_utc() const noexcept;
  // Local wall-clock minute of the day (0..1439, hours * 60 + minutes,
  // seconds dropped) at a Unix second, with the zone's offset at that
  // instant, daylight saving included.
  int local_minute(std::int64_t unix_seconds) const;

 private:
  friend Zone zone(std::string_view name);
  explicit Zone(std::shared_ptr<const ZoneData> data) : data_(std::move(data)) {}
  std::shared_ptr<const ZoneData> data_;
};

// "UTC" exactly (case-sensitive) without the database; any other name is
// checked first (ASCII letters, digits, "_", "+", "-" in "/"-separated
// segments; never "localtime", "posixrules", "posix/...", "right/..."), then
// looked up in the system's zone database. "alert_timezone_unavailable" for a
// name refused or not found; the database's own error is never attached.
Zone zone(std::string_view name);

namespace testing {
// Test seam: called with the name each time a zone is about to be loaded
// from the time-zone library (so never for "UTC", a refused name or one the
// installed database lacks); nullptr: nothing. Any thread; takes effect for
// lookups that start after it.
void set_zone_load_hook(void (*hook)(const std::string& name)) noexcept;
}  // namespace testing

// A copy of the rule {timezone, start, end, enabled}, or, first failing
// check deciding: "alert_quiet_hours_invalid" (not an object, other member
// names, enabled not a boolean), "alert_timezone_invalid" (timezone not text
// or over 80 code points), "alert_timezone_unavailable" (see zone),
// "alert_quiet_hours_invalid" (start or end not HH:MM), "alert_quiet_hours_equal"
// (enabled with start == end).
core::json::Object quiet_rule(const core::json::Value& value);

// When a delivery due at `now` may go out under `rule`: `now` itself when the
// rule is off or `now` is outside quiet hours, else the first whole minute
// after `now` whose local time is outside the span (searched over 27 hours;
// "alert_quiet_hours_unresolvable" when there is none). Every refusal of
// quiet_rule applies.
std::int64_t quiet_until(std::int64_t now, const core::json::Value& rule);

}  // namespace notice_terms
