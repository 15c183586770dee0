// The delivery worker protocol: lease, still_authorized, finish.
#define NOTICE_BACKLOG_INTERNAL
#include "pricewright/notice_backlog/internal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace notice_backlog {

using namespace internal;

namespace {

// Runs a postponement on one delivery. The SQL must have exactly two placeholders: an integer
// first (the new due_at) and the delivery id second.
void update_delivery(Connection& c, const std::string& sql, std::int64_t first, const std::string& id) {
  Statement st(c, sql);
  st.bind_int64(1, first).bind_text(2, id);
  st.step();
}

}  // namespace

namespace {

// Leases past their time become "unknown" (the worker was interrupted) and
// pending deliveries past their expiry "expired".
void sweep(Connection& c, std::int64_t at) {
  // Lapsed leases are swept first. They become 'unknown' rather than 'pending', so
  // `due_deliveries` never offers them again. Their token is cleared, so the interrupted worker's
  // later `finish` finds no lease and returns false.
  Statement lapsed(c,
                   "UPDATE vantrel_alert_deliveries SET state='unknown',last_code='worker_interrupted',"
                   "lease_token='' WHERE state='leased' AND lease_until<=?");
  lapsed.bind_int64(1, at);
  lapsed.step();
  // Only pending rows expire here. A row the first sweep just turned 'unknown' is not touched.
  Statement expired(c,
                    "UPDATE vantrel_alert_deliveries SET state='expired',last_code='event_expired' "
                    "WHERE state='pending' AND expires_at<=?");
  expired.bind_int64(1, at);
  expired.step();
}

// Returns at most LEASE_BATCH pending rows that are due by `at`, earliest due_at first and then
// oldest, so one call can skip rejected rows and still find one to lease.
std::vector<Object> due_deliveries(Connection& c, std::int64_t at, const std::optional<std::string>& scope) {
  std::vector<Object> candidates;
  Statement due(c, "SELECT " + column_list(DELIVERY_COLUMNS) +
                       " FROM vantrel_alert_deliveries WHERE state='pending' AND due_at<=?" +
                       (scope ? " AND scope=?" : "") + " ORDER BY due_at,created_at LIMIT ?");
  due.bind_int64(1, at);
  if (scope) due.bind_text(2, *scope);
  // The LIMIT placeholder moves with the optional scope filter: it is the third parameter when a
  // scope is given and the second otherwise.
  due.bind_int64(scope ? 3 : 2, LEASE_BATCH);
  while (due.step()) candidates.push_back(row_record(due, DELIVERY_COLUMNS));
  return candidates;
}

// A missing destination yields nullopt, not a refusal, so `lease` can revoke the delivery instead
// of failing the whole batch.
std::optional<Object> read_destination(Connection& c, const std::string& scope, const std::string& id) {
  Statement st(
      c, "SELECT " + column_list(DESTINATION_COLUMNS) + " FROM vantrel_alert_destinations WHERE scope=? AND id=?");
  st.bind_text(1, scope).bind_text(2, id);
  if (!st.step()) return std::nullopt;
  return row_record(st, DESTINATION_COLUMNS);
}

// Returns the stored canonical body parsed back to JSON, or nullopt when the event row is gone.
std::optional<Value> read_event(Connection& c, const std::string& scope, const std::string& event_id) {
  Statement st(c, "SELECT body_json FROM vantrel_notices WHERE scope=? AND event_id=?");
  st.bind_text(1, scope).bind_text(2, event_id);
  if (!st.step()) return std::nullopt;
  return core::json::parse(st.column_text(0));
}

// Whether the destination has used its daily quota of dispatches.
bool over_daily_quota(Connection& c, const std::string& scope, const std::string& destination_id, std::int64_t at) {
  // Counts reservations made after `at` minus 86400 across every delivery of the destination,
  // whatever became of them. Once 30 are in the window, the next lease attempt postpones.
  Statement quota(c,
                  "SELECT COUNT(*) FROM vantrel_alert_attempts a JOIN vantrel_alert_deliveries d "
                  "ON d.id=a.delivery_id WHERE d.scope=? AND d.destination_id=? "
                  "AND a.outcome='dispatch_reserved' AND a.created_at>?");
  quota.bind_text(1, scope).bind_text(2, destination_id).bind_int64(3, at - 86400);
  quota.step();
  return quota.column_int64(0) >= DAILY_QUOTA;
}

// Marks the delivery leased under a fresh token, reserves its dispatch, and
// returns the job the worker sends.
Object take(Connection& c, Object candidate, Object destination, Value event, std::int64_t at) {
  // The attempt number is bumped at lease time, not at finish. A fresh delivery with attempts 0
  // leases as attempt 1 with lease_until at+30.
  const std::string id = *text_member(candidate, "id");
  const std::string token = new_lease_token();
  const std::int64_t attempts = int_member(candidate, "attempts").value_or(0) + 1;
  Statement taken(c,
                  "UPDATE vantrel_alert_deliveries SET state='leased',attempts=?,lease_until=?,lease_token=? "
                  "WHERE id=?");
  taken.bind_int64(1, attempts).bind_int64(2, at + LEASE_SECONDS).bind_text(3, token).bind_text(4, id);
  taken.step();
  // The reservation is written before any send, so a worker that crashes still counts against the
  // daily quota.
  Statement reserve(c, "INSERT INTO vantrel_alert_attempts VALUES (?,?,?,'dispatch_reserved',0,0,?)");
  reserve.bind_text(1, new_row_id()).bind_text(2, id).bind_int64(3, attempts).bind_int64(4, at);
  reserve.step();

  // The job takes the new attempts and token. `still_authorized` and `finish` compare the token
  // with the row, and `finish` judges the attempt number it reads from the row.
  Object job = std::move(candidate);
  job.set("attempts", Value(static_cast<long long>(attempts)));
  job.set("lease_token", Value(token));
  job.set("destination", Value(std::move(destination)));
  // Built before `event` is moved into the job on the next line.
  Object notification = notice_terms::message(event);
  job.set("event", std::move(event));
  job.set("notification", Value(std::move(notification)));
  return job;
}

}  // namespace

