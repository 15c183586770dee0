// Event intake, fan-out into deliveries, tests and incident memory.
#define NOTICE_BACKLOG_INTERNAL
#include "pricewright/notice_backlog/internal.hpp"

#include <vector>

namespace notice_backlog {

using namespace internal;

namespace {

// Suited to COUNT(*) queries, which always return exactly one row.
std::int64_t count_of(Statement& st) {
  st.step();
  return st.column_int64(0);
}

// A snapshot of one consenting destination, taken once per intake.
struct Target {
  std::string id;
  std::string channel;
  std::int64_t generation;
  bool confirmed;
  bool canary;
};

// The destinations of the scope that consent to alerts.
std::vector<Target> consenting_destinations(Connection& c, std::string_view scope) {
  std::vector<Target> targets;
  Statement dest(c,
                 "SELECT id,channel,generation,confirmed,canary FROM vantrel_alert_destinations "
                 "WHERE scope=? AND consent=1");
  dest.bind_text(1, scope);
  while (dest.step())
    targets.push_back({dest.column_text(0), dest.column_text(1), dest.column_int64(2), dest.column_int64(3) == 1,
                       dest.column_int64(4) == 1});
  return targets;
}

// Stores the event once: false when the same event is stored already; a
// different body under its id, or the scope's event rate, is refused.
bool store_event(Connection& c, std::string_view scope, const Object& fields, std::int64_t occurred,
                 const std::string& body, std::int64_t now) {
  // An identical replay returns false before the rate checks, so re-sending a stored event is
  // never rate limited.
  const std::string& event_id = fields.at("event_id").as_string();
  {
    Statement stored(c, "SELECT body_json FROM vantrel_notices WHERE scope=? AND event_id=?");
    stored.bind_text(1, scope).bind_text(2, event_id);
    if (stored.step()) {
      if (stored.column_text(0) != body) refuse("alert_event_identity_conflict");
      return false;
    }
  }

  // Rates count by occurred_at, not by arrival. For example, five events occurring within the last
  // 60 seconds refuse the sixth.
  Statement recent(c, "SELECT COUNT(*) FROM vantrel_notices WHERE scope=? AND occurred_at>?");
  recent.bind_text(1, scope).bind_int64(2, now - 3600);
  const std::int64_t last_hour = count_of(recent);
  // After reset the scope binding stays in place, so only the time bound is rebound.
  recent.reset();
  recent.bind_int64(2, now - 60);
  const std::int64_t last_minute = count_of(recent);
  if (last_hour >= EVENTS_PER_HOUR || last_minute >= EVENTS_PER_MINUTE) refuse("alert_event_rate_limited");

  Statement insert_event(c, "INSERT INTO vantrel_notices VALUES (?,?,?,?,?,?)");
  insert_event.bind_text(1, scope)
      .bind_text(2, event_id)
      .bind_text(3, fields.at("code").as_string())
      .bind_text(4, fields.at("rig_id").as_string())
      .bind_int64(5, occurred)
      .bind_text(6, body);
  insert_event.step();
  return true;
}

}  // namespace

// All refusals throw, so the caller's transaction rolls back, the event row included.
bool AlertQueue::emit(Connection& c, std::string_view scope, const Value& value, std::int64_t now,
                      std::string_view test_destination, bool verification) const {
  const Value record = Value(notice_terms::validate_event(value));
  const Object& fields = record.as_object();
  const std::string event_id = fields.at("event_id").as_string();
  const std::string code = fields.at("code").as_string();
  const std::string rig_id = fields.at("rig_id").as_string();
  const std::optional<std::int64_t> occurred = fields.at("occurred_at").as_int64();
  // Example: at now=100000 only occurred_at from 78400 to 100005 is accepted.
  if (!occurred || *occurred < now - EVENT_MAX_AGE || *occurred > now + EVENT_MAX_AHEAD) refuse("alert_event_expired");
  const std::string body = notice_terms::canonical(record);

  // A duplicate creates no deliveries.
  if (!store_event(c, scope, fields, *occurred, body, now)) return false;
  const std::vector<Target> targets = consenting_destinations(c, scope);

  // One prepared statement is reused for each target through reset.
  Statement insert_delivery(c, "INSERT INTO vantrel_alert_deliveries VALUES (?,?,?,?,?,?,?,'pending',0,?,?,0,'','',?)");
  for (const Target& target : targets) {
    // In test mode every other destination is skipped. The chosen one bypasses the rule, the
    // cooldown and quiet hours.
    const bool chosen = !test_destination.empty() && test_destination == target.id;
    if (!test_destination.empty() && !chosen) continue;
    const std::optional<Object> rule = read_rule(c, scope, code, target.channel);
    if (!chosen &&
        !fans_out_to(DestinationRow{target.generation, true, target.confirmed, target.canary}, rule_row(rule))) {
      continue;
    }

    std::int64_t revision = 0;
    std::int64_t due = now;
    if (chosen) {
      // An unconfirmed destination accepts a test only for verification. A fourth test within the
      // hour is refused, which undoes the test event as well.
      if (!target.confirmed && !verification) refuse("alert_destination_confirmation_required");
      Statement tests(c,
                      "SELECT COUNT(*) FROM vantrel_alert_deliveries WHERE scope=? AND destination_id=? "
                      "AND is_test=1 AND created_at>?");
      tests.bind_text(1, scope).bind_text(2, target.id).bind_int64(3, now - 3600);
      if (count_of(tests) >= TESTS_PER_HOUR) refuse("alert_test_rate_limited");
    } else {
      // Any delivery of the same code and rig to this destination created within the cooldown
      // suppresses a new one, whatever its state. Example: cooldown 300 and a prior delivery at
      // 1000 suppress at 1250 but not at 1300.
      const std::int64_t cooldown = int_member(*rule, "cooldown").value_or(0);
      Statement held(c,
                     "SELECT 1 FROM vantrel_alert_deliveries d JOIN vantrel_notices e "
                     "ON e.scope=d.scope AND e.event_id=d.event_id WHERE d.scope=? AND d.destination_id=? "
                     "AND e.code=? AND e.rig_id=? AND d.created_at>? LIMIT 1");
      held.bind_text(1, scope)
          .bind_text(2, target.id)
          .bind_text(3, code)
          .bind_text(4, rig_id)
          .bind_int64(5, now - cooldown);
      if (held.step()) continue;
      // The rule revision is stored with the delivery; test and verification rows keep 0.
      revision = int_member(*rule, "revision").value_or(0);
      due = quiet_due(now, text_member(*rule, "quiet_json").value_or(""));
    }
    const DeliveryKind kind =
        verification ? DeliveryKind::verification : (chosen ? DeliveryKind::test : DeliveryKind::event);
    insert_delivery.reset();
    insert_delivery.bind_text(1, new_row_id())
        .bind_text(2, scope)
        .bind_text(3, event_id)
        .bind_text(4, target.id)
        .bind_int64(5, target.generation)
        .bind_int64(6, revision)
        .bind_int64(7, static_cast<std::int64_t>(kind))
        .bind_int64(8, due)
        .bind_int64(9, now + EVENT_MAX_AGE)
        .bind_int64(10, now);
    insert_delivery.step();
  }
  return true;
}

bool AlertQueue::emit(std::string_view scope, const Value& value) const {
  return transaction([&](Connection& c) { return emit(c, scope, value, now(c, scope)); });
}

// The consent check comes first, so an unknown or revoked destination is refused before any event
// is stored.
std::string AlertQueue::test(std::string_view scope, std::string_view destination_id) const {
  return transaction([&](Connection& c) {
    const std::int64_t value = now(c, scope);
    Statement check(c, "SELECT id FROM vantrel_alert_destinations WHERE scope=? AND id=? AND consent=1");
    check.bind_text(1, scope).bind_text(2, destination_id);
    if (!check.step()) refuse("alert_destination_not_found");
    const Value record = Value(notice_terms::event("test_notification", "", Value(new_row_id()), value));
    // Test events share the scope's event rate limits with ordinary events.
    emit(c, scope, record, value, destination_id);
    return record.as_object().at("event_id").as_string();
  });
}

// Example: states A, B, B, A store sequences 0, 1, unchanged, 2. A is a silent baseline, the first
// B emits, the repeated B returns false with no write, and the final A emits.
bool AlertQueue::observe(std::string_view scope, std::string_view subject, std::string_view code, const Value& state,
                         const ObserveOptions& options) const {
  return transaction([&](Connection& c) {
    const std::int64_t value = now(c, scope);
    const std::string text = notice_terms::canonical(state);
    std::optional<std::int64_t> previous;
    {
      Statement read(c,
                     "SELECT state_json,sequence FROM vantrel_alert_incidents WHERE scope=? AND subject=? AND code=?");
      read.bind_text(1, scope).bind_text(2, subject).bind_text(3, code);
      if (read.step()) {
        if (read.column_text(0) == text) return false;
        previous = read.column_int64(1);
      }
    }
    const std::int64_t sequence = previous ? *previous + 1 : 0;
    Statement write(c, "INSERT OR REPLACE INTO vantrel_alert_incidents VALUES (?,?,?,?,?,?)");
    write.bind_text(1, scope)
        .bind_text(2, subject)
        .bind_text(3, code)
        .bind_text(4, text)
        .bind_int64(5, sequence)
        .bind_int64(6, value);
    // The new state is stored even when no event follows.
    write.step();
    if (!previous) return false;  // the first observation is the silent baseline

    std::optional<std::string> chosen;
    // Without emit_on every change emits `code`. With it, a change to that state emits `code`, and
    // any other change emits recovery_code, or nothing when none is given.
    if (!options.emit_on || state == *options.emit_on)
      chosen = std::string(code);
    else
      chosen = options.recovery_code;
    if (!chosen) return false;
    // The occurrence pairs subject and sequence, so each change yields a distinct event.
    const Value occurrence(core::json::Array{Value(std::string(subject)), Value(static_cast<long long>(sequence))});
    const Value record = Value(notice_terms::event(*chosen, options.rig_id, occurrence, value));
    return emit(c, scope, record, value);
  });
}

}  // namespace notice_backlog
