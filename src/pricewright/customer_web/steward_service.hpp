#pragma once
// The customer optimizer service (steward_core) as the dashboard sees it:
// each dashboard operation forwards to the service's own (a manual apply:
// the owner's confirmation, never the automatic flag).
//
// Threads: as the service (every call may run on many threads at once).
// Lifetimes: shares the service; the service's profile lock stays held
// until the process ends.
// Throws: what the service throws.
#include <memory>

#include "pricewright/customer_web/dashboard_service.hpp"
#include "pricewright/steward_core.hpp"

namespace customer_web {

class StewardService final : public DashboardService {
 public:
  explicit StewardService(std::shared_ptr<steward_core::CustomerOptimizerService> service);

  const std::shared_ptr<steward_core::CustomerOptimizerService>& service() const noexcept { return service_; }

  void ensure_running() override;
  void begin_shutdown() override;
  ShutdownResult shutdown(double timeout) override;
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
  std::shared_ptr<steward_core::CustomerOptimizerService> service_;
};

// Builds the real service on the root with these options.
ServiceFactory steward_service_factory(const steward_core::ServiceOptions& options = {});

}  // namespace customer_web
