// The dashboard's alert actions and the alerts view.
#include <initializer_list>
#include <string_view>

#include "core/sqlite.hpp"
#include "pricewright/notice_hub.hpp"

namespace notice_hub {

using core::json::Array;
using core::json::Object;
using core::json::Value;

namespace {

// Every refusal leaves by throwing an AlertError that carries only the code, so no part of the
// dashboard's data travels in the error.
[[noreturn]] void refuse(const char* code) { throw AlertError(code); }

// The member names of `data` are exactly `names`.
bool keys_are(const Object& data, std::initializer_list<std::string_view> names) {
  // Comparing the count first and then checking each required name rejects both extra and missing
  // members. For example, {"webhook", "consent", "x"} fails at once because 3 differs from 2.
  if (data.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!data.contains(name)) return false;
  }
  return true;
}

// Only the JSON boolean true passes; 1, "true" or any other truthy value is refused, so consent
// has to be given explicitly.
bool exactly_true(const Value& v) { return v.is_bool() && v.as_bool(); }

// A missing member (null pointer) or a non-text value never matches, so find() results can be
// passed straight in.
bool is_text(const Value* v, std::string_view text) { return v != nullptr && v->is_string() && v->as_string() == text; }

// "Discord …" and the last 4 characters of the webhook id (the
// second-to-last segment of the address).
std::string discord_mask(const std::string& url) {
  // Example: for ".../webhooks/123456789012345678/token", last is the slash before the token and
  // before is the slash before the id. The id is then "123456789012345678" and the mask is
  // "Discord …5678".
  const std::size_t last = url.rfind('/');
  // The last == 0 case is excluded so that last - 1 cannot wrap around below zero.
  const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : url.rfind('/', last - 1);
  std::string id;
  if (last != std::string::npos && before != std::string::npos) id = url.substr(before + 1, last - before - 1);
  // An id of four or fewer characters is shown whole. Without two slashes the id stays empty and
  // the mask is only the prefix.
  return "Discord \u2026" + (id.size() > 4 ? id.substr(id.size() - 4) : id);
}

}  // namespace

