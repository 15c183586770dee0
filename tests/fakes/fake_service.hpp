#pragma once
// A stand-in for the customer optimizer service as the dashboard sees it.
// It records every call (operation name and arguments as one JSON object),
// answers with a value the test set per operation (default: an object
// naming the operation), throws what the test set, and refuses with
// "application_shutting_down" once begin_shutdown was called, as the real
// service does. An operation can be held until the test releases it. An
// operation it does not stand in for refuses as DashboardService's own
// default does ("route_not_found"), so a new route needs nothing here until
// a test asks for it.
//
//   auto service = std::make_shared<fakes::FakeService>();
//   service->answer("preview", core::json::Object{{"decision", "price"}});
//   service->fail("market", [] { throw core::ValueError("rig_market_unavailable"); });
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/threads.hpp"
#include "pricewright/customer_web/dashboard_service.hpp"

namespace fakes {

class FakeService : public customer_web::DashboardService {
 public:
  struct Call {
    std::string operation;
    core::json::Object arguments;
  };

  FakeService();

  void answer(const std::string& operation, core::json::Value result);
  void fail(const std::string& operation, std::function<void()> thrower);
  // The operation waits for `release` (and tells `entered`) before it answers.
  void hold(const std::string& operation, std::shared_ptr<core::threads::Event> entered,
            std::shared_ptr<core::threads::Event> release);
  void shutdown_result(customer_web::ShutdownResult result);

  std::vector<Call> calls() const;
  // Calls other than ensure_running.
  std::vector<Call> operations() const;
  bool shutting_down() const;

  void ensure_running() override;
  void begin_shutdown() override;
  customer_web::ShutdownResult shutdown(double timeout) override;
  core::json::Object view() override;
  void save_credentials(const std::string& api_key, const std::string& api_secret) override;
  core::json::Value refresh() override;
  core::json::Value save_ui_preferences(const std::string& layout, const std::string& density) override;
  core::json::Value save_policy(const std::string& rig_id, const core::json::Value& policy,
                                std::int64_t expected_revision, bool confirm_automation) override;
  core::json::Value preview(const std::string& rig_id, const std::string& currency) override;
  core::json::Value apply(const std::string& preview_token, bool explicit_confirmation) override;
  core::json::Value market(const std::string& rig_id, const std::string& currency) override;
  core::json::Value rentals(bool history) override;
  core::json::Value history() override;
  core::json::Value start_automation() override;
  core::json::Value stop() override;
  core::json::Value local_device_action(const std::string& action, const core::json::Object& payload) override;
  core::json::Value alert_action(const std::string& action, const core::json::Object& data) override;

 private:
  core::json::Value call(const std::string& operation, core::json::Object arguments);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, core::json::Value> answers_;
  std::map<std::string, std::function<void()>> failures_;
  std::map<std::string, std::pair<std::shared_ptr<core::threads::Event>, std::shared_ptr<core::threads::Event>>> holds_;
  customer_web::ShutdownResult shutdown_result_{true, true};
  bool shutting_down_ = false;
};

}  // namespace fakes
