/*
 * Defines the shared alert vocabulary: catalogue look-ups, the canonical JSON form and its digest,
 * event records, notifications, and quiet hours. event derives an id from the digest and then
 * passes the record through validate_event. message validates again before reading the catalogue
 * entry. quiet_until reuses the same rule check as quiet_rule, so both refuse identically, and
 * then scans whole minutes in the rule's zone for the first minute outside quiet hours.
 */
#include "pricewright/notice_terms.hpp"

#define PW_NOTICE_TERMS_INTERNAL
#include "pricewright/notice_terms/internal.hpp"

#include <limits>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace notice_terms {

namespace json = core::json;
using json::Object;
using json::Value;

AlertError::~AlertError() = default;

// Linear scan of EVENTS that returns the first entry whose code matches.
const EventKind* find_event(std::string_view code) noexcept {
  for (const EventKind& kind : EVENTS)
    if (kind.code == code) return &kind;
  return nullptr;
}

bool is_channel(std::string_view name) noexcept {
  for (std::string_view channel : CHANNELS)
    if (channel == name) return true;
  return false;
}

std::string canonical(const Value& value) {
  // Keeps every member, the top-level signature included, and refuses NaN or infinity.
  return json::write_canonical(value, json::CanonicalOptions{.omit_top_signature = false, .refuse_nonfinite = true});
}

// The digest is taken over the canonical form, so two objects that differ only in key order share
// one digest.
std::string digest(const Value& value) { return core::crypto::sha256_hex(canonical(value)); }

