#include "pricewright/customer_web/routes.hpp"

#include "core/errors.hpp"

namespace customer_web {

namespace {

using core::json::Object;
using core::json::Value;

// Code points of a JSON string (UTF-8, or WTF-8 with a lone surrogate):
// every byte that does not continue a sequence starts one.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::int64_t revision_member(const Object& body) {
  const Value* v = body.find("expected_revision");
  if (!v || !v->is_integer()) throw core::ValueError("revision_invalid");
  const std::optional<std::int64_t> n = v->as_int64();
  if (!n) throw core::ValueError("revision_invalid");
  return *n;
}

}  // namespace

std::string text_member(const Object& body, std::string_view name, std::size_t max) {
  const Value* v = body.find(name);
  if (!v || !v->is_string() || code_points(v->as_string()) > max) throw core::ValueError("field_invalid");
  return v->as_string();
}

bool flag_member(const Object& body, std::string_view name) {
  const Value* v = body.find(name);
  return v && v->is_bool() && v->as_bool();
}

Value dispatch(DashboardService& service, std::string_view target, const Object& body) {
  service.ensure_running();
  const std::string_view prefix = ALERTS_PREFIX;
  if (target.substr(0, prefix.size()) == prefix) {
    return service.alert_action(std::string(target.substr(prefix.size())), body);
  }
  for (const DeviceRoute& route : DEVICE_ROUTES) {
    if (target != route.target) continue;
    Object payload;
    for (const char* member : route.members) {
      if (member) payload.set(member, text_member(body, member, DEVICE_MEMBER_MAX));
    }
    payload.set("consent", flag_member(body, "consent"));
    payload.set("confirm", flag_member(body, "confirm"));
    return service.local_device_action(route.action, payload);
  }
  if (target == "/api/settings/appearance") {
    std::string layout = text_member(body, "rig_layout", 16);
    std::string density = text_member(body, "rig_density", 16);
    return service.save_ui_preferences(layout, density);
  }
  if (target == "/api/credentials") {
    std::string key = text_member(body, "api_key", 256);
    std::string secret = text_member(body, "api_secret", 256);
    service.save_credentials(key, secret);
    return Value(service.view());
  }
  if (target == "/api/rigs/refresh") return service.refresh();
  if (target == "/api/policy/save") {
    const std::int64_t revision = revision_member(body);
    std::string rig_id = text_member(body, "rig_id", 20);
    const Value* policy = body.find("policy");
    const bool confirm = flag_member(body, "confirm_automation");
    return service.save_policy(rig_id, policy ? *policy : Value(), revision, confirm);
  }
  if (target == "/api/price/preview") {
    std::string rig_id = text_member(body, "rig_id", 20);
    std::string currency = text_member(body, "currency", 5);
    return service.preview(rig_id, currency);
  }
  if (target == "/api/price/apply") {
    std::string token = text_member(body, "preview_token", 256);
    return service.apply(token, flag_member(body, "confirm"));
  }
  if (target == "/api/market") {
    std::string rig_id = text_member(body, "rig_id", 20);
    std::string currency = text_member(body, "currency", 5);
    return service.market(rig_id, currency);
  }
  if (target == "/api/rentals") return service.rentals(flag_member(body, "history"));
  if (target == "/api/history") return service.history();
  if (target == "/api/automation/start") return service.start_automation();
  if (target == "/api/automation/stop") return service.stop();
  throw core::ValueError("route_not_found");
}

}  // namespace customer_web
