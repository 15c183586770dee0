/*
 * Tests customer_web::dispatch, which maps a request target and JSON body onto one
 * DashboardService operation. FakeService records every call and answers or fails by operation
 * name. Each route is checked for the operation it calls after ensure_running and for the exact
 * arguments it builds from the checked body members. BareService offers only the four required
 * methods, so any route that needs another operation must refuse as route_not_found. Further tests
 * cover member limits that refuse before any operation runs, the refusal once shutdown has begun,
 * and service errors passed through unchanged.
 */
#include "pricewright/customer_web/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fakes/fake_service.hpp"
#include "support/refusal.hpp"

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

Object body_of(const std::string& json) { return core::json::parse(json).as_object(); }

// One table row: the request target and JSON body, plus the operation and compact arguments that
// dispatch is expected to produce.
struct Route {
  std::string target;
  std::string body;
  std::string operation;
  std::string arguments;  // the call's arguments as compact JSON
};

TEST(Routes, EachRouteCallsOneOperationWithItsCheckedMembers) {
  // Alerts pass everything after "/api/alerts/", query included, as the action. Device payloads
  // keep only known members. consent and confirm become true only for JSON true, so "true", "yes"
  // and 1 give false. Unknown members such as "x" are dropped. A missing policy becomes null, and
  // history defaults to false.
  const Route routes[] = {
      {"/api/alerts/destinations/save", R"({"kind":"discord","x":[1]})", "alert_action",
       R"({"action":"destinations/save","data":{"kind":"discord","x":[1]}})"},
      {"/api/alerts/", R"({})", "alert_action", R"({"action":"","data":{}})"},
      {"/api/alerts/a?b=1", R"({})", "alert_action", R"({"action":"a?b=1","data":{}})"},
      {"/api/devices/view", R"({})", "local_device_action",
       R"({"action":"view","payload":{"consent":false,"confirm":false}})"},
      {"/api/devices/inspect", R"({"address":"10.0.0.2","adapter":"cgminer","consent":true,"x":1})",
       "local_device_action",
       R"({"action":"inspect","payload":{"adapter":"cgminer","address":"10.0.0.2","consent":true,"confirm":false}})"},
      {"/api/devices/discover", R"({"adapter":"a","cidr":"10.0.0.0/24","consent":"true"})", "local_device_action",
       R"({"action":"discover","payload":{"adapter":"a","cidr":"10.0.0.0/24","consent":false,"confirm":false}})"},
      {"/api/devices/pair", R"({"candidate_token":"t","rig_id":"","confirm":true})", "local_device_action",
       R"({"action":"pair","payload":{"candidate_token":"t","rig_id":"","consent":false,"confirm":true}})"},
      {"/api/devices/refresh", R"({"physical_id":"p","confirm":1})", "local_device_action",
       R"({"action":"refresh","payload":{"physical_id":"p","consent":false,"confirm":false}})"},
      {"/api/devices/unpair", R"({"physical_id":"p","confirm":true})", "local_device_action",
       R"({"action":"unpair","payload":{"physical_id":"p","consent":false,"confirm":true}})"},
      {"/api/settings/appearance", R"({"rig_layout":"cards","rig_density":" x "})", "save_ui_preferences",
       R"({"layout":"cards","density":" x "})"},
      {"/api/rigs/refresh", R"({"x":1})", "refresh", R"({})"},
      {"/api/policy/save", R"({"rig_id":"7","expected_revision":0,"policy":"not an object"})", "save_policy",
       R"({"rig_id":"7","policy":"not an object","expected_revision":0,"confirm_automation":false})"},
      {"/api/policy/save", R"({"rig_id":"7","expected_revision":-3,"confirm_automation":true})", "save_policy",
       R"({"rig_id":"7","policy":null,"expected_revision":-3,"confirm_automation":true})"},
      {"/api/price/preview", R"({"rig_id":"12","currency":"BTC"})", "preview", R"({"rig_id":"12","currency":"BTC"})"},
      {"/api/price/apply", R"({"preview_token":"tok","confirm":true})", "apply",
       R"({"preview_token":"tok","explicit_confirmation":true})"},
      {"/api/price/apply", R"({"preview_token":"tok","confirm":"yes"})", "apply",
       R"({"preview_token":"tok","explicit_confirmation":false})"},
      {"/api/market", R"({"rig_id":"12","currency":"LTC"})", "market", R"({"rig_id":"12","currency":"LTC"})"},
      {"/api/rentals", R"({"history":true})", "rentals", R"({"history":true})"},
      {"/api/rentals", R"({})", "rentals", R"({"history":false})"},
      {"/api/history", R"({})", "history", R"({})"},
      {"/api/automation/start", R"({})", "start_automation", R"({})"},
      {"/api/automation/stop", R"({})", "stop", R"({})"},
  };
  for (const Route& r : routes) {
    fakes::FakeService service;
    // Only the expected operation gets an answer, so the result matches only when dispatch called
    // that operation and returned its answer unchanged.
    service.answer(r.operation, Object{{"answer", r.operation}});
    const Value result = customer_web::dispatch(service, r.target, body_of(r.body));
    EXPECT_EQ(result, Value(Object{{"answer", r.operation}})) << r.target;
    const auto calls = service.calls();
    // Exactly two calls, with ensure_running first, so dispatch runs ensure_running before every
    // routed operation.
    ASSERT_EQ(calls.size(), 2u) << r.target;
    EXPECT_EQ(calls[0].operation, "ensure_running");
    EXPECT_EQ(calls[1].operation, r.operation) << r.target;
    EXPECT_EQ(core::json::write_compact(Value(calls[1].arguments)), r.arguments) << r.target;
  }
}