std::optional<Object> AlertQueue::lease(std::optional<std::string> scope) const {
  return transaction([&](Connection& c) -> std::optional<Object> {
    // The queue's own clock, not the scope clock: sweeps cover every scope.
    const double reading = std::trunc(clock->wall());
    // Only a reading that is no second at all is refused; the scope clock
    // below judges the rest.
    if (!(std::fabs(reading) < 9.0e15)) refuse("alert_clock_rollback");
    const auto at = static_cast<std::int64_t>(reading);
    // Sweeping first keeps lapsed or expired rows out of the candidate list read next.
    sweep(c, at);

    // Each candidate is revoked, postponed or taken. The first one taken returns at once, and the
    // updates made to earlier candidates commit with it.
    for (Object& candidate : due_deliveries(c, at, scope)) {
      const std::string id = *text_member(candidate, "id");
      const std::string cand_scope = *text_member(candidate, "scope");
      const std::string destination_id = *text_member(candidate, "destination_id");
      // Only records and checks the candidate's scope clock. A rollback refusal here undoes the
      // sweep and every earlier update, while `at` from the queue clock stays the time used.
      now(c, cand_scope);

      std::optional<Object> dest = read_destination(c, cand_scope, destination_id);
      std::optional<Value> event = read_event(c, cand_scope, *text_member(candidate, "event_id"));
      // With no event, or a body that is not an object, the code is empty. A missing destination
      // likewise gives an empty channel to `read_rule`.
      const std::string code = event && event->is_object() ? text_member(event->as_object(), "code").value_or("") : "";
      const std::optional<Object> rule =
          read_rule(c, cand_scope, code, dest ? text_member(*dest, "channel").value_or("") : "");
      const DeliveryRow delivery = delivery_row(candidate);
      const std::optional<DestinationRow> destination =
          dest ? std::optional<DestinationRow>(destination_row(*dest)) : std::nullopt;
      // A rejected delivery is revoked with 'consent_changed' and never retried.
      if (!delivery_valid(delivery, event.has_value(), destination, rule_row(rule))) {
        Statement st(c, "UPDATE vantrel_alert_deliveries SET state='revoked',last_code='consent_changed' WHERE id=?");
        st.bind_text(1, id);
        st.step();
        continue;
      }

      // Test deliveries ignore quiet hours. Others are moved to the next open second when quiet
      // hours hold now, and stay pending.
      const std::int64_t due =
          delivery.is_test != 0 ? at : quiet_due(at, text_member(*rule, "quiet_json").value_or(""));
      if (due > at) {
        update_delivery(c, "UPDATE vantrel_alert_deliveries SET due_at=? WHERE id=?", due, id);
        continue;
      }
      // Example: with the quota used up at at=1000, due_at becomes 4600. The row stays pending, so
      // its expiry still applies.
      if (over_daily_quota(c, cand_scope, destination_id, at)) {
        update_delivery(c, "UPDATE vantrel_alert_deliveries SET due_at=?,last_code='daily_quota' WHERE id=?",
                        at + QUOTA_POSTPONE, id);
        continue;
      }
      return take(c, std::move(candidate), std::move(*dest), std::move(*event), at);
    }
    // No candidate survived, but the sweep, revocations and postponements still commit.
    return std::nullopt;
  });
}

