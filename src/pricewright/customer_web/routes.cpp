#include "pricewright/customer_web/routes.hpp"

#include <functional>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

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

namespace {

// The member readers: each checks and converts one body member.
struct Text {
  const char* name;
  std::size_t max;
  std::string operator()(const Object& body) const { return text_member(body, name, max); }
};
struct Flag {
  const char* name;
  bool operator()(const Object& body) const { return flag_member(body, name); }
};
// Any JSON value, passed on unchanged; absent gives null.
struct Any {
  const char* name;
  Value operator()(const Object& body) const {
    const Value* v = body.find(name);
    return v ? *v : Value();
  }
};
struct Revision {
  std::int64_t operator()(const Object& body) const { return revision_member(body); }
};
// A device action's payload: its text members in order, then both flags.
struct DevicePayload {
  const DeviceRoute* route;
  Object operator()(const Object& body) const {
    Object payload;
    for (const char* member : route->members) {
      if (member) payload.set(member, text_member(body, member, DEVICE_MEMBER_MAX));
    }
    payload.set("consent", flag_member(body, "consent"));
    payload.set("confirm", flag_member(body, "confirm"));
    return payload;
  }
};

// The members a route reads, as one reader giving their values in order.
template <typename... Readers>
struct Reads {
  std::tuple<Readers...> readers;
  auto operator()(const Object& body) const {
    // A braced list evaluates left to right: the first failing member wins.
    return std::apply([&](const auto&... r) { return std::tuple<decltype(r(body))...>{r(body)...}; }, readers);
  }
};
template <typename... Readers>
Reads<Readers...> reads(Readers... readers) {
  return {{readers...}};
}

// One exact-target route: its members are read and checked before the
// service call runs with them.
struct PostRoute {
  std::string_view target;
  std::function<Value(DashboardService&, const Object&)> run;
};

// A row of the table: target, argument reader, service call (a member of the
// service, or a function taking the service and then the arguments).
template <typename Reader, typename Call>
PostRoute route(std::string_view target, Reader read, Call call) {
  return {target, [read, call](DashboardService& service, const Object& body) {
            return std::apply([&](auto&&... args) { return Value(std::invoke(call, service, std::move(args)...)); },
                              read(body));
          }};
}

// The calls that do more than hand their arguments on.
Value save_credentials_then_view(DashboardService& service, const std::string& key, const std::string& secret) {
  service.save_credentials(key, secret);
  return Value(service.view());
}
Value save_policy(DashboardService& service, std::int64_t revision, const std::string& rig_id, const Value& policy,
                  bool confirm_automation) {
  return service.save_policy(rig_id, policy, revision, confirm_automation);
}

// The exact-target routes; the alerts route, matched by prefix, comes first.
const std::vector<PostRoute>& post_routes() {
  static const std::vector<PostRoute> routes = [] {
    std::vector<PostRoute> out;
    for (const DeviceRoute& device : DEVICE_ROUTES) {
      const std::string action = device.action;
      out.push_back(route(device.target, reads(DevicePayload{&device}),
                          [action](DashboardService& service, const Object& payload) {
                            return service.local_device_action(action, payload);
                          }));
    }
    const PostRoute rest[] = {
        route("/api/settings/appearance", reads(Text{"rig_layout", 16}, Text{"rig_density", 16}),
              &DashboardService::save_ui_preferences),
        route("/api/credentials", reads(Text{"api_key", 256}, Text{"api_secret", 256}), save_credentials_then_view),
        route("/api/rigs/refresh", reads(), &DashboardService::refresh),
        route("/api/policy/save", reads(Revision{}, Text{"rig_id", 20}, Any{"policy"}, Flag{"confirm_automation"}),
              save_policy),
        route("/api/price/preview", reads(Text{"rig_id", 20}, Text{"currency", 5}), &DashboardService::preview),
        route("/api/price/apply", reads(Text{"preview_token", 256}, Flag{"confirm"}), &DashboardService::apply),
        route("/api/market", reads(Text{"rig_id", 20}, Text{"currency", 5}), &DashboardService::market),
        route("/api/rentals", reads(Flag{"history"}), &DashboardService::rentals),
        route("/api/history", reads(), &DashboardService::history),
        route("/api/automation/start", reads(), &DashboardService::start_automation),
        route("/api/automation/stop", reads(), &DashboardService::stop),
    };
    out.insert(out.end(), std::begin(rest), std::end(rest));
    return out;
  }();
  return routes;
}

}  // namespace

Value dispatch(DashboardService& service, std::string_view target, const Object& body) {
  service.ensure_running();
  const std::string_view prefix = ALERTS_PREFIX;
  if (target.substr(0, prefix.size()) == prefix) {
    return service.alert_action(std::string(target.substr(prefix.size())), body);
  }
  for (const PostRoute& row : post_routes()) {
    if (target == row.target) return row.run(service, body);
  }
  throw core::ValueError("route_not_found");
}

}  // namespace customer_web
