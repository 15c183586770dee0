// Rental and unresolved-write observations and their tables.
#include <map>
#include <optional>
#include <set>

#include "core/sqlite.hpp"
#include "pricewright/vantrel_notices.hpp"

namespace vantrel_notices {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::Connection;
using core::sqlite::Statement;

// Defines three tables per scope. A baseline row marks that a complete rentals pass has run. The
// rentals table keeps each remembered rental's rig and active or completed state. A counters table
// keeps the share counters per device. IF NOT EXISTS makes applying the schema on every
// construction harmless.
const char* const OBSERVATION_SCHEMA =
    "CREATE TABLE IF NOT EXISTS vantrel_alert_rental_baseline ("
    "scope TEXT PRIMARY KEY, ready INTEGER NOT NULL, updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_rentals ("
    "scope TEXT NOT NULL, rental_id TEXT NOT NULL, rig_id TEXT NOT NULL, state TEXT NOT NULL, "
    "updated_at INTEGER NOT NULL, PRIMARY KEY(scope, rental_id));\n"
    "CREATE TABLE IF NOT EXISTS vantrel_alert_counters ("
    "scope TEXT NOT NULL, device TEXT NOT NULL, rig_id TEXT NOT NULL, accepted TEXT NOT NULL, "
    "rejected TEXT NOT NULL, observed_at INTEGER NOT NULL, PRIMARY KEY(scope, device));\n";

namespace {

// Every refusal here is an AlertError that carries only a code.
[[noreturn]] void refuse(const char* code) { throw AlertError(code); }

// Only a JSON boolean counts, so a missing, null, numeric or text value is neither exactly true
// nor exactly false.
bool exactly_true(const Value& v) { return v.is_bool() && v.as_bool(); }
bool exactly_false(const Value& v) { return v.is_bool() && !v.as_bool(); }

struct StoredRental {
  std::string rig_id;
  std::string state;
};

// Returns nullopt when this scope has never stored the rental.
std::optional<StoredRental> stored_rental(Connection& c, const std::string& scope, const std::string& rental_id) {
  Statement st(c, "SELECT rig_id,state FROM vantrel_alert_rentals WHERE scope=? AND rental_id=?");
  st.bind_text(1, scope).bind_text(2, rental_id);
  if (!st.step()) return std::nullopt;
  return StoredRental{st.column_text(0), st.column_text(1)};
}

// Compares ids only and stops at the first repeat.
bool has_duplicate(const std::vector<OwnerRental>& rows) {
  std::set<std::string> ids;
  for (const OwnerRental& row : rows) {
    if (!ids.insert(row.id).second) return true;
  }
  return false;
}

// One rental's (or unresolved write's) event and row, undone together when the
// intake's rate limit refuses the event: the subject stays as it was and a
// later pass raises it.
// Every other error leaves the savepoint to the caller's transaction, which
// undoes the whole pass.
template <class F>
bool within_savepoint(Connection& c, F&& body) {
  // This savepoint nests inside the transaction opened by queue.transaction, so releasing it
  // commits nothing on its own.
  c.exec("SAVEPOINT vantrel_rental");
  try {
    body();
  } catch (const AlertError& e) {
    // Only the rate-limit code is absorbed. Rolling back to the savepoint and then releasing it
    // drops the event and the row write together but keeps the earlier work of the pass. false
    // tells the caller the body was undone.
    if (e.code() != "alert_event_rate_limited") throw;
    c.exec("ROLLBACK TO vantrel_rental");
    c.exec("RELEASE vantrel_rental");
    return false;
  }
  c.exec("RELEASE vantrel_rental");
  return true;
}

// The text rule of unresolved-write records: falsy values give "".
std::string record_text(const Value* value) {
  // A missing member and any value that is_falsy accepts both become "", which uncertain skips as
  // an empty execution id or as a rig id that fails is_listing_id.
  if (value == nullptr || core::json::is_falsy(*value)) return {};
  return core::json::text_form(*value);
}

}  // namespace

AlertObservations::AlertObservations(notice_backlog::AlertQueue queue_in, std::string scope_in)
    : queue(std::move(queue_in)), scope(std::move(scope_in)) {
  // The schema is applied on its own connection, outside any pass transaction.
  notice_backlog::with_connection(queue.connect, [](Connection& c) { c.exec(OBSERVATION_SCHEMA); });
}

// Returns how many events queue.emit accepted. Both pages are checked before the transaction
// opens, so a refused pass reads and writes nothing.
int AlertObservations::rentals(const std::vector<OwnerRental>& active, const std::vector<OwnerRental>& completed,
                               bool active_complete, const std::set<std::string>& known_rigs) const {
  // Without the full active listing, the pass records nothing, emits nothing and returns 0.
  if (!active_complete) return 0;
  if (has_duplicate(active) || has_duplicate(completed)) refuse("alert_rental_pages_duplicate");
  {
    // A rental id that appears in both the live and the history listing refuses the pass.
    std::set<std::string> live;
    for (const OwnerRental& row : active) live.insert(row.id);
    for (const OwnerRental& row : completed) {
      if (live.count(row.id) != 0) refuse("alert_rental_history_conflicts_with_live");
    }
  }
  return queue.transaction([&](Connection& c) {
    int count = 0;
    const std::int64_t now = queue.now(c, scope);
    // On the first pass for a scope there is no baseline row, so rentals already running are
    // stored without events; the marker written at the end turns announcements on for later
    // passes.
    bool baseline = false;
    {
      Statement st(c, "SELECT ready FROM vantrel_alert_rental_baseline WHERE scope=?");
      st.bind_text(1, scope);
      baseline = st.step();
    }
    for (const OwnerRental& row : active) {
      // Rentals on rigs outside known_rigs, and rentals the listing already marks as ended, are
      // neither stored nor announced.
      if (known_rigs.count(row.rig_id) == 0 || exactly_true(row.ended)) continue;
      const auto stored = stored_rental(c, scope, row.id);
      // A stored rental that moved to another rig, or that was already completed, cannot become
      // active again.
      if (stored && (stored->rig_id != row.rig_id || stored->state == "completed"))
        refuse("alert_rental_identity_changed");
      within_savepoint(c, [&] {
        // Only a rental not yet stored raises rental_started; for a known one the upsert only
        // refreshes updated_at.
        if (!stored && baseline) {
          const Value started(notice_terms::event("rental_started", row.rig_id,
                                                  Value(Array{Value("owner-rental"), Value(row.id)}), now));
          if (queue.emit(c, scope, started, now)) ++count;
        }
        Statement upsert(c,
                         "INSERT INTO vantrel_alert_rentals VALUES (?,?,?,'active',?) "
                         "ON CONFLICT(scope,rental_id) DO UPDATE SET updated_at=excluded.updated_at");
        upsert.bind_text(1, scope).bind_text(2, row.id).bind_text(3, row.rig_id).bind_int64(4, now);
        upsert.step();
      });
    }
    for (const OwnerRental& row : completed) {
      const auto stored = stored_rental(c, scope, row.id);
      // Only rentals this scope remembers as active can end; unknown ids, completed rentals and
      // unknown rigs are skipped without refusal.
      if (!stored || stored->state != "active" || known_rigs.count(row.rig_id) == 0) continue;
      // The history row must keep its rig and must not say ended is false; a missing ended passes.
      if (stored->rig_id != row.rig_id || exactly_false(row.ended)) refuse("alert_rental_completed_identity_invalid");
      within_savepoint(c, [&] {
        const Value ended(notice_terms::event("rental_ended", row.rig_id,
                                              Value(Array{Value("completed-owner-rental"), Value(row.id)}), now));
        if (queue.emit(c, scope, ended, now)) ++count;
        Statement update(
            c, "UPDATE vantrel_alert_rentals SET state='completed',updated_at=? WHERE scope=? AND rental_id=?");
        update.bind_int64(1, now).bind_text(2, scope).bind_text(3, row.id);
        update.step();
      });
    }
    // Written after both loops on every complete pass, even one with no rows.
    Statement mark(c,
                   "INSERT INTO vantrel_alert_rental_baseline VALUES (?,1,?) "
                   "ON CONFLICT(scope) DO UPDATE SET updated_at=excluded.updated_at");
    mark.bind_text(1, scope).bind_int64(2, now);
    mark.step();
    return count;
  });
}

// Records each unresolved write once per scope as an incident row and, from the second pass on,
// emits an uncertain_price_write event for each new one.
void AlertObservations::uncertain(const Array& rows) const {
  // Execution id -> listing id, first position kept, last listing id wins.
  std::vector<std::string> order;
  std::map<std::string, std::string> listing;
  for (const Value& record : rows) {
    const Value* execution = record.is_object() ? record.find("execution_id") : nullptr;
    const Value* rig = record.is_object() ? record.find("rig_id") : nullptr;
    std::string key = record_text(execution);
    // insert_or_assign reports fresh only on an id's first sighting, so order keeps first
    // positions while the map ends with the last rig id. For example, (A,1),(B,2),(A,3) give order
    // A,B with A mapped to 3.
    auto [at, fresh] = listing.insert_or_assign(key, record_text(rig));
    if (fresh) order.push_back(std::move(key));
  }
  queue.transaction([&](Connection& c) {
    const std::int64_t now = queue.now(c, scope);
    // The 'uncertain-initialized' row works like the rental baseline: it is absent on the first
    // pass, so writes present then are remembered without events.
    bool initialised = false;
    {
      Statement st(c,
                   "SELECT 1 FROM vantrel_alert_incidents WHERE scope=? AND subject='uncertain-initialized' "
                   "AND code='uncertain_price_write'");
      st.bind_text(1, scope);
      initialised = st.step();
    }
    for (const std::string& execution_id : order) {
      const std::string& rig_id = listing.at(execution_id);
      if (execution_id.empty() || !is_listing_id(rig_id)) continue;
      // The subject is a digest of the execution id, so a given id always maps to the same
      // incident row, and the seen check below skips it on later passes.
      const std::string subject = "intent-" + notice_terms::digest(Value(execution_id));
      {
        Statement seen(c,
                       "SELECT 1 FROM vantrel_alert_incidents WHERE scope=? AND subject=? "
                       "AND code='uncertain_price_write'");
        seen.bind_text(1, scope).bind_text(2, subject);
        if (seen.step()) continue;
      }
      // Like a rental: a write whose event the rate limit refuses stays
      // unremembered for a later pass instead of refusing every pass.
      within_savepoint(c, [&] {
        if (initialised) {
          const Value record(notice_terms::event("uncertain_price_write", rig_id,
                                                 Value(Array{Value("intent"), Value(execution_id)}), now));
          queue.emit(c, scope, record, now);
        }
        // The row is inserted even when no event was emitted, which is what keeps the first pass
        // silent.
        Statement insert(c, "INSERT INTO vantrel_alert_incidents VALUES (?,?,'uncertain_price_write','true',0,?)");
        insert.bind_text(1, scope).bind_text(2, subject).bind_int64(3, now);
        insert.step();
      });
    }
    Statement marker(c,
                     "INSERT OR IGNORE INTO vantrel_alert_incidents VALUES "
                     "(?,'uncertain-initialized','uncertain_price_write','true',0,?)");
    marker.bind_text(1, scope).bind_int64(2, now);
    marker.step();
  });
}

void AlertObservations::reset_provider_baseline() const {
  queue.transaction([&](Connection& c) {
    queue.now(c, scope);  // only the clock check
    // Forgets this scope's remembered rentals, its baseline row and its rental incident rows, so
    // the next complete pass is again a silent baseline pass. Uncertain-write incidents and share
    // counters are kept.
    for (const char* sql :
         {"DELETE FROM vantrel_alert_rentals WHERE scope=?", "DELETE FROM vantrel_alert_rental_baseline WHERE scope=?",
          "DELETE FROM vantrel_alert_incidents WHERE scope=? AND code IN "
          "('rental_started','rental_ended')"}) {
      Statement st(c, sql);
      st.bind_text(1, scope);
      st.step();
    }
  });
}

}  // namespace vantrel_notices