namespace {

bool has_exactly(const Object& object, std::initializer_list<std::string_view> names) {
  // Equal sizes plus every listed name present means the object has exactly these members and no
  // extra ones.
  if (object.size() != names.size()) return false;
  for (std::string_view name : names)
    if (!object.contains(name)) return false;
  return true;
}

// Upper-case hex is refused, so the same id can never appear in two spellings.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 1 to 20 ASCII digits, the first not 0.
bool is_listing_id(std::string_view text) {
  // "12" passes. "0", "012" and a 21-digit text are refused.
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_hh_mm(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& t = value.as_string();
  if (t.size() != 5 || t[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (t[i] < '0' || t[i] > '9') return false;
  // The hour must be 00..23 and the tens of minutes 0..5: "23:59" passes, while "24:00" and
  // "12:60" are refused.
  return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && t[3] <= '5';
}

int minute_of(const std::string& hh_mm) {
  // "07:30" gives 7 * 60 + 30 = 450.
  return ((hh_mm[0] - '0') * 10 + (hh_mm[1] - '0')) * 60 + (hh_mm[3] - '0') * 10 + (hh_mm[4] - '0');
}

}  // namespace

Object validate_event(const Value& value) {
  if (!value.is_object() || !has_exactly(value.as_object(), {"event_id", "code", "rig_id", "occurred_at"}))
    throw AlertError("alert_event_fields_invalid");
  const Object& record = value.as_object();
  const Value& code = record.at("code");
  const Value& event_id = record.at("event_id");
  const Value& occurred_at = record.at("occurred_at");
  const Value& rig_id = record.at("rig_id");
  // Event ids are always texts: an integer of 64 digits would digest, store
  // and travel differently from the same digits as text.
  const bool valid = code.is_string() && find_event(code.as_string()) != nullptr && event_id.is_string() &&
                     is_hex64(event_id.as_string()) && occurred_at.is_integer() && occurred_at.as_int64() &&
                     *occurred_at.as_int64() >= 0 && rig_id.is_string() &&
                     (rig_id.as_string().empty() || is_listing_id(rig_id.as_string()));
  // occurred_at must be an integer that as_int64 yields and that is not negative; rig_id must be
  // either empty or a listing id.
  if (!valid) throw AlertError("alert_event_invalid");
  // This is checked after general validity, so an empty rig_id that comes with an unknown code
  // reports alert_event_invalid.
  if (rig_id.as_string().empty() && code.as_string() != "test_notification") throw AlertError("alert_listing_required");
  return record;
}

Object event(std::string_view code, std::string_view rig_id, const Value& occurrence, std::int64_t now) {
  // now is not part of the id, so two calls that differ only in now produce the same event_id.
  const std::string event_id = digest(Value(json::Array{Value(code), Value(rig_id), occurrence}));
  return validate_event(Value(Object{{"event_id", event_id},
                                     {"code", Value(code)},
                                     {"rig_id", Value(rig_id)},
                                     {"occurred_at", Value(static_cast<long long>(now))}}));
}

Object message(const Value& value) {
  const Object record = validate_event(value);
  const std::string& rig_id = record.at("rig_id").as_string();
  // validate_event has already confirmed the code is in EVENTS, so find_event returns an entry
  // here.
  const EventKind& kind = *find_event(record.at("code").as_string());
  // rig_id is empty only for test_notification. Any other event's body is prefixed with its
  // listing number.
  std::string body = rig_id.empty() ? std::string(kind.text) : "MRR listing #" + rig_id + ": " + std::string(kind.text);
  return Object{{"title", "Vantrel \xC2\xB7 " + std::string(kind.title)},
                {"body", std::move(body)},
                {"severity", Value(kind.severity)},
                {"source", Value(kind.source)},
                {"event_id", record.at("event_id")},
                {"url", Value(NOTIFICATION_URL)}};
}

// ---- time zones and quiet hours ----------------------------------------------------------

const std::string& Zone::name() const noexcept { return data_->name; }
bool Zone::is_utc() const noexcept { return data_->utc; }
int Zone::local_minute(std::int64_t unix_seconds) const { return zones::local_minute(*data_, unix_seconds); }

Zone zone(std::string_view name) {
  auto data = zones::look_up(name);
  // A name that is refused or missing from the database yields no data and maps to this one code.
  if (!data) throw AlertError("alert_timezone_unavailable");
  return Zone(std::move(data));
}

namespace {

constexpr std::size_t kMaxZoneNameChars = 80;
// 97200 seconds is 1620 candidate minutes.
constexpr std::int64_t kScanSeconds = 97200;  // 27 hours of whole minutes

struct Rule {
  Object copy;
  Zone tz;
};

Rule checked_rule(const Value& value) {
  if (!value.is_object() || !has_exactly(value.as_object(), {"timezone", "start", "end", "enabled"}) ||
      !value.as_object().at("enabled").is_bool())
    throw AlertError("alert_quiet_hours_invalid");
  const Object& rule = value.as_object();
  const Value& timezone = rule.at("timezone");
  if (!timezone.is_string()) throw AlertError("alert_timezone_invalid");
  const auto chars = core::text::code_point_count(timezone.as_string());
  // Text that is not UTF-8 has no characters to count; the zone check refuses it.
  if (chars && *chars > kMaxZoneNameChars) throw AlertError("alert_timezone_invalid");
  // The zone is resolved before start and end are checked. This gives the error order quiet_rule
  // documents.
  Zone tz = zone(timezone.as_string());
  if (!is_hh_mm(rule.at("start")) || !is_hh_mm(rule.at("end"))) throw AlertError("alert_quiet_hours_invalid");
  // Equal times are accepted when the rule is disabled.
  if (rule.at("enabled").as_bool() && rule.at("start").as_string() == rule.at("end").as_string())
    throw AlertError("alert_quiet_hours_equal");
  return Rule{rule, std::move(tz)};
}

}  // namespace

Object quiet_rule(const Value& value) { return checked_rule(value).copy; }

std::int64_t quiet_until(std::int64_t now, const Value& value) {
  const Rule rule = checked_rule(value);
  // A disabled rule returns now, although its zone was still resolved and checked above.
  if (!rule.copy.at("enabled").as_bool()) return now;
  const int start = minute_of(rule.copy.at("start").as_string());
  const int end = minute_of(rule.copy.at("end").as_string());
  auto active = [&](std::int64_t at) {
    const int local = rule.tz.local_minute(at);
    // A span that wraps past midnight, such as 22:00–07:00 (1320 to 420), is active at 1400 and at
    // 300 but not at 600.
    return start < end ? (start <= local && local < end) : (local >= start || local < end);
  };
  if (!active(now)) return now;
  // No later minute can be written in 64 bits: nothing to scan.
  if (now > std::numeric_limits<std::int64_t>::max() - kScanSeconds - 120)
    throw AlertError("alert_quiet_hours_unresolvable");
  // The next whole minute strictly after now (floor division for any sign).
  const std::int64_t minute = now / 60 - ((now % 60 < 0) ? 1 : 0);
  // Floor division: now = 90 gives first = 120, now = 120 gives 180, and now = -30 gives minute -1
  // and first = 0.
  const std::int64_t first = (minute + 1) * 60;
  // Each candidate is a whole minute, so the instant returned always falls on a minute boundary.
  for (std::int64_t candidate = first; candidate < first + kScanSeconds; candidate += 60)
    if (!active(candidate)) return candidate;
  // Reached when every one of the 1620 scanned minutes is inside quiet hours.
  throw AlertError("alert_quiet_hours_unresolvable");
}

}  // namespace notice_terms