// A service that offers only what every service must.
class BareService : public customer_web::DashboardService {
 public:
  void ensure_running() override {}
  void begin_shutdown() override {}
  customer_web::ShutdownResult shutdown(double) override { return {}; }
  Object view() override { return Object{}; }
};

// Each of these routes needs an operation BareService lacks, "/api/devices/view" and
// "/api/credentials" included. "<answered>" is the code when dispatch returns, so a route that
// answers fails the comparison.
TEST(Routes, AnOperationTheServiceDoesNotOfferRefusesAsAnUnknownRoute) {
  const std::pair<std::string, std::string> routes[] = {
      {"/api/alerts/x", R"({})"},
      {"/api/devices/view", R"({})"},
      {"/api/settings/appearance", R"({"rig_layout":"cards","rig_density":"compact"})"},
      {"/api/credentials", R"({"api_key":"k","api_secret":"s"})"},
      {"/api/rigs/refresh", R"({})"},
      {"/api/policy/save", R"({"rig_id":"7","expected_revision":0})"},
      {"/api/price/preview", R"({"rig_id":"12","currency":"BTC"})"},
      {"/api/price/apply", R"({"preview_token":"tok"})"},
      {"/api/market", R"({"rig_id":"12","currency":"BTC"})"},
      {"/api/rentals", R"({})"},
      {"/api/history", R"({})"},
      {"/api/automation/start", R"({})"},
      {"/api/automation/stop", R"({})"},
  };
  for (const auto& [target, body] : routes) {
    BareService service;
    EXPECT_EQ(
        support::bare_refusal_code<core::ValueError>(
            [&service, &target = target, &body = body] { customer_web::dispatch(service, target, body_of(body)); },
            "<answered>"),
        "route_not_found")
        << target;
  }
}

// The credentials route saves the key and secret, then answers with the service's view rather than
// the result of the save.
TEST(Routes, CredentialsSaveThenAnswerTheView) {
  fakes::FakeService service;
  service.answer("view", Object{{"credential_configured", true}});
  const Value result =
      customer_web::dispatch(service, "/api/credentials", body_of(R"({"api_key":"k","api_secret":"s"})"));
  EXPECT_EQ(result, Value(Object{{"credential_configured", true}}));
  // operations() leaves out ensure_running, so the two entries are the save and the view.
  const auto ops = service.operations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].operation, "save_credentials");
  EXPECT_EQ(core::json::write_compact(Value(ops[0].arguments)), R"({"api_key":"k","api_secret":"s"})");
  EXPECT_EQ(ops[1].operation, "view");
}

