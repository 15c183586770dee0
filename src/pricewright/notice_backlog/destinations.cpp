// Destinations, rules and the queue view.
#define NOTICE_BACKLOG_INTERNAL
#include "pricewright/notice_backlog/internal.hpp"

#include "core/text.hpp"

namespace notice_backlog {

using namespace internal;

namespace {

// Unlike the lookup in delivery.cpp, a missing row here is refused with
// "alert_destination_not_found".
Object read_destination(Connection& c, std::string_view scope, std::string_view destination_id) {
  Statement st(
      c, "SELECT " + column_list(DESTINATION_COLUMNS) + " FROM vantrel_alert_destinations WHERE scope=? AND id=?");
  st.bind_text(1, scope).bind_text(2, destination_id);
  if (!st.step()) refuse("alert_destination_not_found");
  return row_record(st, DESTINATION_COLUMNS);
}

// Counted against consenting destinations only, so revoking one frees its slot.
std::int64_t capacity(std::string_view channel) { return channel == "push" ? 3 : 1; }

}  // namespace

// A plain read on a fresh connection, with no write transaction and no clock check.
Object AlertQueue::destination(std::string_view scope, std::string_view destination_id) const {
  return with_connection(connect, [&](Connection& c) { return read_destination(c, scope, destination_id); });
}

Object AlertQueue::add_destination(std::string_view scope, std::string_view channel, std::string_view mask,
                                   std::string_view cipher, bool confirmed) const {
  // Input is checked before the transaction, so a refusal here neither waits for the lock nor
  // records the clock. A missing code-point count is refused like an out-of-range one.
  const auto mask_length = core::text::code_point_count(mask);
  if (!notice_terms::is_channel(channel) || cipher.empty() || !mask_length || *mask_length < 1 || *mask_length > 100)
    refuse("alert_destination_invalid");
  // The count and the insert share one BEGIN IMMEDIATE transaction, so two concurrent adds cannot
  // both pass the capacity check.
  const std::string id = transaction([&](Connection& c) {
    const std::int64_t value = now(c, scope);
    Statement count(c, "SELECT COUNT(*) FROM vantrel_alert_destinations WHERE scope=? AND channel=? AND consent=1");
    count.bind_text(1, scope).bind_text(2, channel);
    count.step();
    if (count.column_int64(0) >= capacity(channel)) refuse("alert_destination_capacity");
    std::string fresh = new_row_id();
    Statement insert(c, "INSERT INTO vantrel_alert_destinations VALUES (?,?,?,1,1,?,0,?,?,?,?)");
    insert.bind_text(1, fresh)
        .bind_text(2, scope)
        .bind_text(3, channel)
        .bind_int64(4, confirmed ? 1 : 0)
        .bind_text(5, mask)
        .bind_text(6, cipher)
        .bind_int64(7, value)
        .bind_int64(8, value);
    insert.step();
    return fresh;
  });
  // Read back on a new connection after the commit, so the caller gets the stored row, cipher
  // included.
  return destination(scope, id);
}

// Revoking an already revoked destination still matches its row: it bumps the generation again
// without error.
void AlertQueue::revoke(std::string_view scope, std::string_view destination_id) const {
  transaction([&](Connection& c) {
    const std::int64_t value = now(c, scope);
    // The generation bump makes `still_authorized` and `finish` reject any job leased before this
    // call.
    Statement update(c,
                     "UPDATE vantrel_alert_destinations SET generation=generation+1,consent=0,confirmed=0,"
                     "canary=0,cipher='',updated_at=? WHERE scope=? AND id=?");
    update.bind_int64(1, value).bind_text(2, scope).bind_text(3, destination_id);
    update.step();
    // Refusing here rolls back the whole transaction, clock included.
    if (c.changes() == 0) refuse("alert_destination_not_found");
    // Leased deliveries lose their token as well, so the worker's `finish` returns false.
    Statement deliveries(c,
                         "UPDATE vantrel_alert_deliveries SET state='revoked',lease_token='',"
                         "last_code='destination_revoked' WHERE scope=? AND destination_id=? "
                         "AND state IN ('pending','leased')");
    deliveries.bind_text(1, scope).bind_text(2, destination_id);
    deliveries.step();
  });
}

// Only a consenting destination can be confirmed; a revoked one is reported not found.
void AlertQueue::confirm(std::string_view scope, std::string_view destination_id, bool canary) const {
  transaction([&](Connection& c) {
    const std::int64_t value = now(c, scope);
    Statement check(c, "SELECT id FROM vantrel_alert_destinations WHERE scope=? AND id=? AND consent=1");
    check.bind_text(1, scope).bind_text(2, destination_id);
    if (!check.step()) refuse("alert_destination_not_found");
    Statement update(c,
                     "UPDATE vantrel_alert_destinations SET confirmed=1,canary=MAX(canary,?),updated_at=? "
                     "WHERE id=?");
    // MAX keeps canary set once it is set, until a revoke clears it.
    update.bind_int64(1, canary ? 1 : 0).bind_int64(2, value).bind_text(3, destination_id);
    update.step();
  });
}

void AlertQueue::configure_rule(std::string_view scope, const Value& code, const Value& channel, const Value& enabled,
                                const Value& cooldown, const std::optional<Value>& quiet) const {
  // test_notification is refused because tests bypass rules entirely.
  const bool code_ok = code.is_string() && notice_terms::find_event(code.as_string()) != nullptr &&
                       code.as_string() != "test_notification";
  const bool channel_ok = channel.is_string() && notice_terms::is_channel(channel.as_string());
  // A cooldown that is not a JSON integer is refused, as is one outside 60 to 86400 seconds.
  const std::optional<std::int64_t> seconds = cooldown.is_integer() ? cooldown.as_int64() : std::nullopt;
  if (!code_ok || !channel_ok || !enabled.is_bool() || !seconds || *seconds < 60 || *seconds > 86400)
    refuse("alert_rule_invalid");
  // Absent or empty (null, "", [], {}) means the default; anything else must
  // be a valid rule.
  const bool absent = !quiet || quiet->is_null() || (quiet->is_object() && quiet->as_object().empty()) ||
                      (quiet->is_string() && quiet->as_string().empty()) ||
                      (quiet->is_array() && quiet->as_array().empty());
  // An invalid explicit rule is refused by notice_terms before any transaction starts.
  const Value rule = notice_terms::quiet_rule(absent ? Value(DEFAULT_QUIET()) : *quiet);
  const std::string quiet_json = notice_terms::canonical(rule);
  transaction([&](Connection& c) {
    now(c, scope);  // rules carry no time; the clock still refuses a step back
    // A new rule starts at revision 1, and each later call raises it by one even when nothing
    // changed.
    Statement upsert(c,
                     "INSERT INTO vantrel_alert_rules VALUES (?,?,?,1,?,?,?) "
                     "ON CONFLICT(scope,code,channel) DO UPDATE SET revision=revision+1,enabled=excluded.enabled,"
                     "cooldown=excluded.cooldown,quiet_json=excluded.quiet_json");
    upsert.bind_text(1, scope)
        .bind_text(2, code.as_string())
        .bind_text(3, channel.as_string())
        .bind_int64(4, enabled.as_bool() ? 1 : 0)
        .bind_int64(5, *seconds)
        .bind_text(6, quiet_json);
    upsert.step();
    // Pending and leased deliveries of this code and channel are revoked, so nothing queued under
    // the old settings goes out. Events already stored are not fanned out again.
    Statement revoke_queued(
        c,
        "UPDATE vantrel_alert_deliveries SET state='revoked',lease_token='',last_code='rule_changed' "
        "WHERE scope=? AND destination_id IN (SELECT id FROM vantrel_alert_destinations WHERE scope=? AND channel=?) "
        "AND event_id IN (SELECT event_id FROM vantrel_notices WHERE scope=? AND code=?) "
        "AND state IN ('pending','leased')");
    revoke_queued.bind_text(1, scope)
        .bind_text(2, scope)
        .bind_text(3, channel.as_string())
        .bind_text(4, scope)
        .bind_text(5, code.as_string());
    revoke_queued.step();
  });
}

// All three reads run on one connection without a transaction. A stored quiet text that is not
// JSON throws core::json::JsonError.
Object AlertQueue::view(std::string_view scope) const {
  return with_connection(connect, [&](Connection& c) {
    static constexpr const char* kDestinationKeys[] = {"id",        "channel", "generation", "consent",
                                                       "confirmed", "canary",  "mask"};
    static constexpr const char* kRecentKeys[] = {"id",        "event_id",   "destination_id", "state", "attempts",
                                                  "last_code", "created_at", "code",           "rig_id"};
    core::json::Array destinations;
    // The cipher column is left out, which is why the view carries no secret.
    Statement dest(c, "SELECT " + column_list(kDestinationKeys) +
                          " FROM vantrel_alert_destinations WHERE scope=? ORDER BY created_at");
    dest.bind_text(1, scope);
    while (dest.step()) destinations.emplace_back(row_record(dest, kDestinationKeys));

    core::json::Array rules;
    Statement rule(c, "SELECT " + column_list(RULE_COLUMNS) + " FROM vantrel_alert_rules WHERE scope=?");
    rule.bind_text(1, scope);
    while (rule.step()) {
      Object record = row_record(rule, RULE_COLUMNS);
      // Index 6 is the quiet text among RULE_COLUMNS. It is parsed and appended as `quiet` next to
      // the row's own columns.
      Value quiet = core::json::parse(rule.column_text(6));
      record.append_unchecked("quiet", std::move(quiet));
      rules.emplace_back(std::move(record));
    }

    core::json::Array recent;
    // The inner join drops deliveries whose event row is missing.
    Statement deliveries(c,
                         "SELECT d.id,d.event_id,d.destination_id,d.state,d.attempts,d.last_code,d.created_at,"
                         "e.code,e.rig_id FROM vantrel_alert_deliveries d JOIN vantrel_notices e "
                         "ON e.scope=d.scope AND e.event_id=d.event_id WHERE d.scope=? "
                         "ORDER BY d.created_at DESC LIMIT 50");
    deliveries.bind_text(1, scope);
    while (deliveries.step()) recent.emplace_back(row_record(deliveries, kRecentKeys));

    Object out;
    out.append_unchecked("destinations", Value(std::move(destinations)));
    out.append_unchecked("rules", Value(std::move(rules)));
    out.append_unchecked("recent", Value(std::move(recent)));
    return out;
  });
}

}  // namespace notice_backlog