// Each branch checks the exact member set before it writes anything. Branches that change state
// end with wake.set(), so the worker leaves its pass wait early, and then return the fresh view.
Object NoticeHub::action(const std::string& action, const Object& data) {
  if (stop.is_set()) refuse("alert_service_stopping");
  // "view" returns without looking at data.
  if (action == "view") return view();

  if (action == "discord") {
    const Value* consent = data.find("consent");
    // Consent is checked before the address, so a request without consent gets the consent refusal
    // even when its webhook is also malformed.
    if (!keys_are(data, {"webhook", "consent"}) || consent == nullptr || !exactly_true(*consent))
      refuse("alert_explicit_consent_required");
    // This either returns the text unchanged or throws, so a refused address is never sealed or
    // stored.
    const std::string url = notice_courier::validate_webhook(data.at("webhook"));
    const std::string mask = discord_mask(url);
    // The full address exists only inside the sealed record. The row keeps the mask for display
    // and the cipher for delivery.
    const std::string cipher = seal(Value(Object{{"webhook", Value(url)}}));
    queue.add_destination(SCOPE, "discord", mask, cipher, true);
    wake.set();
    return view();
  }

  if (action == "managed") {
    const Value* consent = data.find("consent");
    // Here false is accepted as the opt-out. A missing or non-boolean consent is refused.
    if (!keys_are(data, {"consent"}) || consent == nullptr || !consent->is_bool())
      refuse("alert_explicit_consent_required");
    const bool opted_in = consent->as_bool();
    // The preference row is written before the in-memory flag changes, so a storage failure throws
    // and leaves managed_enabled as it was. The upsert keeps the single row with id 1 that the
    // table's CHECK allows.
    notice_backlog::with_connection(queue.connect, [&](core::sqlite::Connection& c) {
      core::sqlite::Statement upsert(c,
                                     "INSERT INTO vantrel_alert_local_preferences VALUES (1,?) "
                                     "ON CONFLICT(id) DO UPDATE SET managed=excluded.managed");
      upsert.bind_int64(1, opted_in ? 1 : 0);
      upsert.step();
    });
    managed_enabled.store(opted_in);
    // Opting out drops the managed session and revokes every consented destination that is not a
    // Discord row, leaving Discord rows untouched.
    if (!opted_in) {
      managed->invalidate();
      const Object local = queue.view(SCOPE);
      for (const Value& record : local.at("destinations").as_array()) {
        if (is_text(record.find("channel"), "discord")) continue;
        const Value* record_consent = record.find("consent");
        // Rows whose consent is missing or falsy are skipped, so only rows that are still
        // consented get revoked.
        if (record_consent == nullptr || core::json::is_falsy(*record_consent)) continue;
        queue.revoke(SCOPE, record["id"].as_string());
      }
    }
    wake.set();
    return view();
  }

  if (action == "rule") {
    if (!keys_are(data, {"code", "channel", "enabled", "cooldown", "quiet"})) refuse("alert_rule_invalid");
    // Only Discord rules can be set here. Rules for other channels are written by sync_managed
    // from the managed service's status.
    if (!is_text(data.find("channel"), "discord")) refuse("alert_managed_rules_use_account");
    queue.configure_rule(SCOPE, data.at("code"), data.at("channel"), data.at("enabled"), data.at("cooldown"),
                         data.at("quiet"));
    wake.set();
    return view();
  }

  if (action == "test" || action == "revoke" || action == "confirm") {
    if (!keys_are(data, {"destination_id"})) refuse("alert_data_invalid");
    const Value& id_value = data.at("destination_id");
    // An id that is not text matches no row.
    if (!id_value.is_string()) refuse("alert_destination_not_found");
    const std::string& id = id_value.as_string();
    const Object destination = queue.destination(SCOPE, id);
    // Only Discord destinations can be tested, revoked or confirmed here. Any other channel is
    // refused.
    if (!is_text(destination.find("channel"), "discord")) refuse("alert_managed_consent_use_account");
    if (action == "test") {
      queue.test(SCOPE, id);
    } else if (action == "revoke") {
      queue.revoke(SCOPE, id);
    } else {
      // Confirmation needs a recent record of the test notification to this destination in state
      // "provider_accepted". A test that is still queued or was refused gives
      // "alert_test_arrival_not_ready".
      const Object local = queue.view(SCOPE);
      bool arrived = false;
      for (const Value& record : local.at("recent").as_array()) {
        if (is_text(record.find("destination_id"), id) && is_text(record.find("code"), "test_notification") &&
            is_text(record.find("state"), "provider_accepted")) {
          arrived = true;
          break;
        }
      }
      if (!arrived) refuse("alert_test_arrival_not_ready");
      queue.confirm(SCOPE, id, true);
    }
    wake.set();
    return view();
  }

  if (action == "pairing") {
    // Pairing takes no data and needs the opt-in. It returns the managed service's reply instead
    // of the view.
    if (!data.empty() || !managed_enabled.load()) refuse("alert_managed_opt_in_required");
    return managed->call("pairing");
  }

  refuse("alert_action_invalid");
}

Object NoticeHub::view() const {
  Object result = queue.view(SCOPE);
  Object events;
  for (const notice_terms::EventKind& kind : notice_terms::EVENTS) {
    // test_notification is left out of the event catalogue that the dashboard receives.
    if (kind.code == "test_notification") continue;
    events.append_unchecked(std::string(kind.code), Value(Object{{"severity", Value(kind.severity)},
                                                                 {"source", Value(kind.source)},
                                                                 {"title", Value(kind.title)}}));
  }
  result.set("events", Value(std::move(events)));
  result.set("managed_enabled", Value(managed_enabled.load()));
  // managed_state() and last_error() each copy their value under state_mutex_, so each one is
  // whole. The two reads are separate and may come from different worker steps.
  result.set("managed", Value(managed_state()));
  result.set("last_error", Value(last_error()));
  result.set("account_url", Value(account_url()));
  result.set("extras", Value(EXTRAS));
  return result;
}

}  // namespace notice_hub
