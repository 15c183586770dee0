// The alert worker: managed sync, collection, floor signals and one delivery
// per pass.
#include <chrono>
#include <cmath>
#include <set>

#include "pricewright/api.hpp"
#include "pricewright/notice_hub.hpp"

namespace notice_hub {

using core::json::Array;
using core::json::Object;
using core::json::Value;

namespace {

// The managed channels that sync_managed mirrors into local destination rows.
constexpr std::string_view kMirrored[] = {"email", "push"};

bool exactly_true(const Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }
// A missing member counts as falsy.
bool truthy(const Value* v) { return v != nullptr && !core::json::is_falsy(*v); }
bool is_text(const Value* v, std::string_view text) { return v != nullptr && v->is_string() && v->as_string() == text; }

// A missing member reads as a shared static null, so comparisons treat a missing cooldown or code
// like an explicit null.
const Value& member_or_null(const Object& record, std::string_view key) {
  static const Value null;
  const Value* v = record.find(key);
  return v != nullptr ? *v : null;
}

// A quiet value configure_rule would store as the default rule.
bool absent_quiet(const Value* quiet) {
  return quiet == nullptr || quiet->is_null() || (quiet->is_object() && quiet->as_object().empty()) ||
         (quiet->is_string() && quiet->as_string().empty()) || (quiet->is_array() && quiet->as_array().empty());
}

// The canonical text of the quiet rule configure_rule would store for
// `quiet`, or nothing when it would refuse it.
std::optional<std::string> stored_quiet(const Value* quiet) {
  // A quiet value that quiet_rule refuses becomes nothing. rule_differs then reports a difference,
  // so configure_rule gets to refuse the value itself.
  try {
    const Value rule(notice_terms::quiet_rule(absent_quiet(quiet) ? Value(notice_backlog::DEFAULT_QUIET()) : *quiet));
    return notice_terms::canonical(rule);
  } catch (const AlertError&) {
    return std::nullopt;
  }
}

// Whether the stored rule `current` differs from what configure_rule would
// store for the server's rule: enabled as booleans, cooldown as JSON, quiet
// in its stored (normalised) form, so an omitted quiet is the default rule.
bool rule_differs(const Object& current, bool enabled, const Value& cooldown, const Value* quiet) {
  // Enabled is compared by truthiness, so a stored 1 equals the server's true.
  if (truthy(current.find("enabled")) != enabled) return true;
  if (member_or_null(current, "cooldown") != cooldown) return true;
  const std::optional<std::string> wanted = stored_quiet(quiet);
  const Value* stored = current.find("quiet");
  if (!wanted || stored == nullptr) return true;
  return notice_terms::canonical(*stored) != *wanted;
}

}  // namespace

void NoticeHub::admit() const {
  if (stop.is_set()) throw AlertError("alert_service_stopping");
}

void NoticeHub::run() {
  while (!stop.is_set()) pass();
}

// Any exception from a cycle is replaced by the fixed PASS_FAILED text, so no error detail reaches
// the view.
void NoticeHub::pass() {
  try {
    cycle();
  } catch (...) {
    set_last_error(PASS_FAILED);
  }
  // The wait is 2.0 × 1000 = 2000 ms, and it returns early when wake is set, including during the
  // cycle. Clearing afterwards keeps that wake from shortening the next wait.
  wake.wait(std::chrono::milliseconds(static_cast<int>(PASS_WAIT_SECONDS * 1000)));
  wake.clear();
}

void NoticeHub::cycle() {
  if (stop.is_set()) return;
  const double now = clock->wall();
  // Whole seconds are used for event timestamps and floor buckets.
  const std::int64_t now_whole = static_cast<std::int64_t>(std::floor(now));

  // Managed sync, at most once per interval.
  if (managed_enabled.load() && now - last_managed >= MANAGED_SYNC_INTERVAL) {
    last_managed = now;
    try {
      sync_managed();
      // A successful sync clears any earlier error text, PASS_FAILED included.
      set_last_error("");
    } catch (...) {
      managed->invalidate();
      set_last_error(MANAGED_FAILED);
    }
  }

  // Local state: the enabled rules and whether a destination is ready.
  const Object local = queue.view(SCOPE);
  std::set<std::string> enabled;
  for (const Value& rule : local.at("rules").as_array()) {
    const Value* code = rule.find("code");
    if (truthy(rule.find("enabled")) && code != nullptr && code->is_string()) enabled.insert(code->as_string());
  }
  bool ready = false;
  for (const Value& d : local.at("destinations").as_array()) {
    // A destination counts as ready only when consent, confirmed and canary are all truthy on the
    // same row.
    if (truthy(d.find("consent")) && truthy(d.find("confirmed")) && truthy(d.find("canary"))) ready = true;
  }

  // Collection, at most once per interval.
  if (ready && !enabled.empty() && now - last_collect >= COLLECT_INTERVAL) {
    last_collect = now;
    const std::optional<Object> taken = snapshot();
    if (taken) {
      const Object& snap = *taken;
      const Value* unresolved = snap.find("unresolved");
      // Parts of the snapshot that are missing or of the wrong type are passed on as an empty list
      // or object.
      observations.uncertain(unresolved != nullptr && unresolved->is_array() ? unresolved->as_array() : Array{});
      const Value* devices_view = snap.find("local_devices");
      const Value* devices =
          devices_view != nullptr && devices_view->is_object() ? devices_view->find("devices") : nullptr;
      const Value* aggregates =
          devices_view != nullptr && devices_view->is_object() ? devices_view->find("aggregates") : nullptr;
      observations.health(devices != nullptr && devices->is_array() ? devices->as_array() : Array{},
                          aggregates != nullptr && aggregates->is_object() ? aggregates->as_object() : Object{});
      const Value* known = snap.find("known_rigs");
      // Rentals are fetched only when a rental rule is enabled and some rigs are known, so no
      // marketplace client is built otherwise.
      if ((enabled.count("rental_started") != 0 || enabled.count("rental_ended") != 0) && known != nullptr &&
          known->is_array() && !known->as_array().empty()) {
        std::set<std::string> known_rigs;
        // Ids are compared in their text form, so the number 7 and the text "7" match.
        for (const Value& id : known->as_array()) known_rigs.insert(core::json::text_form(id));
        const std::unique_ptr<api::MrrApiClient> client = client_factory();
        // The fetches call this admission, so they stop with "alert_service_stopping" once stop is
        // set.
        const auto admission = [this] { admit(); };
        const vantrel_notices::RentalScan active = vantrel_notices::fetch_owner_rentals(*client, false, admission);
        const vantrel_notices::RentalScan completed = vantrel_notices::fetch_owner_rentals(*client, true, admission);
        observations.rentals(active.rows, completed.rows, active.complete, known_rigs);
      }
    }
  }

  // Floor signals: raised when a destination is ready and the rule enabled,
  // else discarded.
  while (!stop.is_set()) {
    const std::optional<FloorSignal> signal = signals.take();
    if (!signal) break;
    if (!ready || enabled.count("protected_floor_block") == 0) continue;  // discarded
    // The occurrence pairs a 300-second bucket with the reason. For example, at now 1000 the
    // bucket is 1000 / 300 = 3, so a repeat for the same rig and reason until 1199 yields the same
    // occurrence value.
    const Value occurrence(
        Array{Value(static_cast<long long>(now_whole / FLOOR_BUCKET_SECONDS)), Value(signal->second)});
    queue.emit(SCOPE, Value(notice_terms::event("protected_floor_block", signal->first, occurrence, now_whole)));
  }

  // One delivery: lease a job and check its destination is still authorized.
  if (stop.is_set()) return;
  // At most one job is delivered per pass.
  const std::optional<Object> job = queue.lease(std::string(SCOPE));
  if (!job || !queue.still_authorized(*job) || stop.is_set()) return;

  // Through its channel.
  notice_courier::DeliveryOutcome outcome;
  const Value& destination = job->at("destination");
  if (is_text(destination.find("channel"), "discord")) {
    outcome = discord->send(*job);
  } else if (managed_enabled.load()) {
    try {
      managed->call("events", Object{{"event", job->at("event")}});
      outcome = {"submitted", 200, 0};
    } catch (...) {
      outcome = {"unknown", 0, 0};
    }
  } else {
    // Without the opt-in, the job is settled as permanent and no request is made.
    outcome = {"permanent", 0, 0};
  }

  // The outcome settles the job.
  queue.finish(*job, outcome.outcome, outcome.provider_status, outcome.retry_after);
}

void NoticeHub::sync_managed() {
  // The whole status reply is checked before it is stored, so the view never shows a half-read
  // state.
  const Object state = managed->call("status");
  const Value* destinations = state.find("destinations");
  if (destinations == nullptr || !destinations->is_array()) throw AlertError("alert_managed_state_invalid");
  const Value* rules = state.find("rules");
  // Entries that are not records, or rules that are not a list, are refused
  // like a missing list rather than read half.
  for (const Value& record : destinations->as_array()) {
    if (!record.is_object()) throw AlertError("alert_managed_state_invalid");
  }
  // A missing or null rules list skips rule mirroring. Any other list must hold only objects.
  if (rules != nullptr && !rules->is_null()) {
    if (!rules->is_array()) throw AlertError("alert_managed_state_invalid");
    for (const Value& rule : rules->as_array()) {
      if (!rule.is_object()) throw AlertError("alert_managed_state_invalid");
    }
  }
  set_managed_state(state);

  std::set<std::string> available;
  for (const Value& record : destinations->as_array()) {
    const Value* channel = record.find("channel");
    if (exactly_true(record.find("available")) && channel != nullptr && channel->is_string())
      available.insert(channel->as_string());
  }
  const Object local = queue.view(SCOPE);

  for (std::string_view channel : kMirrored) {
    const std::string name(channel);
    Array pairs;
    for (const Value& record : destinations->as_array()) {
      if (!is_text(record.find("channel"), channel) || !exactly_true(record.find("available"))) continue;
      pairs.emplace_back(
          Array{member_or_null(record.as_object(), "id"), member_or_null(record.as_object(), "generation")});
    }
    // The fingerprint digests the (id, generation) pairs of the channel's available destinations,
    // and the mask embeds its first 12 characters. Any change in those ids or generations
    // therefore changes the mask and marks the rows stale.
    const std::string fingerprint = notice_terms::digest(Value(std::move(pairs)));
    std::vector<Object> existing;
    for (const Value& record : local.at("destinations").as_array()) {
      if (is_text(record.find("channel"), channel) && truthy(record.find("consent")))
        existing.push_back(record.as_object());
    }
    const std::string mask = "Managed " + name + " " + fingerprint.substr(0, 12);
    // The channel is stale when it is no longer available or when any existing row carries a
    // different mask. All existing rows are then revoked, and at most one new row is added.
    bool stale = available.count(name) == 0;
    for (const Object& record : existing) stale = stale || !is_text(record.find("mask"), mask);
    if (stale) {
      for (const Object& record : existing) queue.revoke(SCOPE, record.at("id").as_string());
      existing.clear();
    }
    if (available.count(name) != 0) {
      if (existing.empty()) {
        // The cipher is the fixed text "managed", not a sealed address. Add and confirm are
        // separate calls, which is why the branch below completes an unconfirmed row.
        const Object row = queue.add_destination(SCOPE, name, mask, MANAGED_CIPHER, true);
        queue.confirm(SCOPE, row.at("id").as_string(), true);
      } else {
        // A mirrored row whose add committed but whose confirm did not is
        // finished here, or it would never receive anything.
        for (const Object& record : existing) {
          if (!truthy(record.find("confirmed")) || !truthy(record.find("canary")))
            queue.confirm(SCOPE, record.at("id").as_string(), true);
        }
      }
    }

    if (rules == nullptr || rules->is_null()) continue;
    for (const Value& rule_value : rules->as_array()) {
      const Object& rule = rule_value.as_object();
      if (!is_text(rule.find("channel"), channel)) continue;
      const Value& code = member_or_null(rule, "code");
      std::optional<Object> current;
      // The view is read again for each rule, so a rule written earlier in this same sync is
      // found.
      const Object fresh = queue.view(SCOPE);
      for (const Value& stored : fresh.at("rules").as_array()) {
        if (is_text(stored.find("channel"), channel) && member_or_null(stored.as_object(), "code") == code) {
          current = stored.as_object();
          break;
        }
      }
      const bool enabled = !core::json::is_falsy(rule.at("enabled"));
      const Value& cooldown = member_or_null(rule, "cooldown");
      const Value* quiet = rule.find("quiet");
      // configure_rule is called only for a missing or changed rule, so unchanged rules are not
      // rewritten on every sync.
      if (!current || rule_differs(*current, enabled, cooldown, quiet)) {
        queue.configure_rule(SCOPE, code, Value(name), Value(enabled), cooldown,
                             quiet != nullptr ? std::optional<Value>(*quiet) : std::nullopt);
      }
    }
  }
}

}  // namespace notice_hub
