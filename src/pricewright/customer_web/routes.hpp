#pragma once
// The dashboard's POST routes: the service refuses work once shutdown began,
// the route is picked by the raw request target (byte for byte; only the
// alerts route by prefix), the members the route reads are checked left to
// right, then exactly one operation of the service runs. The routes are one
// table in routes.cpp, a row each: target, argument reader, service call; a
// new route is a row there and its operation in DashboardService.
//
// Threads: keeps no state; any number of requests at once.
// Throws: core::ValueError "field_invalid" (a text member missing, not a
// string or too long), "revision_invalid" (expected_revision not an integer
// that fits 64 bits), "route_not_found"; the service's refusals unchanged.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/customer_web/dashboard_service.hpp"

namespace customer_web {

inline constexpr const char* ALERTS_PREFIX = "/api/alerts/";

struct DeviceRoute {
  const char* target;
  const char* action;
  const char* members[2];  // nullptr where the route has fewer
};
inline constexpr DeviceRoute DEVICE_ROUTES[] = {
    {"/api/devices/view", "view", {nullptr, nullptr}},
    {"/api/devices/inspect", "inspect", {"adapter", "address"}},
    {"/api/devices/discover", "discover", {"adapter", "cidr"}},
    {"/api/devices/pair", "pair", {"candidate_token", "rig_id"}},
    {"/api/devices/refresh", "refresh", {"physical_id", nullptr}},
    {"/api/devices/unpair", "unpair", {"physical_id", nullptr}},
};
inline constexpr std::size_t DEVICE_MEMBER_MAX = 253;

// A text member of at most `max` code points, passed on unchanged.
std::string text_member(const core::json::Object& body, std::string_view name, std::size_t max = 256);
// True exactly when the member is the JSON literal true.
bool flag_member(const core::json::Object& body, std::string_view name);

// Runs the route of `target` for the request body `body`.
core::json::Value dispatch(DashboardService& service, std::string_view target, const core::json::Object& body);

}  // namespace customer_web