// Fails closed: a job lacking any of the four fields is not authorized.
bool AlertQueue::still_authorized(const Object& job) const {
  const auto id = text_member(job, "id");
  const auto scope = text_member(job, "scope");
  const auto token = text_member(job, "lease_token");
  const auto generation = int_member(job, "destination_generation");
  if (!id || !scope || !token || !generation) return false;
  // Reads without a write transaction, so the answer can change right after. `finish` checks again
  // under the write lock.
  return with_connection(connect, [&](Connection& c) {
    Statement st(c,
                 "SELECT d.state,d.lease_token,t.consent,t.generation FROM vantrel_alert_deliveries d "
                 "JOIN vantrel_alert_destinations t ON t.id=d.destination_id AND t.scope=d.scope "
                 "WHERE d.id=? AND d.scope=?");
    st.bind_text(1, *id).bind_text(2, *scope);
    if (!st.step()) return false;
    const bool token_held = same_token(st.column_text(1), *token);
    return st.column_text(0) == "leased" && token_held && st.column_int64(2) == 1 && st.column_int64(3) == *generation;
  });
}

bool AlertQueue::finish(const Object& job, std::string_view outcome, std::int64_t provider_status,
                        std::int64_t retry_after) const {
  // The outcome is checked before the job, so an unknown outcome is refused even for a stale job.
  static constexpr std::string_view kOutcomes[] = {"accepted", "submitted", "transient", "permanent", "unknown"};
  if (std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) == std::end(kOutcomes))
    refuse("alert_delivery_outcome_invalid");
  // Example: retry_after 7200 becomes 3600, and a negative value becomes 0.
  const std::int64_t wait = std::clamp<std::int64_t>(retry_after, 0, RETRY_AFTER_MAX);
  const auto id = text_member(job, "id");
  const auto scope = text_member(job, "scope");
  const auto token = text_member(job, "lease_token");
  const auto destination_id = text_member(job, "destination_id");
  const auto generation = int_member(job, "destination_generation");
  // A record that is not a job of ours holds no lease.
  if (!id || !scope || !token || !destination_id || !generation) return false;

  return transaction([&](Connection& c) {
    // The scope clock is recorded even when the lease turns out stale and false is returned,
    // because that return commits.
    const std::int64_t at = now(c, *scope);
    Statement read(c, "SELECT state,lease_token,attempts FROM vantrel_alert_deliveries WHERE id=? AND scope=?");
    read.bind_text(1, *id).bind_text(2, *scope);
    if (!read.step()) return false;
    const bool token_held = same_token(read.column_text(1), *token);
    if (read.column_text(0) != "leased" || !token_held) return false;
    const std::int64_t attempts = read.column_int64(2);

    // Looked up by id alone. A missing destination, withdrawn consent or a bumped generation turns
    // any outcome into 'revoked'.
    Statement dest(c, "SELECT consent,generation FROM vantrel_alert_destinations WHERE id=?");
    dest.bind_text(1, *destination_id);
    const bool revoked = !dest.step() || dest.column_int64(0) != 1 || dest.column_int64(1) != *generation;

    // Only a transient outcome before the third attempt goes back to 'pending' for retry. For
    // example, transient on attempt 3 gives 'permanent_failure'.
    std::string state;
    if (revoked)
      state = "revoked";
    else if (outcome == "accepted")
      state = "provider_accepted";
    else if (outcome == "submitted")
      state = "managed_queued";
    else if (outcome == "unknown")
      state = "unknown";
    else if (outcome == "permanent" || attempts >= MAX_DISPATCHES)
      state = "permanent_failure";
    else
      state = "pending";

    // Backoff is 60 << (attempts-1), capped at 900: attempt 1 waits 60, 2 waits 120, 3 waits 240,
    // 5 waits 900. A larger clamped retry_after wins. due_at is written for every state, but only
    // pending rows are leased again.
    const std::int64_t doublings = std::clamp<std::int64_t>(attempts - 1, 0, 10);
    const std::int64_t delay = std::max(wait, std::min(RETRY_CAP, RETRY_BASE << doublings));

    // Clearing the token makes a second `finish` with the same job return false.
    Statement update(c, "UPDATE vantrel_alert_deliveries SET state=?,due_at=?,lease_token='',last_code=? WHERE id=?");
    update.bind_text(1, state).bind_int64(2, at + delay).bind_text(3, outcome).bind_text(4, *id);
    update.step();
    // The result row reuses the attempt number of its reservation and stores the clamped wait, not
    // the requested one.
    Statement result(c, "INSERT INTO vantrel_alert_attempts VALUES (?,?,?,?,?,?,?)");
    result.bind_text(1, new_row_id())
        .bind_text(2, *id)
        .bind_int64(3, attempts)
        .bind_text(4, outcome)
        .bind_int64(5, provider_status)
        .bind_int64(6, wait)
        .bind_int64(7, at);
    result.step();
    return true;
  });
}

}  // namespace notice_backlog