// adapter allows 253 of whatever unit the limit counts; a253 plus one more "a" fails. e253 is 506
// bytes and passes, so the limit is not bytes. rig_id fails at 21 characters but may be empty.
// currency fails at six characters. expected_revision must be an integer, so 3.0, true, "3" and a
// missing value fail. A bad rig_id together with a bad revision reports revision_invalid.
TEST(Routes, MemberChecksRefuseBeforeTheServiceIsCalled) {
  const std::string a253 = std::string(253, 'a');
  std::string e253;
  for (int i = 0; i < 253; ++i) e253 += "\xc3\xa9";
  const std::string r21 = std::string(21, '1');
  struct Case {
    std::string target;
    Object body;
    std::string code;  // "" when it passes
  } cases[] = {
      {"/api/devices/inspect", Object{{"adapter", a253}, {"address", "x"}}, ""},
      {"/api/devices/inspect", Object{{"adapter", e253}, {"address", "x"}}, ""},
      {"/api/devices/inspect", Object{{"adapter", a253 + "a"}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", "\xf0\x9f\x98\x80" + a253}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", 5}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", nullptr}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", Array{}}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", Object{}}, {"address", "x"}}, "field_invalid"},
      {"/api/devices/inspect", Object{{"adapter", true}, {"address", "x"}}, "field_invalid"},
      {"/api/price/preview", Object{{"rig_id", r21}, {"currency", "BTC"}}, "field_invalid"},
      {"/api/price/preview", Object{{"rig_id", ""}, {"currency", "BTC"}}, ""},
      {"/api/price/preview", Object{{"rig_id", "1"}, {"currency", "BTCBTC"}}, "field_invalid"},
      {"/api/market", Object{{"rig_id", r21}, {"currency", "BTC"}}, "field_invalid"},
      {"/api/policy/save", Object{{"rig_id", r21}, {"expected_revision", 1}}, "field_invalid"},
      {"/api/policy/save", Object{{"rig_id", "1"}, {"expected_revision", 0}}, ""},
      {"/api/policy/save", Object{{"rig_id", "1"}, {"expected_revision", 3.0}}, "revision_invalid"},
      {"/api/policy/save", Object{{"rig_id", "1"}, {"expected_revision", true}}, "revision_invalid"},
      {"/api/policy/save", Object{{"rig_id", "1"}, {"expected_revision", "3"}}, "revision_invalid"},
      {"/api/policy/save", Object{{"rig_id", "1"}}, "revision_invalid"},
      {"/api/policy/save", Object{{"rig_id", "1"}, {"expected_revision", Value::integer_text("9223372036854775808")}},
       "revision_invalid"},
      {"/api/policy/save", Object{{"rig_id", 5}, {"expected_revision", "x"}}, "revision_invalid"},
      {"/api/settings/appearance", Object{{"rig_layout", std::string(17, 'l')}, {"rig_density", "c"}}, "field_invalid"},
      {"/api/credentials", Object{{"api_key", std::string(257, 'k')}, {"api_secret", "s"}}, "field_invalid"},
      {"/api/credentials", Object{{"api_key", "k"}}, "field_invalid"},
      {"/api/price/apply", Object{{"confirm", true}}, "field_invalid"},
      {"/api/history?x=1", Object{}, "route_not_found"},
      {"/api/history/", Object{}, "route_not_found"},
      {"http://127.0.0.1:1/api/history", Object{}, "route_not_found"},
      {"/api/devices/view?x", Object{}, "route_not_found"},
      {"/api/alerts", Object{}, "route_not_found"},
      {"", Object{}, "route_not_found"},
  };
  for (const Case& c : cases) {
    fakes::FakeService service;
    const std::string code =
        support::bare_refusal_code<core::ValueError>([&] { customer_web::dispatch(service, c.target, c.body); });
    EXPECT_EQ(code, c.code) << c.target << " " << core::json::write_compact(Value(c.body));
    // A passing case calls exactly one operation (ensure_running is not counted there); a refusal
    // calls none.
    EXPECT_EQ(service.operations().size(), c.code.empty() ? 1u : 0u) << c.target;
  }
}

// Even "/nowhere" is refused as application_shutting_down rather than route_not_found, and only
// ensure_running follows begin_shutdown.
TEST(Routes, NothingRunsOnceTheServiceIsShuttingDown) {
  for (const std::string target : {"/api/automation/stop", "/api/alerts/x", "/api/devices/view", "/nowhere"}) {
    fakes::FakeService service;
    service.begin_shutdown();
    EXPECT_EQ(support::refusal_code([&] { customer_web::dispatch(service, target, Object{}); }),
              "application_shutting_down");
    EXPECT_EQ(service.calls().size(), 2u);  // begin_shutdown, ensure_running
  }
}

// A CodedError thrown by the service reaches the caller with its own code.
TEST(Routes, ServiceRefusalsPassUnchanged) {
  fakes::FakeService service;
  service.fail("preview", [] { throw core::CodedError("local_cost_floor_veto", "a sentence"); });
  EXPECT_EQ(support::refusal_code<core::CodedError>([&] {
              customer_web::dispatch(service, "/api/price/preview", body_of(R"({"rig_id":"1","currency":"BTC"})"));
            }),
            "local_cost_floor_veto");
}

}  // namespace
